#!/usr/bin/env bash
# The header that ships for host developers, as they compile it: include/addin_interface.h alone
# as C99, C11, C++11 and C++17 with -pedantic -Werror, its layout checks at work wherever the
# language has static assertions (C11, C++11 and later); given a clang-cl and an MSVC target, the
# same under clang-cl as MSVC compiles it, with nothing but the compiler's own stddef.h and
# stdint.h (no Windows SDK on this machine); its records and the includer's packing kept under every
# packing an includer may set; and samples/sample_host.c compiled against it with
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

# The records keep the DLL's layout whatever packing the includer sets, and the includer keeps its
# own after the header: under every packing option (MSVC's /Zp, GCC's -fpack-struct) and an open
# #pragma pack, the layout checks hold and a struct declared after the header is packed as the
# option says: the member after a char sits at the lesser of the packing and a pointer's size.
# (GCC expands no macro in #pragma pack: each packing has a probe of its own.)
write_probe() {  # PACK
  cat >"$work/packing-$1.c" <<PROBE
#if defined(OPEN_PRAGMA)
#pragma pack(push, $1)
#endif
#include "addin_interface.h"
struct After {
    char c;
    void* p;
};
#define EXPECTED_OFFSET ($1 < sizeof(void*) ? $1 : sizeof(void*))
#if defined(__cplusplus)
static_assert(offsetof(After, p) == EXPECTED_OFFSET, "the includer's packing holds after the header");
#else
_Static_assert(offsetof(struct After, p) == EXPECTED_OFFSET, "the includer's packing holds after the header");
#endif
#if defined(OPEN_PRAGMA)
#pragma pack(pop)
#endif
PROBE
}
packings=0
expect_packing() {  # WHAT COMMAND...
  local what=$1
  shift
  "$@" >"$work/packing.log" 2>&1 || fail "$what: $(grep -m 3 -i error "$work/packing.log" | head -c 600)"
  packings=$((packings + 1))
}
for pack in 1 2 4 8 16; do
  write_probe "$pack"
  probe=$work/packing-$pack.c
  for language in "c -std=c11" "c++ -std=c++11"; do
    compiler=$cc
    [ "${language%% *}" = c++ ] && compiler=$cxx
    # GCC takes packings up to 8 from the command line.
    [ "$pack" -le 8 ] && expect_packing "-fpack-struct=$pack, ${language#* }" \
      "$compiler" -x $language "${warnings[@]}" -fpack-struct="$pack" -I "$include" -fsyntax-only "$probe"
    expect_packing "#pragma pack($pack) open around the header, ${language#* }" \
      "$compiler" -x $language "${warnings[@]}" -DOPEN_PRAGMA -I "$include" -fsyntax-only "$probe"
  done
  if [ -n "$msvc_target" ]; then
    for language in "/TC /std:c11" "/TP /std:c++17"; do
      expect_packing "clang-cl ($msvc_target) /Zp$pack $language" "$clang_cl" --target="$msvc_target" /nologo /W4 /WX /X \
        $language "/Zp$pack" -I "$include" /Zs -- "$probe"
    done
  fi
done

# The sample host, as the MinGW-w64 build line in it says; only a Windows compiler has windows.h,
# and a Windows build (one given an MSVC target) must be given one.
if [ -n "$msvc_target" ] && ! "$cc" -dumpmachine | grep -q mingw; then
  fail "$cc compiles for $("$cc" -dumpmachine), not for Windows: the header and the sample host are not checked as MinGW-w64 compiles them"
elif "$cc" -dumpmachine | grep -q mingw; then
  "$cc" -std=c11 -municode "${warnings[@]}" -I "$include" "$sample_host" -o "$work/sample_host.exe" \
    >"$work/sample_host.log" 2>&1 \
    || fail "$sample_host does not compile: $(head -c 1000 "$work/sample_host.log")"
fi

[ "$failures" -eq 0 ] || exit 1
echo "the header compiles as C99, C11, C++11 and C++17$([ -n "$msvc_target" ] && echo ", also under clang-cl for $msvc_target"), its layout checks at work from C11 and C++11, its layout and the includer's kept under $packings packings$("$cc" -dumpmachine | grep -q mingw && echo "; the sample host compiles")"
