#!/usr/bin/env bash
# Every name a page writes in backticks as code is in the tree, so that a page cannot go on naming
# what was moved, renamed or removed:
#   - a name with a '/' that begins with a folder at the top of the tree is a path from the top
#     (a folder with its trailing '/'; a file may be named without its extension, hostkit/pe_image);
#     others (build/, dist/, /Zp1, a benchmark's road/16MiB) are no names of the tree;
#   - a bare name of a source file (file_services.cpp, README.md, ...) is the name of a file
#     somewhere in it;
#   - an identifier written as code (a name with an '_' or with a capital after its first letter,
#     or one followed by '()': HelperFindings, ADDIN_ERROR_HELPER_MISSING, GetTempPathW) is a word
#     of the code: the sources, scripts and build files, never the pages themselves.
# A name of the platform that no code of ours uses may be written on a page when it is listed in
# platform_names.txt beside this script.
# Words of prose (`doctor`, `make`), commands, options and patterns (a space, '*', '<', '$', a
# leading '-') are not names of the tree and are left alone.
# Usage: check_names.sh SOURCE_DIR PAGE...
set -u
[ $# -ge 2 ] || { echo "usage: $0 SOURCE_DIR PAGE..." >&2; exit 2; }
source_dir=$1
shift
files=$(cd "$source_dir" && find . \( -path ./build -o -path ./dist -o -path ./.git \) -prune -o -type f -print)
top=$(cd "$source_dir" && find . -mindepth 1 -maxdepth 1 -type d ! -name build ! -name dist ! -name .git | sed 's|^\./||')
names=$(sed 's|.*/||' <<<"$files" | LC_ALL=C sort -u)
# The code's words: every file but the pages, the release's texts and binary files.
words=$(cd "$source_dir" && grep -v -e '\.md$' -e '\.png$' -e '^\./release/.*\.txt' -e '^\./fuzz/corpus/' <<<"$files" \
  | tr '\n' '\0' | xargs -0 grep -ohIE '[A-Za-z_][A-Za-z0-9_]*' | LC_ALL=C sort -u
  grep -v '^#' "$(dirname "$0")/platform_names.txt")
failures=0 checked=0
for page in "$@"; do
  [ -f "$source_dir/$page" ] || { echo "FAIL: no page $page"; failures=$((failures + 1)); continue; }
  while IFS= read -r token; do
    case $token in
      *' '* | *'<'* | *'*'* | *'$'* | -* | *'::'* | *'='*) continue ;;
      */*)
        grep -qxF -- "${token%%/*}" <<<"$top" || continue
        checked=$((checked + 1))
        [ -e "$source_dir/$token" ] || compgen -G "$source_dir/$token.*" >/dev/null || { echo "FAIL: $page names $token, which is not in the tree"; failures=$((failures + 1)); }
        ;;
      .*) continue ;;
      *.c | *.cpp | *.h | *.sh | *.py | *.md | *.cmake | *.in | *.def | *.rc | *.gp)
        checked=$((checked + 1))
        grep -qxF -- "$token" <<<"$names" || { echo "FAIL: $page names a file $token, which is nowhere in the tree"; failures=$((failures + 1)); }
        ;;
      *)
        identifier=${token%()}
        [[ $identifier =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || continue
        [[ $identifier == *_* || $identifier =~ ^.[a-z0-9]*[A-Z] || $token == *'()' ]] || continue
        checked=$((checked + 1))
        grep -qxF -- "$identifier" <<<"$words" \
          || { echo "FAIL: $page names $identifier as code, and no source, script or build file of the tree has it"; failures=$((failures + 1)); }
        ;;
    esac
  done < <(grep -o '`[^`]*`' "$source_dir/$page" | tr -d '`')
done
[ "$failures" -eq 0 ] || exit 1
echo "every name written as code is in the tree ($checked names in $*)"
