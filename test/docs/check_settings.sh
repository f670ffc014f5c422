#!/usr/bin/env bash
# The settings the pages name are those src/isolation/settings.h reads. settings.h is where a
# setting is made: its registry keys (k...KeyName), value names (k...ValueName), environment
# variables (k...Variable), and its defaults and bounds (kDefault..., kLongest..., kSecondsPerMiB).
#   - The two pages that give the settings to their readers, the header's ISOLATION (host
#     developers) and section 4 of release/README.txt.in, "Configuring" (administrators), name
#     every key, value and variable, and give every default and bound.
#   - No page names a registry value (reg add ...QELALTF /v NAME, or NAME of HKLM\...), an environment
#     variable QELALTF_... or a key HKLM\...QELALTF that settings.h does not read; a QELALTF_
#     variable that is no setting is one some program of the tree reads by that name (the module
#     suite's QELALTF_ADDIN).
# Usage: check_settings.sh SOURCE_DIR PAGE...
set -u
[ $# -ge 2 ] || { echo "usage: $0 SOURCE_DIR PAGE..." >&2; exit 2; }
source_dir=$1
shift
settings=$source_dir/src/isolation/settings.h
header=$source_dir/include/addin_interface.h
readme=$source_dir/release/README.txt.in
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

constants() { sed -n "s/^constexpr const char $1\[\] = \"\(.*\)\";$/\1/p" "$settings" | sed 's/\\\\/\\/g'; }
keys=$(constants 'k[A-Za-z]*KeyName')
values=$(constants 'k[A-Za-z]*ValueName')
variables=$(constants 'k[A-Za-z]*Variable')
# Defaults and bounds: constexpr DWORD kName = EXPRESSION; (digits and '*' only).
numbers=$(sed -n 's/^constexpr DWORD \(k\(Default\|Longest\|SecondsPer\)[A-Za-z]*\) = \([0-9 *]*\);$/\1 \3/p' "$settings" \
  | while read -r name expression; do echo "$name $((expression))"; done)
for list in keys values variables numbers; do
  [ -n "${!list}" ] || fail "found no $list in $settings: the check no longer reads it right"
done

# The two pages that give the settings.
header_section=$(sed -n '/^ \* ISOLATION/,/^ \*\//p' "$header")
readme_section=$(sed -n '/^4\. Configuring/,/^5\. /p' "$readme")
for page in header readme; do
  text_var=${page}_section
  text=${!text_var}
  where=$([ "$page" = header ] && echo "the header's ISOLATION" || echo "section 4 (Configuring) of release/README.txt.in")
  [ -n "$text" ] || { fail "$where is not where it was: found nothing"; continue; }
  flat=$(tr -s ' *\n' '   ' <<<"$text")
  while read -r name; do
    grep -qF -- "$name" <<<"$flat" || fail "$where does not name $name, which settings.h reads"
  done <<<"$keys"$'\n'"$values"$'\n'"$variables"
  while read -r name value; do
    grep -qE "(^|[^0-9])$value([^0-9]|$)" <<<"$flat" || fail "$where does not give $name, $value (settings.h)"
  done <<<"$numbers"
done

# Every page: the names it writes of settings.
other_variables=$(cd "$source_dir" && grep -rhoE '"QELALTF_[A-Z_]+"' src tools hostkit test bench fuzz 2>/dev/null | tr -d '"' | sort -u)
for page in "$@"; do
  [ -f "$source_dir/$page" ] || { fail "no page $page"; continue; }
  text=$(tr -d '`' <"$source_dir/$page")
  while read -r name; do
    [ -n "$name" ] || continue
    grep -qxF -- "$name" <<<"$variables"$'\n'"$other_variables" \
      || fail "$page names $name, an environment variable that settings.h does not read"
  done < <(grep -oE '\bQELALTF_[A-Z][A-Z_]*[A-Z]\b' <<<"$text" | grep -vE '_H$' | sort -u)
  while read -r name; do
    [ -n "$name" ] || continue
    grep -qxF -- "$name" <<<"$values" || fail "$page names the registry value $name, which settings.h does not read"
  done < <({ grep -E 'QELALTF.* /v ' <<<"$text" | grep -oE '/v [A-Za-z]+' | cut -c4-
             grep -oE '\b[A-Z][A-Za-z]+ (of|in) HKLM' <<<"$text" | cut -d' ' -f1; } | sort -u)
  while read -r name; do
    [ -n "$name" ] || continue
    grep -qixF -- "$name" <<<"$keys" || fail "$page names the key $name, which settings.h does not read"
  done < <(grep -oiE "HKLM\\\\SOFTWARE(\\\\Policies)?\\\\QELALTF\b" <<<"$text" | sort -u)
done
[ "$failures" -eq 0 ] || exit 1
echo "the pages name the settings settings.h reads: $(tr '\n' ' ' <<<"$values")and their defaults and bounds"
