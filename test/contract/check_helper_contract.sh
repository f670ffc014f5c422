#!/usr/bin/env bash
# Checks the binary contract of a built QELALTF-convert.exe, the add-in's conversion helper, as
# objdump and LLVM's readers see it: a PE32 i386 or PE32+ x86-64 program of the GUI subsystem (no
# console window ever opens for it) that exports nothing and imports KERNEL32.dll, msvcrt.dll and,
# for the stack guard's seed and its reading of its own token, ADVAPI32.dll, and nothing else (it
# loads the conversion library by its path at run time); nothing that the oldest Windows the add-in
# promises lacks; and the add-in's mitigations and a PDB that matches it, as image_contract.sh
# reads them off the DLL; on i386 no SSE registers at all.
# Usage: check_helper_contract.sh OBJDUMP LLVM_BIN HELPER i386|x86-64 PDB
#   LLVM_BIN  the folder of llvm-readobj and llvm-pdbutil
set -u
objdump=$1 llvm=$2 image=$3 arch=${4:-i386} pdb=${5:-}
source "$(dirname "$0")/image_contract.sh"

check_format EXE
grep -qE '^Subsystem[[:space:]]+0+2[[:space:]]' <<<"$headers" && pass "GUI subsystem: no console window" \
  || fail "not of the GUI subsystem: [$(grep -E '^Subsystem' <<<"$headers")], so a console window would open"
grep -qE '^\[Ordinal/Name Pointer\] Table|^Export Address Table' <<<"$headers" \
  && fail "it exports functions: [$(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$headers" | tr -s ' \n' ' ')]" \
  || pass "exports nothing"
dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers" | sort | tr '\n' ' ')
[ "$dlls" = "ADVAPI32.dll KERNEL32.dll msvcrt.dll " ] \
  && pass "imports KERNEL32.dll, msvcrt.dll and ADVAPI32.dll only" || fail "imported DLLs are [$dlls]"

# What Windows XP's KERNEL32.dll, msvcrt.dll and ADVAPI32.dll export of what the helper imports:
# its channel (overlapped pipe I/O), its reading of its own token, integrity level and job, the
# library's loading, the last-chance handler and the stack
# kept for it (SetThreadStackGuarantee, which 32-bit XP lacks, is looked up, not imported), the
# stack guard's seed and failure, and what the MinGW-w64 runtime's start-up of a wWinMain program
# needs: on x86-64 the handler its start-up registers for its exceptions (__C_specific_handler,
# which x86-64 KERNEL32.dll forwards to NTDLL.dll on every Windows of that width) and msvcrt.dll's
# variables rather than the functions that give their addresses.
check_oldest_windows "CancelIo CloseHandle CreateEventW DeleteCriticalSection EnterCriticalSection ExitProcess FreeLibrary
  GetCurrentProcess GetCurrentProcessId GetHandleInformation GetLastError GetModuleHandleA GetModuleHandleW
  GetOverlappedResult GetProcAddress GetStartupInfoW GetStdHandle GetSystemInfo GetTickCount GetVersionExW
  InitializeCriticalSection IsProcessInJob IsProcessorFeaturePresent LeaveCriticalSection LoadLibraryA LoadLibraryExW
  QueryInformationJobObject QueryPerformanceCounter ReadFile
  ResetEvent SetErrorMode SetHandleInformation SetUnhandledExceptionFilter Sleep TerminateProcess TlsGetValue VirtualProtect
  VirtualQuery WaitForSingleObject WriteFile __C_specific_handler" \
  "__argc __iob_func __p__commode __p__fmode __p__wcmdln __set_app_type __setusermatherr __wargv __wgetmainargs
  __winitenv _amsg_exit _cexit _commode _fmode _initterm _iob _lock _onexit _unlock _wcmdln abort calloc exit
  fprintf free fwrite malloc memchr memcpy memset signal strlen strncmp vfprintf" \
  "SystemFunction036 CreateWellKnownSid EqualSid GetSidSubAuthority GetSidSubAuthorityCount GetTokenInformation
  IsTokenRestricted LookupPrivilegeValueW OpenProcessToken"

check_mitigations
check_pdb
for name in QelProgramEntry wWinMain Serve EndWithExceptionCode __stack_chk_fail; do
  [ -n "$(address_of "$name")" ] || fail "the PDB has no function $name"
done

# Control Flow Guard, with the handlers the helper gives the system (the last-chance filter and
# the one for abort) in the table of valid call targets.
check_control_flow_guard
missing=$(missing_call_targets EndWithExceptionCode EndOnAbort | tr '\n' ' ')
[ -z "$missing" ] && pass "the last-chance filter and the abort handler are valid call targets" \
  || fail "not in the guard function table: ${missing% }"

# Serve's frame holds the request, the helper's largest buffer.
check_stack_guard QelProgramEntry Serve

if [ "$arch" = i386 ]; then
  check_no_seh
  check_vector_registers
fi

finish_contract
