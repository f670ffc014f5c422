#!/usr/bin/env bash
# The header that ships for host developers, as they compile it: include/addin_interface.h alone
# as C99, C11, C++11 and C++17 with -pedantic -Werror, its layout checks at work wherever the
# language has static assertions (C11, C++11 and later); given a clang-cl and an MSVC target, the
# same under clang-cl as MSVC compiles it, with nothing but the compiler's own stddef.h and
# stdint.h (no Windows SDK on this machine); and samples/sample_host.c compiled against it with
# warnings as errors. The release check builds and runs the sample from the zip.
# Usage: check_header.sh CC CXX INCLUDE_DIR SAMPLE_HOST WORK_DIR [CLANG_CL MSVC_TARGET]
#   MSVC_TARGET  i686-pc-windows-msvc or x86_64-pc-windows-msvc
set -u
cc=$1 cxx=$2 include=$3 sample_host=$4 work=$5 clang_cl=${6:-} msvc_target=${7:-}
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
rm -rf "$work" && mkdir -p "$work" || exit 1

echo '#include "addin_interface.h"' >"$work/header_only.c"
# The layout checks are compiled in where they should be: the preprocessed header holds them.
expect_layout_checks() {  # LOG_NAME PREPROCESSED_FILE
  grep -q 'HostServices is five words' "$2" || fail "$1: the layout checks are not compiled in"
}

warnings=(-Wall -Wextra -pedantic -Werror)
for case in "$cc c99" "$cc c11" "$cxx c++11" "$cxx c++17"; do
  compiler=${case% *} standard=${case##* } language=c
  [ "$compiler" = "$cxx" ] && language=c++
  "$compiler" -x "$language" -std="$standard" "${warnings[@]}" -I "$include" -fsyntax-only "$work/header_only.c" \
    >"$work/$standard.log" 2>&1 || fail "the header does not compile as $standard: $(head -c 600 "$work/$standard.log")"
  [ "$standard" = c99 ] && continue
  "$compiler" -x "$language" -std="$standard" -I "$include" -E "$work/header_only.c" >"$work/$standard.i" 2>&1
  expect_layout_checks "$standard" "$work/$standard.i"
done

if [ -n "$msvc_target" ]; then
  [ -x "$(command -v "$clang_cl")" ] || fail "no clang-cl ('$clang_cl') to compile the header as MSVC does"
  # /X: no INCLUDE folders from the environment; -- ends the options, since clang-cl reads a path
  # beginning with / as one.
  for case in "c99 /TC /clang:-std=c99" "c11 /TC /std:c11" "c++11 /TP /clang:-std=c++11" "c++17 /TP /std:c++17"; do
    read -r standard mode language_flag <<<"$case"
    log=$work/clang-cl-$standard
    "$clang_cl" --target="$msvc_target" /nologo /W4 /WX /X "$mode" "$language_flag" -I "$include" /Zs \
      -- "$work/header_only.c" >"$log.log" 2>&1 \
      || fail "clang-cl ($msvc_target) does not compile the header as $standard: $(head -c 600 "$log.log")"
    [ "$standard" = c99 ] && continue
    "$clang_cl" --target="$msvc_target" /nologo /X "$mode" "$language_flag" -I "$include" /E \
      -- "$work/header_only.c" >"$log.i" 2>&1
    expect_layout_checks "clang-cl $msvc_target $standard" "$log.i"
  done
fi

# The sample host, as the MinGW-w64 build line in it says; only a Windows compiler has windows.h.
if "$cc" -dumpmachine | grep -q mingw; then
  "$cc" -std=c11 -municode "${warnings[@]}" -I "$include" "$sample_host" -o "$work/sample_host.exe" \
    >"$work/sample_host.log" 2>&1 \
    || fail "$sample_host does not compile: $(head -c 1000 "$work/sample_host.log")"
fi

[ "$failures" -eq 0 ] || exit 1
echo "the header compiles as C99, C11, C++11 and C++17$([ -n "$msvc_target" ] && echo ", also under clang-cl for $msvc_target"), its layout checks at work from C11 and C++11$("$cc" -dumpmachine | grep -q mingw && echo "; the sample host compiles")"
