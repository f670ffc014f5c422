#!/usr/bin/env bash
# The troubleshooting table of README.txt has a row, by code and name, for every reason of the
# add-in's own that the header defines, and no row for a reason the header does not define: the
# header is where a reason is made, and the table is what an administrator reads when a document
# gives no text. Run on release/README.txt.in by every tree, and on the packed README.txt by the
# release check.
# Usage: check_reasons.sh HEADER README
set -u
[ $# -eq 2 ] || { echo "usage: $0 HEADER README" >&2; exit 2; }
header=$1 readme=$2
defined=$(sed -n 's/^#define \(ADDIN_ERROR_[A-Z_]*\) 0x\([0-9A-Fa-f]*\)u$/0x\2 \1/p' "$header" | grep -v ' ADDIN_ERROR_BASE$')
[ -n "$defined" ] || { echo "FAIL: $header defines no ADDIN_ERROR_ reason"; exit 1; }
rows=$(tr -d '\r' <"$readme" | sed -n 's/^ *\(0x[0-9A-Fa-f]\{8\}\) \{1,\}\(ADDIN_ERROR_[A-Z_]*\)\b.*/\1 \2/p')
failures=0
while read -r code reason; do
  grep -qixF -- "$code $reason" <<<"$rows" \
    || { echo "FAIL: README.txt's troubleshooting table has no row for $reason ($code) ($readme)"; failures=$((failures + 1)); }
done <<<"$defined"
while read -r code reason; do
  [ -n "$code" ] || continue
  grep -qixF -- "$code $reason" <<<"$defined" \
    || { echo "FAIL: README.txt's troubleshooting table has a row for $reason ($code), which $header does not define ($readme)"; failures=$((failures + 1)); }
done <<<"$rows"
[ "$failures" -eq 0 ] || exit 1
echo "README.txt's troubleshooting table has a row for each of the $(wc -l <<<"$defined") reasons the header defines, and no other"
