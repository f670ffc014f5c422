#!/usr/bin/env bash
# The header that ships for host developers, as they use it: include/addin_interface.h compiles
# alone as C99 (without the layout checks), C11, C++11 and C++17 with -pedantic -Werror; and the
# sample host of the release README compiles against it and, given a Windows build and a runner,
# prints the text of the sample document through the add-in, loaded by its full path from a
# folder of its own with QELTEXT.dll beside it and not beside the host.
# Usage: check_header.sh CC CXX INCLUDE_DIR README WORK_DIR [RUNNER ADDIN STANDIN SAMPLE]
#   RUNNER  runs a Windows program (a build tree's wine-run); given only for Windows builds
set -u
cc=$1 cxx=$2 include=$3 readme=$4 work=$5
runner=${6:-} addin=${7:-} standin=${8:-} sample=${9:-}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
rm -rf "$work" && mkdir -p "$work" || exit 1

warnings=(-Wall -Wextra -pedantic -Werror)
echo '#include "addin_interface.h"' >"$work/header_only.c"
for case in "$cc c99" "$cc c11" "$cxx c++11" "$cxx c++17"; do
  compiler=${case% *} standard=${case##* } language=c
  [ "$compiler" = "$cxx" ] && language=c++
  "$compiler" -x "$language" -std="$standard" "${warnings[@]}" -I "$include" -fsyntax-only "$work/header_only.c" \
    >"$work/$standard.log" 2>&1 || fail "the header does not compile as $standard: $(head -c 600 "$work/$standard.log")"
done

[ -n "$runner" ] || { [ "$failures" -eq 0 ] && echo "the header compiles as C99, C11, C++11 and C++17"; exit $((failures != 0)); }

# The sample host, as a host developer copies it out of the README.
sed -n '/^----- sample_host.c -----\r\{0,1\}$/,/^----- end of sample_host.c -----\r\{0,1\}$/p' "$readme" \
  | sed '1d;$d' | tr -d '\r' >"$work/sample_host.c"
[ -s "$work/sample_host.c" ] || { echo "FAIL: no sample host between the markers of $readme"; exit 1; }
"$cc" -std=c11 "${warnings[@]}" -I "$include" "$work/sample_host.c" -o "$work/sample_host.exe" >"$work/sample_host.log" 2>&1 \
  || { echo "FAIL: the README's sample host does not compile: $(head -c 1000 "$work/sample_host.log")"; exit 1; }
mkdir -p "$work/addin" && cp "$addin" "$standin" "$work/addin/" || exit 1
(cd "$work" && "$runner" sample_host.exe "addin\\$(basename "$addin")" "$sample") >"$work/text.out" 2>"$work/text.err"
rc=$?
[ "$rc" -eq 0 ] || fail "the sample host exited $rc: $(head -c 600 "$work/text.err")"
tail -n +2 "$sample" | cmp -s - "$work/text.out" \
  || fail "the sample host printed [$(head -c 200 "$work/text.out")], not the text of $sample"
[ "$failures" -eq 0 ] || exit 1
echo "the header compiles as C99, C11, C++11 and C++17; the README's sample host compiles and prints the sample's text"
