#!/usr/bin/env bash
# The imports a page lists are those of the built binaries, read off them with objdump: the page's
# block between "<!-- imports -->" and "<!-- /imports -->" gives, for each binary, each DLL it
# imports and the functions it takes from it by name, a name marked (32) or (64) imported by that
# width alone; "ordinals ..." for a DLL imported by ordinal only. Each binary of this tree must
# import those DLLs, no other, and from each exactly the names listed for its width.
# Usage: check_imports.sh OBJDUMP PAGE 32|64 BINARY...
set -u
[ $# -ge 4 ] || { echo "usage: $0 OBJDUMP PAGE 32|64 BINARY..." >&2; exit 2; }
objdump=$1 page=$2 bits=$3
shift 3
block=$(sed -n '/^<!-- imports -->$/,/^<!-- \/imports -->$/p' "$page" | grep -v -e '^<!--' -e '^```')
[ -n "$block" ] || { echo "FAIL: $page has no imports block (<!-- imports --> ... <!-- /imports -->)"; exit 1; }

# The page's list as lines "BINARY DLL NAME", NAME "<ordinals>" for a DLL imported by ordinal.
listed=$(awk -v bits="$bits" '
  /^[^ ]/ { binary = $1; next }
  /^  [^ ]/ { dll = $1; sub(/:$/, "", dll); $1 = "" }
  { for (i = 1; i <= NF; i++) {
      name = $i
      if (name == "ordinals") { print binary, dll, "<ordinals>"; break }
      if (name ~ /\((32|64)\)$/) { if (name !~ "\\(" bits "\\)$") continue; sub(/\(.*$/, "", name) }
      if (name != "") print binary, dll, name
  } }' <<<"$block" | LC_ALL=C sort -u)

failures=0
for binary in "$@"; do
  base=$(basename "$binary")
  [ -f "$binary" ] || { echo "FAIL: no binary $binary"; failures=$((failures + 1)); continue; }
  grep -q "^$base " <<<"$listed" || { echo "FAIL: $page lists no imports for $base"; failures=$((failures + 1)); continue; }
  actual=$("$objdump" -p "$binary" | awk -v binary="$base" '
    /DLL Name:/ { dll = $3; next }
    /^\t[0-9a-f]+\t +[0-9]+ +[A-Za-z_]/ { print binary, dll, $3; next }
    /^\t[0-9a-f]+\t +[0-9]+ +<none>/ { print binary, dll, "<ordinals>" }' | LC_ALL=C sort -u)
  [ -n "$actual" ] || { echo "FAIL: $objdump found no imports in $binary"; failures=$((failures + 1)); continue; }
  while read -r _ dll name; do
    echo "FAIL: $base imports $dll $name, which $page does not list"; failures=$((failures + 1))
  done < <(LC_ALL=C comm -13 <(grep "^$base " <<<"$listed") - <<<"$actual")
  while read -r _ dll name; do
    echo "FAIL: $page lists $dll $name for $base, which the $bits-bit $base does not import"; failures=$((failures + 1))
  done < <(LC_ALL=C comm -23 <(grep "^$base " <<<"$listed") - <<<"$actual")
done
[ "$failures" -eq 0 ] || exit 1
echo "$page lists the imports of the $bits-bit $(for b in "$@"; do basename "$b"; done | tr '\n' ' ')as they are"
