#!/usr/bin/env bash
# Checks the binary contract of a built QELALTF.dll, as objdump and LLVM's readers see it: a PE32
# i386 DLL, or a PE32+ x86-64 DLL, that exports GetAddinInterface alone, by name; imports
# KERNEL32.dll, msvcrt.dll and QELTEXT.dll and, for the stack guard's seed, ADVAPI32.dll's
# RtlGenRandom, and nothing else, QELTEXT.dll by ordinals 1 and 2 only; nothing that the oldest
# Windows it promises lacks; the mitigations Windows and its scanners look for (docs/mitigations.md),
# each read off the image; a PDB that matches it; and, in the 32-bit DLL, SSE registers in no
# function but the look-back that runs only where the processor has SSE2 (every x86-64 processor
# has it), found through the PDB, which names the functions of a DLL that carries no symbols.
# What the DLL shares with the conversion helper is checked by image_contract.sh.
# Usage: check_dll_contract.sh OBJDUMP LLVM_BIN DLL i386|x86-64 PDB
#   LLVM_BIN  the folder of llvm-readobj and llvm-pdbutil
set -u
objdump=$1 llvm=$2 image=$3 arch=${4:-i386} pdb=${5:-}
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

# What Windows XP's KERNEL32.dll, msvcrt.dll and ADVAPI32.dll export of what the DLL imports (the
# add-in's own calls and what the MinGW-w64 runtime's start-up needs).
# The stack guard's seed and its failure add RtlGenRandom (ADVAPI32.dll's SystemFunction036),
# QueryPerformanceCounter, GetCurrentProcessId, GetCurrentProcess and TerminateProcess; clang's
# code, memset. Conversion in helper processes adds the calls that start, contain, speak to and end
# them, which XP has (the job's limits included; the list of inherited handles, which it lacks, is
# looked up at run time), and ADVAPI32.dll's registry and event log calls.
check_oldest_windows "CloseHandle CreateFileA DeleteCriticalSection DeleteFileA EnterCriticalSection FreeLibrary
  GetCPInfo GetCurrentProcess GetCurrentProcessId GetFileAttributesA GetLastError GetModuleHandleA GetProcAddress
  GetShortPathNameW GetTempFileNameA GetTempPathW InitializeCriticalSection IsDBCSLeadByte
  IsProcessorFeaturePresent LeaveCriticalSection LoadLibraryA QueryPerformanceCounter ReadFile SetLastError Sleep
  TerminateProcess TlsGetValue VirtualProtect VirtualQuery WideCharToMultiByte WriteFile
  AssignProcessToJobObject CreateEventW CreateFileW CreateJobObjectW CreateNamedPipeW CreateProcessW
  GetEnvironmentVariableW GetExitCodeProcess GetFileAttributesW GetModuleFileNameW GetModuleHandleExW
  GetModuleHandleW GetOverlappedResult GetTickCount OutputDebugStringW ResetEvent ResumeThread
  PeekNamedPipe SetInformationJobObject TerminateJobObject WaitForMultipleObjects WaitForSingleObject" \
  "__iob_func _amsg_exit _initterm _iob _lock _unlock abort calloc free fwrite memcpy memset realloc
  strlen strncmp vfprintf" \
  "SystemFunction036 RegOpenKeyExW RegQueryValueExW RegCloseKey RegisterEventSourceW ReportEventW
  DeregisterEventSource"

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
