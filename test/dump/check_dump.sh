#!/usr/bin/env bash
# A crash dump read back from the symbol store alone, as README's steps read one: a host
# (crashing_host) crashes inside the add-in (case addin) or in its own Read callback called from
# the add-in (case callback) and writes a minidump from its unhandled-exception filter. Then, as a
# debugger's symbol path does, each module is found in the store by the key the dump's module list
# records for it (TimeDateStamp, SizeOfImage; a stamp of 0 is no key) and its PDB by the binary's
# CodeView record; lldb, given just those files and the sources mapped from C:\QELALTF, is believed
# only when the PDB's GUID and age are the ones the DLL names, and must name the add-in's function,
# file and line (the line's own text shown from the sources) and walk the stack out to the host's
# wmain. A store without the DLL, a PDB of another build and a stamp of 0 each fail the check.
#   check_dump.sh LLVM_BIN RUNNER HOST ADDIN DOCUMENT WORK_DIR addin|callback [STORE]
# RUNNER runs a Windows program (the tree's wine-run). Without STORE, the store is made in WORK_DIR
# by tools/symbol_store.sh, as make dist makes the release's, from the add-in and the host with the
# PDBs beside them; a STORE given is used as it is.
set -u
usage="usage: $0 LLVM_BIN RUNNER HOST ADDIN DOCUMENT WORK_DIR addin|callback [STORE]"
[ $# -eq 7 ] || [ $# -eq 8 ] || { echo "$usage" >&2; exit 2; }
llvm=$1 runner=$2 host=$3 addin=$4 document=$5 work=$6 case=$7 store=${8:-}
# Each case's fault: the add-in's frame lldb must name (function, file), the text of its line, and
# that frame's number (the callback's own frame comes first).
case $case in
  addin) function=ReadText file=read_text.cpp line_text='chunk->' frame=0 ;;
  callback) function=SpoolSource file=document.cpp line_text='->Read(' frame=1 ;;
  *) echo "$usage" >&2; exit 2 ;;
esac
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
symbol_store() { LLVM_BIN=$llvm "$source_dir/tools/symbol_store.sh" "$@"; }
failures=0
fail() { echo "FAIL [$case]: $*"; failures=$((failures + 1)); }

rm -rf "$work" && mkdir -p "$work" || exit 1
work=$(cd "$work" && pwd)
if [ -z "$store" ]; then
  store=$work/store
  symbol_store add "$store" "$addin" "${addin%.*}.pdb" "$host" "${host%.*}.pdb" || exit 1
fi
addin_name=$(basename "$addin") host_name=$(basename "$host")

dump=$work/$case.dmp
# The crash, with the add-in and its conversion library run from a folder that is gone before the
# dump is read: the debugger finds the add-in in the store or nowhere. The host's filter ends the
# process itself; a host that hangs instead (Wine's debugger, say) is ended by the time limit.
run=$work/run-$case
mkdir -p "$run" && cp "$addin" "$(dirname "$addin")/QELTEXT.dll" "$run/" || exit 1
timeout 120 "$runner" "$host" "$run/$addin_name" "$document" "$dump" "$case" >"$work/$case.out" 2>&1
status=$?
rm -rf "$run"
if [ "$status" -ne 3 ] || [ ! -s "$dump" ]; then
  fail "the host exited $status (3: crashed, dump written): $(tr -d '\r' <"$work/$case.out" | head -c 400)"
  exit 1
fi

# The symbol path's lookups: binaries by the dump's keys, the PDBs by the binaries' records. A
# lookup that finds nothing ends the check: there is nothing to read the dump with.
symbols=$work/symbols-$case
mkdir -p "$symbols" || exit 1
from_store() {  # PLACE WHAT: copies the store's PLACE beside the others, or fails saying WHAT it is
  [ -f "$store/$1" ] || { fail "the store $store has no $1, $2"; exit 1; }
  cp "$store/$1" "$symbols/" || exit 1
}
for module in "$addin_name" "$host_name"; do
  place=$(symbol_store dump-path "$dump" "$module" 2>&1) || { fail "$place"; exit 1; }
  from_store "$place" "the $module the dump records"
  pdb=$(symbol_store pdb-path "$store/$place" 2>&1) || { fail "$pdb"; exit 1; }
  from_store "$pdb" "the PDB that $place names"
done
echo "[$case] from the store: $(cd "$symbols" && ls | tr '\n' ' ')"

# lldb in the folder of those files alone, with the sources where C:\QELALTF was.
pdb=$symbols/$(basename "$(symbol_store pdb-path "$symbols/$addin_name")")
output=$(cd "$symbols" && timeout 120 lldb-16 --batch --no-lldbinit \
  -o "settings set target.exec-search-paths $symbols" -o "settings set target.source-map C:\\QELALTF $source_dir" \
  -o "target create --core $dump" -o "image list $addin_name" -o "bt" -o "frame select $frame" 2>&1)
echo "$output" | sed "s/^/[$case] /"

# The PDB's GUID and age must be the ones the DLL names (lldb shows them as the module's UUID)
# before any name or line is believed, as README's steps check them: llvm-symbolizer gives a PDB
# of another build's names and lines without a word, and what lldb makes of one is lldb's affair.
uuid=$(sed -n "s/^\[ *0\] \([0-9A-F-]*\) .*\/$addin_name *$/\1/p" <<<"$output")
summary=$("$llvm/llvm-pdbutil" dump --summary "$pdb" 2>&1)
pdb_uuid=$(sed -n 's/^[[:space:]]*GUID: {\(.*\)}$/\1/p' <<<"$summary")-$(printf '%08X' "$(sed -n 's/^[[:space:]]*Age: \([0-9]*\)$/\1/p' <<<"$summary")")
if [ -z "$uuid" ]; then
  fail "lldb did not load $addin_name from $symbols: $(grep -A2 'image list' <<<"$output" | tr '\n' ' ')"
  exit 1
fi
if [ "$uuid" != "$pdb_uuid" ]; then
  fail "$(basename "$pdb") is of another build: GUID and age $pdb_uuid, where $addin_name names $uuid; its names and lines are not believed"
  exit 1
fi

grep -qE "^ *(\* )?frame #[0-9]+: 0x[0-9a-f]+ $addin_name\`(.*::)?$function\(.*\) at $file:[1-9][0-9]*\$" <<<"$output" \
  || fail "no frame of the backtrace names $function at $file and a line in $addin_name"
grep -qE "^ *frame #[0-9]+: 0x[0-9a-f]+ $host_name\`wmain\(" <<<"$output" \
  || fail "the backtrace does not reach the host's wmain"
grep -qF -- "-> " <<<"$output" && grep -E '^-> +[0-9]+' <<<"$output" | grep -qF -- "$line_text" \
  || fail "frame $frame's line in the sources does not hold '$line_text': $(grep -E '^-> ' <<<"$output")"

[ "$failures" -eq 0 ] || { echo "$failures dump check(s) failed; the dump and the files are in $work"; exit 1; }
echo "the $case crash read from the store alone: $function at $file, out to the host's wmain"
