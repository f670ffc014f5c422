#!/usr/bin/env bash
# Every path a page of the documentation names in backticks exists in the source tree: a name
# with a '/' as a path from the top of the tree (a folder with its trailing '/'), and a bare name
# of a source file (file_services.cpp, README.md, ...) as the name of a file somewhere in it. So a
# page that maps the tree cannot go on naming a file that was moved or removed.
# Usage: check_paths.sh SOURCE_DIR PAGE...
set -u
[ $# -ge 2 ] || { echo "usage: $0 SOURCE_DIR PAGE..." >&2; exit 2; }
source_dir=$1
shift
names=$(cd "$source_dir" && find . -path ./build -prune -o -path ./.git -prune -o -type f -print \
  | sed 's|.*/||' | LC_ALL=C sort -u)
failures=0 checked=0
for page in "$@"; do
  [ -f "$source_dir/$page" ] || { echo "FAIL: no page $page"; failures=$((failures + 1)); continue; }
  while IFS= read -r token; do
    case $token in
      *' '* | *'<'* | *'*'* | *'$'* | -* | *'::'*) continue ;;
      */*) path=$token ;;
      *.c | *.cpp | *.h | *.sh | *.py | *.md | *.cmake | *.in | *.def | *.rc | *.gp)
        checked=$((checked + 1))
        grep -qxF -- "$token" <<<"$names" || { echo "FAIL: $page names a file $token, which is nowhere in the tree"; failures=$((failures + 1)); }
        continue ;;
      *) continue ;;
    esac
    checked=$((checked + 1))
    [ -e "$source_dir/$path" ] || { echo "FAIL: $page names $path, which is not in the tree"; failures=$((failures + 1)); }
  done < <(grep -o '`[^`]*`' "$source_dir/$page" | tr -d '`')
done
[ "$failures" -eq 0 ] || exit 1
echo "every path named is in the tree ($checked names in $*)"
