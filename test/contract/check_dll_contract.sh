#!/usr/bin/env bash
# Checks the binary contract of a built QELALTF.dll, as objdump and LLVM's readers see it: a PE32
# i386 DLL, or a PE32+ x86-64 DLL, that exports GetAddinInterface alone, by name; imports
# KERNEL32.dll, msvcrt.dll, QELTEXT.dll and ADVAPI32.dll (the stack guard's seed, the settings'
# registry, the event log) and nothing else, QELTEXT.dll by ordinals 1 and 2 only, the others'
# functions the add-in's service list names and the runtime's few; nothing that the oldest
# Windows it promises lacks; the mitigations Windows and its scanners look for (docs/mitigations.md),
# each read off the image; a PDB that matches it; and, in the 32-bit DLL, SSE registers in no
# function but the look-back that runs only where the processor has SSE2 (every x86-64 processor
# has it), found through the PDB, which names the functions of a DLL that carries no symbols.
# What the DLL shares with the conversion helper is checked by image_contract.sh.
# Usage: check_dll_contract.sh OBJDUMP LLVM_BIN DLL i386|x86-64 PDB
#   LLVM_BIN  the folder of llvm-readobj and llvm-pdbutil
# The add-in's own calls of KERNEL32 and ADVAPI32 are the names of the rows of
# src/platform/win32_service_list.h, read here, so that the suites and the release's check (which
# checks the DLL as shipped) ask the same list.
set -u
objdump=$1 llvm=$2 image=$3 arch=${4:-i386} pdb=${5:-}
rows="$(dirname "$0")/../../src/platform/win32_service_list.h"
own_kernel32=$(sed -n -e 's/^QEL_WIN32_SERVICE([^,]*, *\([A-Za-z0-9_]*\),.*/\1/p' \
  -e 's/^QEL_WINDOWS_SERVICE(KERNEL32, *[^,]*, *\([A-Za-z0-9_]*\),.*/\1/p' "$rows" | tr '\n' ' ')
own_advapi32=$(sed -n 's/^QEL_WINDOWS_SERVICE(ADVAPI32, *[^,]*, *\([A-Za-z0-9_]*\),.*/\1/p' "$rows" | tr '\n' ' ')
if [ -z "$own_kernel32" ] || [ -z "$own_advapi32" ]; then
  echo "check_dll_contract.sh: no rows of KERNEL32 or ADVAPI32 read from $rows" >&2
  exit 2
fi
source "$(dirname "$0")/image_contract.sh"

check_format DLL

exports=$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" | sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p')
[ "$exports" = "GetAddinInterface" ] && pass "exports GetAddinInterface alone, by name" \
  || fail "exported names are [$(tr '\n' ' ' <<<"$exports")], expected [GetAddinInterface]"
address_count=$(sed -n 's/^[[:space:]]*Export Address Table[[:space:]]*\([0-9a-f]*\)$/\1/p' <<<"$headers" | head -n1)
[ "$((16#${address_count:-0}))" -eq 1 ] && pass "one exported address" || fail "export address table has $address_count entries"

dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | sort | tr '\n' ' ')
[ "$dlls" = "ADVAPI32.dll KERNEL32.dll QELTEXT.dll msvcrt.dll " ] \
  && pass "imports KERNEL32.dll, msvcrt.dll, QELTEXT.dll and ADVAPI32.dll only" || fail "imported DLLs are [$dlls]"

qeltext=$(sed -n '/DLL Name: QELTEXT.dll/,/^$/p' <<<"$headers" | tail -n +3 | sed '/^$/d')
# The 64-bit objdump prints an ordinal with leading zeros (000000001).
ordinals=$(awk '{ sub(/^0+/, "", $2); print $2, $3 }' <<<"$qeltext" | sort | tr '\n' ';')
[ "$ordinals" = "1 <none>;2 <none>;" ] && pass "QELTEXT.dll by ordinals 1 and 2, no names" \
  || fail "QELTEXT.dll imports are [$ordinals], expected ordinals 1 and 2 without names"

# What the DLL may import by name from KERNEL32.dll, msvcrt.dll and ADVAPI32.dll, each a function
# Windows XP has. From KERNEL32 and ADVAPI32: the add-in's own calls, the rows of the service list,
# which windows_service_rows.cpp holds to the headers of the oldest Windows (a newer function is
# looked up at run time, never imported), and what the MinGW-w64 runtime's start-up and shut-down
# need beside them, here: the critical sections and thread-local storage of its list of functions
# to run at unload, the page protection of its pseudo-relocations, and the look-ups of the optional
# functions it uses where they exist. From msvcrt: the runtime's C library, and the few of its
# functions the add-in's code calls (memcpy, memset, strlen).
runtime_kernel32="DeleteCriticalSection EnterCriticalSection FreeLibrary GetModuleHandleA InitializeCriticalSection
  LeaveCriticalSection LoadLibraryA TlsGetValue VirtualProtect VirtualQuery"
check_oldest_windows "$own_kernel32 $runtime_kernel32" \
  "__iob_func _amsg_exit _initterm _iob _lock _unlock abort calloc free fwrite memcpy memset realloc
  strlen strncmp vfprintf" \
  "$own_advapi32"

check_mitigations
check_pdb
entries="GetAddinInterface CreateInstance Recognize OpenDocument CloseDocument ReadText DestroyInstance Noop"
for name in $entries QelDllEntry __stack_chk_fail; do
  [ -n "$(address_of "$name")" ] || fail "the PDB has no function $name"
done

# Control Flow Guard, with the export and every entry it hands out in the table of valid call
# targets.
check_control_flow_guard
missing=$(missing_call_targets $entries | tr '\n' ' ')
missing=${missing% }
export_rva=$(sed -n 's/^[[:space:]]*\[[[:space:]]*0\][[:space:]]*+base\[[[:space:]]*1\][[:space:]]*\([0-9a-f]*\).*/\1/p' <<<"$headers" | head -n1)
[ -n "$export_rva" ] && ! grep -qix "$(printf '0x%X' $((image_base + 16#$export_rva)))" <<<"$fid_table" && missing="$missing export"
[ -z "$missing" ] && pass "the export and the seven entries are valid call targets" \
  || fail "not in the guard function table: ${missing# }"

# ReadText's frame holds the largest buffer.
check_stack_guard QelDllEntry ReadText

if [ "$arch" = i386 ]; then
  check_no_seh
  check_vector_registers EndsInLeadByteInBlocks "the blockwise look-back"
fi

finish_contract
