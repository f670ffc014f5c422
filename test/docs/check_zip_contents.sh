#!/usr/bin/env bash
# The files README.txt says the package holds (section 1, "This package holds:") are the files the
# release lays out: cmake --install of a built tree, by release/CMakeLists.txt's install rules, as
# tools/make_release.sh packs them, with the SHA256SUMS that make_release.sh writes beside them.
# A folder README.txt lists (standin-for-testing-only/) stands for every file in it. So a file
# added to the package, or taken out, fails here until README.txt says so.
# Usage: check_zip_contents.sh CMAKE BUILD_DIR README_TXT_IN MAKE_RELEASE_SH
set -u
[ $# -eq 4 ] || { echo "usage: $0 CMAKE BUILD_DIR README_TXT_IN MAKE_RELEASE_SH" >&2; exit 2; }
cmake=$1 build=$2 readme=$3 packer=$4
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >"$prefix.log" 2>&1 \
  || { echo "FAIL: cmake --install $build: $(tail -n 5 "$prefix.log")"; rm -f "$prefix.log"; exit 1; }
rm -f "$prefix.log"
installed=$(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
grep -q 'SHA256SUMS' "$packer" && installed=$(printf '%s\nSHA256SUMS\n' "$installed" | LC_ALL=C sort)

# The list: the lines of four spaces and a name after "This package holds:", up to the blank line
# that ends it;
# a line may give several names, comma-separated (README.txt, CHANGELOG.md, ...).
listed=$(tr -d '\r' <"$readme" \
  | awk '/^This package holds:$/ { on = 1; next } on && NF { seen = 1; print; next } on && seen { exit }' \
  | sed -n 's/^    \([^ ].*\)$/\1/p' \
  | while IFS= read -r line; do
      case ${line%% *} in
        *,) tr ',' '\n' <<<"$line" | sed 's/^ *//; s/ .*//' ;;
        *) echo "${line%% *}" ;;
      esac
    done | sed '/^$/d' | LC_ALL=C sort -u)
[ -n "$listed" ] || { echo "FAIL: $readme has no list after \"This package holds:\""; exit 1; }

covered() {  # Is the file $1 one that an entry of the list names?
  while IFS= read -r entry; do
    case $entry in
      */) [[ $1 == "$entry"* ]] && return 0 ;;
      *) [ "$1" = "$entry" ] && return 0 ;;
    esac
  done <<<"$listed"
  return 1
}
failures=0
while IFS= read -r file; do
  covered "$file" || { echo "FAIL: the package holds $file, which README.txt's list does not name"; failures=$((failures + 1)); }
done <<<"$installed"
while IFS= read -r entry; do
  case $entry in
    */) grep -q "^${entry}" <<<"$installed" ;;
    *) grep -qxF -- "$entry" <<<"$installed" ;;
  esac || { echo "FAIL: README.txt lists $entry, which the package does not hold"; failures=$((failures + 1)); }
done <<<"$listed"
[ "$failures" -eq 0 ] || exit 1
echo "README.txt lists the package's $(wc -l <<<"$installed") files: $(tr '\n' ' ' <<<"$listed")"
