#!/usr/bin/env bash
# The symbol store's keys, as symstore and symbol servers lay a store out and as debuggers look
# files up in one, read off the files themselves by LLVM's readers:
#   a binary  NAME/<TimeDateStamp as 8 upper-case hex digits><SizeOfImage in lower-case hex>/NAME
#   a PDB     NAME/<GUID as 32 upper-case hex digits><age in lower-case hex>/NAME
# spelt so, since a store on a case-sensitive server answers only that spelling; a PDB's age is the
# one its debug information stream records, which is the one its binary names.
#
#   symbol_store.sh add STORE FILE...        copies each binary and PDB to its place in STORE
#   symbol_store.sh path FILE                the place of FILE (a binary or a PDB) in a store
#   symbol_store.sh pdb-path BINARY          the place of the PDB that BINARY names (its CodeView
#                                            record: file name, GUID and age)
#   symbol_store.sh dump-path DUMP MODULE    the place of MODULE (a file name, say QELALTF.dll) as
#                                            a minidump's module list records it
#
# A binary whose TimeDateStamp is 0 has no key: every build of the same size would share it.
# Exit status: 0 done; 1 a file has no key, or the dump no such module; 2 a wrong call.
# Environment: LLVM_BIN, the folder of LLVM 16's tools (default /usr/lib/llvm-16/bin).
set -euo pipefail
llvm=${LLVM_BIN:-/usr/lib/llvm-16/bin}

fail() { echo "symbol_store: $*" >&2; exit 1; }

# The place of a binary: NAME STAMP SIZE (numbers as the shell reads them: 0x... or decimal).
binary_place() {
  [ $(($2)) -ne 0 ] || return 1
  printf '%s/%08X%x/%s\n' "$1" $(($2)) $(($3)) "$1"
}

path_of() {
  local file=$1 name headers summary streams guid age
  name=$(basename "$file")
  [ -f "$file" ] || fail "no file $file"
  case ${name,,} in
    *.pdb)
      summary=$("$llvm/llvm-pdbutil" dump --summary "$file" 2>&1) || fail "$file is no PDB that llvm-pdbutil reads: $summary"
      guid=$(sed -n 's/^[[:space:]]*GUID: {\(.*\)}$/\1/p' <<<"$summary" | tr -d - | tr a-f A-F)
      # The header's age grows each time a tool rewrites the PDB after the link (source indexing
      # does): it stands only where the debug information stream records none.
      streams=$("$llvm/llvm-pdbutil" pdb2yaml --dbi-stream "$file" 2>&1) || fail "llvm-pdbutil cannot read the debug information stream of $file: $streams"
      age=$(sed -n '/^DbiStream:/,/^[^ ]/s/^[[:space:]]*Age:[[:space:]]*\([0-9]*\)$/\1/p' <<<"$streams")
      [ "${age:-0}" -ne 0 ] || age=$(sed -n 's/^[[:space:]]*Age: \([0-9]*\)$/\1/p' <<<"$summary")
      [ ${#guid} -eq 32 ] && [ -n "$age" ] || fail "$file: llvm-pdbutil shows no GUID and age"
      printf '%s/%s%x/%s\n' "$name" "$guid" "$age" "$name"
      ;;
    *)
      headers=$("$llvm/llvm-readobj" --file-headers "$file" 2>&1) || fail "$file is no binary that llvm-readobj reads: $headers"
      binary_place "$name" "$(sed -n 's/^[[:space:]]*TimeDateStamp: .*(\(0x[0-9A-Fa-f]*\))$/\1/p' <<<"$headers")" \
        "$(sed -n 's/^[[:space:]]*SizeOfImage: \([0-9]*\)$/\1/p' <<<"$headers")" \
        || fail "$file has TimeDateStamp 0: no key tells this build from another of its size (link with /Brepro)"
      ;;
  esac
}

# The CodeView record holds the GUID as Windows stores one: its first three fields little-endian.
pdb_path_of() {
  local file=$1 record name bytes age
  record=$("$llvm/llvm-readobj" --coff-debug-directory "$file" 2>&1) || fail "$file is no binary that llvm-readobj reads: $record"
  record=$(sed -n '/Type: CodeView/,/}/p' <<<"$record")
  name=$(sed -n 's/^[[:space:]]*PDBFileName: //p' <<<"$record")
  bytes=($(sed -n 's/^[[:space:]]*PDBGUID: (\(.*\))$/\1/p' <<<"$record"))
  age=$(sed -n 's/^[[:space:]]*PDBAge: //p' <<<"$record")
  [ -n "$name" ] && [ ${#bytes[@]} -eq 16 ] && [ -n "$age" ] || fail "$file has no CodeView record naming a PDB"
  name=${name##*[\\/]}
  printf '%s/%s%x/%s\n' "$name" "${bytes[3]}${bytes[2]}${bytes[1]}${bytes[0]}${bytes[5]}${bytes[4]}${bytes[7]}${bytes[6]}$(
    IFS= && echo "${bytes[*]:8}")" "$age" "$name"
}

# The module list as obj2yaml shows it: each module from its base, then its size, stamp and name;
# a field that is 0 it leaves out.
dump_path_of() {
  local dump=$1 module=$2 modules line size=0 stamp=0 found=
  modules=$("$llvm/obj2yaml" "$dump" 2>&1) || fail "$dump is no minidump that obj2yaml reads: $(head -c 300 <<<"$modules")"
  while IFS= read -r line; do
    case $line in
      *"- Base of Image:"*) size=0 stamp=0 ;;
      *"Size of Image:"*) size=${line##* } ;;
      *"Time Date Stamp:"*) stamp=${line##* } ;;
      *"Module Name:"*)
        line=${line#*Module Name:} && line=${line#"${line%%[! ]*}"} && line=${line#\'} && line=${line%\'}
        line=${line##*\\}
        # Windows names files without regard to case.
        if [ "${line,,}" = "${module,,}" ]; then found=1 && break; fi ;;
    esac
  done < <(sed -n '/Type:[[:space:]]*ModuleList/,/- Type:/p' <<<"$modules")
  [ -n "$found" ] || fail "$dump lists no module $module"
  binary_place "$module" "$stamp" "$size" \
    || fail "$dump records TimeDateStamp 0 for $module: no store can tell which build it was"
}

case ${1:-} in
  add)
    [ $# -ge 3 ] || { echo "usage: $0 add STORE FILE..." >&2; exit 2; }
    store=$2 && shift 2
    for file in "$@"; do
      place=$(path_of "$file")
      mkdir -p "$store/$(dirname "$place")" && cp "$file" "$store/$place"
    done
    ;;
  path) [ $# -eq 2 ] || { echo "usage: $0 path FILE" >&2; exit 2; } && path_of "$2" ;;
  pdb-path) [ $# -eq 2 ] || { echo "usage: $0 pdb-path BINARY" >&2; exit 2; } && pdb_path_of "$2" ;;
  dump-path) [ $# -eq 3 ] || { echo "usage: $0 dump-path DUMP MODULE" >&2; exit 2; } && dump_path_of "$2" "$3" ;;
  -h | --help) sed -n '2,/^set -euo/{/^set -euo/d; s/^# \{0,1\}//; p}' "$0" ;;
  *) echo "usage: $0 add STORE FILE... | path FILE | pdb-path BINARY | dump-path DUMP MODULE (--help says more)" >&2; exit 2 ;;
esac
