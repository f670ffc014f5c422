#!/usr/bin/env bash
# tools/symbol_store.sh held to keys written out here by hand, for files whose numbers have hex
# letters wherever case shows. A store answers a debugger (WinDbg and Visual Studio through symsrv,
# symchk) only under the exact spelling that symstore writes, once the store is a case-sensitive
# server (a web server on Linux, a cloud bucket):
#   a binary  NAME/<TimeDateStamp, 8 hex digits, upper case><SizeOfImage in hex, lower case>/NAME
#   a PDB     NAME/<GUID, 32 hex digits, upper case><age in hex, lower case>/NAME
# where a PDB's age is the one its debug information stream records, which is the one its binary's
# CodeView record names; the age in its header grows when a tool rewrites the PDB later (source
# indexing does), and counts only when the PDB has no other.
# The fixtures are made here, small and alike at every run: binaries written byte by byte
# (write_pe.py), PDBs from YAML (llvm-pdbutil yaml2pdb), a crash dump's module list from YAML
# (yaml2obj).
#   check_symbol_store.sh LLVM_BIN WORK
# LLVM_BIN holds LLVM 16's tools; WORK is a folder of the test's own, emptied first.
set -u
[ $# -eq 2 ] || { echo "usage: $0 LLVM_BIN WORK" >&2; exit 2; }
llvm=$1 work=$2
here=$(cd "$(dirname "$0")" && pwd)
symbol_store() { LLVM_BIN=$llvm "$here/../../tools/symbol_store.sh" "$@"; }
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
rm -rf "$work" && mkdir -p "$work/files" || exit 1
files=$work/files

# ---- The fixtures --------------------------------------------------------------------------
# The GUID's first three fields read differently backwards, so that a key with the bytes as the
# CodeView record stores them (4D3C2B1A6F5E8B7A...) cannot pass for its own.
guid='1A2B3C4D-5E6F-7A8B-9CAD-BECFD0E1F2A3'
binary() {  # NAME STAMP SIZE AGE PDB_NAME
  python3 "$here/write_pe.py" "$files/$1" "$2" "$3" "{$guid}" "$4" "$5" || { echo "FAIL: cannot write $1"; exit 1; }
}
pdb() {  # NAME HEADER_AGE DEBUG_INFO_AGE: a PDB with the GUID above and these ages
  cat >"$files/$1.yaml" <<EOF
---
MSF:
  SuperBlock:
    BlockSize: 4096
    FreeBlockMap: 1
    NumBlocks: 0
    NumDirectoryBytes: 0
    Unknown1: 0
    BlockMapAddr: 0
  NumDirectoryBlocks: 0
  DirectoryBlocks: []
  NumStreams: 0
  FileSize: 0
PdbStream:
  Age: $(($2))
  Guid: '{$guid}'
  Signature: 0
  Features: [ VC140 ]
  Version: VC70
DbiStream:
  VerHeader: V70
  Age: $(($3))
  BuildNumber: 0
  PdbDllVersion: 0
  PdbDllRbld: 0
  Flags: 0
  MachineType: x86
...
EOF
  "$llvm/llvm-pdbutil" yaml2pdb --pdb="$files/$1" "$files/$1.yaml" || { echo "FAIL: cannot make $1"; exit 1; }
  rm "$files/$1.yaml"
}
binary QELALTF.dll 0x5F3A1B2C 0x1A000 0x1B 'QELALTF.pdb'
# A stamp under 0x10000000 keeps its leading 0; a vendor's binary names its PDB by a full path.
binary Host.exe 0x0ABC1DEF 0xFFF000 0xA 'C:\build\Release\Host.pdb'
binary Unstamped.dll 0 0x1A000 0x1B 'Unstamped.pdb'
pdb QELALTF.pdb 0x1B 0x1B
pdb Reindexed.pdb 0x1D 0x1B  # its header's age grew when a tool rewrote it
pdb NoDebugInfoAge.pdb 0x2C 0  # no age in the debug information stream: the header's counts
"$llvm/yaml2obj" -o "$files/crash.dmp" <<'EOF' || { echo "FAIL: cannot make crash.dmp"; exit 1; }
--- !minidump
Streams:
  - Type: ModuleList
    Modules:
      - Base of Image: 0x400000
        Size of Image: 0xFFF000
        Time Date Stamp: 0x0ABC1DEF
        Module Name: 'C:\Program Files\Host\Host.exe'
        CodeView Record: ''
        Misc Record: ''
      - Base of Image: 0x10000000
        Size of Image: 0x1A000
        Time Date Stamp: 0x5F3A1B2C
        Module Name: 'C:\Program Files\Host\QELALTF.dll'
        CodeView Record: ''
        Misc Record: ''
...
EOF

# ---- The keys ------------------------------------------------------------------------------
expect() {  # WHAT KEY COMMAND ARGUMENT...: symbol_store.sh COMMAND ARGUMENT... answers KEY
  local what=$1 want=$2 have status call
  shift 2
  have=$(symbol_store "$@" 2>&1)
  status=$?
  call="$*"
  [ "$status" -eq 0 ] && [ "$have" = "$want" ] \
    || fail "$what: symbol_store.sh ${call//$files\//} answered [$have] (exit $status), expected [$want]"
}
expect "a binary whose size has hex letters" \
  QELALTF.dll/5F3A1B2C1a000/QELALTF.dll path "$files/QELALTF.dll"
expect "a binary whose stamp starts with 0" \
  Host.exe/0ABC1DEFfff000/Host.exe path "$files/Host.exe"
expect "the PDB a binary names, its age with a hex letter" \
  QELALTF.pdb/1A2B3C4D5E6F7A8B9CADBECFD0E1F2A31b/QELALTF.pdb pdb-path "$files/QELALTF.dll"
expect "the PDB a binary names by a full path" \
  Host.pdb/1A2B3C4D5E6F7A8B9CADBECFD0E1F2A3a/Host.pdb pdb-path "$files/Host.exe"
expect "a PDB whose age has a hex letter" \
  QELALTF.pdb/1A2B3C4D5E6F7A8B9CADBECFD0E1F2A31b/QELALTF.pdb path "$files/QELALTF.pdb"
expect "a PDB rewritten after the link, under the age its binary names" \
  Reindexed.pdb/1A2B3C4D5E6F7A8B9CADBECFD0E1F2A31b/Reindexed.pdb path "$files/Reindexed.pdb"
expect "a PDB with no age in its debug information" \
  NoDebugInfoAge.pdb/1A2B3C4D5E6F7A8B9CADBECFD0E1F2A32c/NoDebugInfoAge.pdb path "$files/NoDebugInfoAge.pdb"
expect "a crash dump's module after another" \
  QELALTF.dll/5F3A1B2C1a000/QELALTF.dll dump-path "$files/crash.dmp" QELALTF.dll
expect "a crash dump's first module" \
  Host.exe/0ABC1DEFfff000/Host.exe dump-path "$files/crash.dmp" Host.exe

# A binary stamped 0 has no key of its own: every build of its size would share it.
have=$(symbol_store path "$files/Unstamped.dll" 2>&1)
status=$?
[ "$status" -eq 1 ] && grep -q 'TimeDateStamp 0' <<<"$have" \
  || fail "a binary stamped 0: symbol_store.sh path answered [$have] (exit $status), expected exit 1 naming TimeDateStamp 0"

# ---- A store made with add -------------------------------------------------------------------
# Each file exactly where its key says, as it was given, and nothing else.
store=$work/store
symbol_store add "$store" "$files/QELALTF.dll" "$files/QELALTF.pdb" "$files/Host.exe" \
  || fail "symbol_store.sh add could not make a store of QELALTF.dll, QELALTF.pdb and Host.exe"
want=$(printf '%s\n' QELALTF.dll/5F3A1B2C1a000/QELALTF.dll Host.exe/0ABC1DEFfff000/Host.exe \
  QELALTF.pdb/1A2B3C4D5E6F7A8B9CADBECFD0E1F2A31b/QELALTF.pdb | LC_ALL=C sort)
have=$(cd "$store" 2>/dev/null && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ "$have" = "$want" ] || fail "the store holds [$(tr '\n' ' ' <<<"$have")], expected [$(tr '\n' ' ' <<<"$want")]"
while read -r place; do
  [ -f "$store/$place" ] && { cmp -s "$files/$(basename "$place")" "$store/$place" \
    || fail "the store's $place is not the file that was added"; }
done <<<"$want"

[ "$failures" -eq 0 ] || { echo "$failures symbol store check(s) failed"; exit 1; }
echo "every key is the one written out by hand"
