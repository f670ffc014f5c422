#!/usr/bin/env bash
# README.txt as an administrator opens it: at most 32 KiB, Windows line ends counted, and its first
# screen (the first 60 lines) the commands of the work: deploy (copy the add-in and its helper),
# check (qelhost.exe ... doctor), turn isolation on (reg add of the machine's key and value that
# src/isolation/settings.h reads, in the 64-bit view), remove (del of both, reg delete of the key).
# Run by every native tree on the README.txt its release/ folder makes, which says the package is
# unsigned: given the signed paragraph's template and the unsigned one, the size counts the signed
# paragraph in its place (its fields filled in add a few hundred bytes more); and by the release
# check on the packed README.txt, whose size is the size.
# Usage: check_readme.sh SETTINGS_H README_TXT [SIGNED_TEMPLATE UNSIGNED_TEXT]
set -u
[ $# -eq 2 ] || [ $# -eq 4 ] || { echo "usage: $0 SETTINGS_H README_TXT [SIGNED_TEMPLATE UNSIGNED_TEXT]" >&2; exit 2; }
settings=$1 readme=$2
limit=32768 screen=60
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Bytes as shipped: every line ends in CR LF.
shipped_size() { tr -d '\r' <"$1" | awk '{ n += length($0) + 2 } END { print n + 0 }'; }
size=$(shipped_size "$readme")
what="README.txt ($readme)"
if [ $# -eq 4 ]; then
  size=$((size + $(shipped_size "$3") - $(shipped_size "$4")))
  what="README.txt as a signed release makes it ($readme, with $(basename "$3") for $(basename "$4"))"
fi
[ "$size" -le "$limit" ] || fail "$what has $size bytes, over $limit (32 KiB): cut repetition, or refer to the page that holds it"

constant() { sed -n "s/^constexpr const char $1\[\] = \"\(.*\)\";$/\1/p" "$settings" | sed 's/\\\\/\\/g'; }
machine_key=$(constant kMachineKeyName)
isolate_value=$(constant kIsolateValueName)
[ -n "$machine_key" ] && [ -n "$isolate_value" ] || fail "found no kMachineKeyName or kIsolateValueName in $settings"

first_screen=$(tr -d '\r' <"$readme" | head -n "$screen")
has() {  # has WHAT LINE_PATTERN...: a line of the first screen matches every pattern.
  local what=$1 lines=$first_screen
  shift
  for pattern in "$@"; do lines=$(grep -E -- "$pattern" <<<"$lines"); done
  [ -n "$lines" ] || fail "README.txt's first $screen lines do not $what"
}
quoted_key=$(sed 's/[\\.]/\\&/g' <<<"$machine_key")
has "deploy QELALTF.dll (a copy command)" '^ +copy ' 'QELALTF\.dll'
has "deploy QELALTF-convert.exe (a copy command)" '^ +copy ' 'QELALTF-convert\.exe'
has "check with qelhost.exe doctor" '^ +qelhost\.exe ' ' doctor( |$)'
has "turn isolation on: reg add $machine_key /v $isolate_value ... /d 1 ... /reg:64" \
  "^ +reg add $quoted_key /v $isolate_value " ' /d 1 ' ' /reg:64( |$)'
has "remove QELALTF.dll and QELALTF-convert.exe (a del command)" '^ +del ' 'QELALTF\.dll' 'QELALTF-convert\.exe'
has "remove $machine_key (reg delete ... /reg:64)" "^ +reg delete $quoted_key " ' /reg:64( |$)'

[ "$failures" -eq 0 ] || exit 1
echo "$what: $size bytes of $limit, its first $screen lines the commands to deploy, check, isolate and remove"
