#!/usr/bin/env bash
# Every folder of the tree, down to two levels (src/isolation/, test/helper/), has its row in the
# layout of docs/design.md: its name, with its trailing '/', in backticks in the first column of the
# table under "## Layout". And every folder a row names is in the tree. Deeper folders
# (src/platform/posix/) may have rows of their own. The tree is what git tracks; outside a clone,
# every folder but build/ and dist/.
# Usage: check_layout.sh SOURCE_DIR [PAGE]
set -u
[ $# -ge 1 ] || { echo "usage: $0 SOURCE_DIR [PAGE]" >&2; exit 2; }
source_dir=$1 page=${2:-docs/design.md}
if git -C "$source_dir" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  folders=$(git -C "$source_dir" ls-files --cached --others --exclude-standard | sed -n 's|/[^/]*$||p')
else
  folders=$(cd "$source_dir" && find . \( -path ./build -o -path ./dist \) -prune -o -type f -print | sed -n 's|^\./||; s|/[^/]*$||p')
fi
# Each folder of a file, and its parents, to two levels.
folders=$(awk -F/ '{ print $1; if (NF >= 2) print $1 "/" $2 }' <<<"$folders" | LC_ALL=C sort -u)
layout=$(sed -n '/^## Layout/,/^## /p' "$source_dir/$page" | grep '^|' | cut -d'|' -f2)
rows=$(grep -o '`[^`]*/`' <<<"$layout" | tr -d '`' | sed 's|/$||' | LC_ALL=C sort -u)
[ -n "$rows" ] || { echo "FAIL: $page has no layout table under \"## Layout\""; exit 1; }
failures=0
while read -r folder; do
  grep -qxF -- "$folder" <<<"$rows" || { echo "FAIL: $page's layout has no row for $folder/"; failures=$((failures + 1)); }
done <<<"$folders"
while read -r row; do
  [ -d "$source_dir/$row" ] || { echo "FAIL: $page's layout has a row for $row/, which is not in the tree"; failures=$((failures + 1)); }
done <<<"$rows"
[ "$failures" -eq 0 ] || exit 1
echo "every folder of the tree has its row in $page's layout ($(wc -l <<<"$folders") folders)"
