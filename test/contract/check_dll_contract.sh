#!/usr/bin/env bash
# Checks the binary contract of a built QELALTF.dll, as objdump reads it: a PE32 i386 DLL, or a
# PE32+ x86-64 DLL with HIGH_ENTROPY_VA, that exports GetAddinInterface alone, by name; imports
# KERNEL32.dll, msvcrt.dll and QELTEXT.dll and nothing else, the last by ordinals 1 and 2 only;
# with DYNAMIC_BASE and NX_COMPAT; nothing that the oldest Windows it promises lacks; and, in the
# 32-bit DLL, SSE registers in no function but the look-back that runs only where the processor
# has SSE2 (every x86-64 processor has it).
# Usage: check_dll_contract.sh OBJDUMP DLL i386|x86-64
set -u
objdump=$1 dll=$2 arch=${3:-i386}
# oldest: the oldest Windows the DLL runs on, as README.txt states it, by its version number:
# Windows XP (5.1) for i386, Windows XP Professional x64 Edition and Windows Server 2003 SP1 (5.2)
# for x86-64, the first Windows of that width.
case $arch in
  i386) format=pei-i386 magic=010b optional=PE32 machine=i386 flags="DYNAMIC_BASE NX_COMPAT" oldest=5.1 ;;
  x86-64) format=pei-x86-64 magic=020b optional=PE32+ machine=i386:x86-64 flags="HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT" oldest=5.2 ;;
  *) echo "FAIL: unknown architecture '$arch' (i386 or x86-64)"; exit 1 ;;
esac
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }

headers=$("$objdump" -p "$dll") || { echo "FAIL: $objdump cannot read $dll"; exit 1; }
file_header=$("$objdump" -f "$dll")

grep -q "file format $format\$" <<<"$headers" && pass "PE image for $arch" || fail "not a $format image"
grep -qE "^Magic[[:space:]]+$magic" <<<"$headers" && pass "$optional optional header" || fail "optional header is not $optional"
grep -q "architecture: $machine," <<<"$file_header" && pass "machine $machine" || fail "machine is not $machine"
grep -qx "[[:space:]]*DLL" <<<"$(sed -n '/^Characteristics/,/^Time/p' <<<"$headers")" && pass "image is a DLL" || fail "image is not a DLL"

exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p')
[ "$exports" = "GetAddinInterface" ] && pass "exports GetAddinInterface alone, by name" \
  || fail "exported names are [$(tr '\n' ' ' <<<"$exports")], expected [GetAddinInterface]"
address_count=$(sed -n 's/^[[:space:]]*Export Address Table[[:space:]]*\([0-9a-f]*\)$/\1/p' <<<"$headers" | head -n1)
[ "$((16#${address_count:-0}))" -eq 1 ] && pass "one exported address" || fail "export address table has $address_count entries"

dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | sort | tr '\n' ' ')
[ "$dlls" = "KERNEL32.dll QELTEXT.dll msvcrt.dll " ] && pass "imports KERNEL32.dll, msvcrt.dll, QELTEXT.dll only" \
  || fail "imported DLLs are [$dlls]"

qeltext=$(sed -n '/DLL Name: QELTEXT.dll/,/^$/p' <<<"$headers" | tail -n +3 | sed '/^$/d')
# The 64-bit objdump prints an ordinal with leading zeros (000000001).
ordinals=$(awk '{ sub(/^0+/, "", $2); print $2, $3 }' <<<"$qeltext" | sort | tr '\n' ';')
[ "$ordinals" = "1 <none>;2 <none>;" ] && pass "QELTEXT.dll by ordinals 1 and 2, no names" \
  || fail "QELTEXT.dll imports are [$ordinals], expected ordinals 1 and 2 without names"

