#!/usr/bin/env bash
# A crash inside the add-in can be read from its PDB alone: the return addresses a host's callbacks
# saw inside Recognize, OpenDocument and ReadText (return_addresses) resolve, through the DLL, which
# carries no debug information of its own, and its PDB, to those functions and to their source
# files and lines; and on 32-bit Windows the stack walked by frame pointers from a callback passes
# through the add-in's frames, every one of them resolved, out to the host's.
#   check_symbols.sh LLVM_BIN RUNNER PROGRAM DLL DOCUMENT
# RUNNER runs a Windows program (the tree's wine-run). The DLL's PDB is beside it.
set -u
llvm=$1 runner=$2 program=$3 dll=$4 document=$5
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

output=$("$runner" "$program" "$dll" "$document" 2>&1) || { echo "FAIL: $program exited $?: $output"; exit 1; }
output=$(tr -d '\r' <<<"$output")
echo "$output"
# The frames of one address, innermost first (an inlined helper, then the function it is in), as
# "function file:line" lines.
frames() {
  "$llvm/llvm-symbolizer" --obj="$dll" --relative-address --inlines "$1" 2>&1 | paste - - | sed '/^[[:space:]]*$/d'
}
for entry_and_file in Recognize:recognize.cpp OpenDocument:document.cpp ReadText:read_text.cpp; do
  entry=${entry_and_file%%:*} file=${entry_and_file#*:}
  rva=$(awk -v e="$entry" '$1 == e { print $2 }' <<<"$output")
  if [ -z "$rva" ]; then
    fail "no address inside $entry was seen"
    continue
  fi
  resolved=$(frames "$rva")
  echo "$entry $rva -> $(tr '\t\n' ' ;' <<<"$resolved")"
  grep -qE "(^|::)$entry(\(|	).*\\\\$file:[1-9][0-9]*:" <<<"$resolved" \
    || fail "$entry's address $rva resolves to [$resolved], not $entry in $file at a line"
done

while read -r _ entry addresses; do
  [ -n "$entry" ] || continue
  [[ $addresses == *" host" || $addresses == host ]] || fail "the walk from inside $entry never reached the host's frame: [$addresses]"
  ours=0 named=
  for rva in ${addresses% host}; do
    resolved=$(frames "$rva")
    grep -q '\\src\\' <<<"$resolved" || fail "frame $rva of the walk inside $entry resolves to [$resolved], none of our sources"
    grep -qE "(^|::)$entry(\(|	)" <<<"$resolved" && named=1
    ours=$((ours + 1))
  done
  [ "$ours" -gt 0 ] && [ -n "$named" ] && echo "walk from inside $entry: $ours frame(s) of the add-in, then the host's" \
    || fail "the walk from inside $entry passed [$addresses], not through $entry"
done < <(grep '^walk ' <<<"$output")
if "$llvm/llvm-objdump" -f "$dll" | grep -q 'file format coff-i386' && ! grep -q '^walk ' <<<"$output"; then
  fail "no stack walk on 32-bit Windows"
fi

[ "$failures" -eq 0 ] || { echo "$failures symbol check(s) failed"; exit 1; }
echo "every address resolves through $(basename "${dll%.*}").pdb"