# The oldest Windows: the loader refuses an image that asks for a newer subsystem version than the
# system's, and a DLL that imports a function the system's DLLs lack. So the subsystem version is
# at most the oldest Windows's, and every function imported by name is one that Windows XP's
# KERNEL32.dll and msvcrt.dll export (the add-in's own calls and what the MinGW-w64 runtime's
# start-up needs). A new import is a decision about the oldest Windows: it joins this list only
# once it is known to be there (the function's documented minimum client), or README.txt and
# `oldest` change with it.
oldest_kernel32="CloseHandle CreateFileA DeleteCriticalSection DeleteFileA EnterCriticalSection FreeLibrary
  GetCPInfo GetFileAttributesA GetLastError GetModuleHandleA GetProcAddress GetShortPathNameW GetTempFileNameA
  GetTempPathW InitializeCriticalSection IsDBCSLeadByte IsProcessorFeaturePresent LeaveCriticalSection
  LoadLibraryA ReadFile SetLastError Sleep TlsGetValue VirtualProtect VirtualQuery WideCharToMultiByte WriteFile"
oldest_msvcrt="__iob_func _amsg_exit _initterm _iob _lock _unlock abort calloc free fwrite memcpy realloc strlen
  strncmp vfprintf"
subsystem=$(awk '/^MajorSubsystemVersion/ { major = $2 } /^MinorSubsystemVersion/ { minor = $2 }
  END { print major "." minor }' <<<"$headers")
awk -v have="$subsystem" -v most="$oldest" 'BEGIN { split(have, h, "."); split(most, m, ".");
  exit !(h[1] < m[1] || (h[1] == m[1] && h[2] <= m[2])) }' \
  && pass "subsystem version $subsystem, no newer than Windows $oldest" \
  || fail "subsystem version $subsystem is newer than Windows $oldest, the oldest the DLL promises"
for library in KERNEL32.dll msvcrt.dll; do
  allowed=$([ "$library" = KERNEL32.dll ] && echo "$oldest_kernel32" || echo "$oldest_msvcrt")
  imported=$(sed -n "/DLL Name: $library/,/^\$/p" <<<"$headers" | awk 'NF == 3 && $2 ~ /^[0-9]+$/ { print $3 }')
  newer=$(comm -23 <(sort <<<"$imported") <(tr -s ' \n' '\n\n' <<<"$allowed" | sed '/^$/d' | sort) | tr '\n' ' ')
  [ -n "$imported" ] && [ -z "$newer" ] && pass "imports from $library only what Windows $oldest has" \
    || fail "imports from $library what is not known to be on Windows $oldest: [$newer]"
done

characteristics=$(sed -n '/^DllCharacteristics/,/^SizeOfStackReserve/p' <<<"$headers")
for flag in $flags; do
  grep -q "$flag" <<<"$characteristics" && pass "DllCharacteristics has $flag" || fail "DllCharacteristics lacks $flag"
done

# Any i686 runs the DLL: vector instructions only where IsProcessorFeaturePresent has said SSE2.
# Read off the function names, so only where the DLL has them (a stripped release DLL has none; the
# build it comes from is checked here with its names).
if [ "$arch" = i386 ]; then
  if "$objdump" -t "$dll" | grep -q 'EndsInLeadByteInBlocks'; then
    # Found by its name alone, whatever its signature or namespace makes of the symbol.
    vector_functions=$("$objdump" -d "$dll" | awk '/^[0-9a-f]+ <.*>:$/ { name = $2 } /%xmm/ { seen[name] = 1 }
      END { for (name in seen) print name }')
    others=$(grep -v 'EndsInLeadByteInBlocks' <<<"$vector_functions" | tr '\n' ' ')
    if [ -n "$others" ]; then
      fail "SSE registers in [$others] beside the blockwise look-back, EndsInLeadByteInBlocks"
    elif ! grep -q 'EndsInLeadByteInBlocks' <<<"$vector_functions"; then
      fail "no SSE registers in the blockwise look-back, EndsInLeadByteInBlocks: is it still the one compiled for SSE2?"
    else
      pass "SSE registers only in the blockwise look-back"
    fi
  else
    pass "no symbols to find SSE registers by (a stripped DLL): not checked here"
  fi
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures contract check(s) failed for $dll"
  exit 1
fi
echo "binary contract holds for $dll"
