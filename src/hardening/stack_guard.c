/* The stack protector's guard and its failure, which the MinGW-w64 runtime we link lacks, and the
 * image's entry that seeds the guard before any code of ours runs: the DLL's, or with
 * QEL_HARDENED_PROGRAM defined a program's (the conversion helper's). Nothing here is compiled
 * with the protector: the guard changes while these functions run. */
#include "hardening.h"

#include <ntsecapi.h> /* RtlGenRandom, after windows.h */

uintptr_t __stack_chk_guard = QEL_UNSEEDED_STACK_GUARD;

#ifndef PF_FASTFAIL_AVAILABLE
#define PF_FASTFAIL_AVAILABLE 23
#endif
#define QEL_FAST_FAIL_STACK_COOKIE_CHECK_FAILURE 2

/* Windows's loader (Windows 8 and later, and Wine) has replaced the unseeded guard with a value of
 * its own by now; older ones leave it. Either way the system's random generator (RtlGenRandom,
 * there since Windows XP) gives the bytes that are mixed in; should it ever fail, a guard the
 * loader left unseeded still gets what differs between processes and moments (the performance
 * counter, the process, where the stack lies), rather than stay a value anyone can read in the
 * file. */
static void SeedStackGuard(void) {
    uintptr_t fresh = 0;
    if (RtlGenRandom(&fresh, sizeof fresh) && fresh != 0) {
        __stack_chk_guard ^= fresh;
    } else if (__stack_chk_guard == QEL_UNSEEDED_STACK_GUARD) {
        LARGE_INTEGER counter;
        QueryPerformanceCounter(&counter);
        __stack_chk_guard ^=
            (uintptr_t)counter.QuadPart ^ (uintptr_t)GetCurrentProcessId() << 16 ^ (uintptr_t)&fresh;
    }
    if (__stack_chk_guard == 0 || __stack_chk_guard == QEL_UNSEEDED_STACK_GUARD) __stack_chk_guard ^= 0x5A17u;
}

#ifdef QEL_HARDENED_PROGRAM
/* The runtime's entry of a GUI program (crt2u.o, -municode): starts the runtime, then calls
 * wWinMain. */
int WinMainCRTStartup(void);

int QelProgramEntry(void) {
    SeedStackGuard();
    return WinMainCRTStartup();
}
#else
/* The runtime's entry (dllcrt2.o): starts the runtime, then calls DllMain. */
BOOL WINAPI DllMainCRTStartup(HANDLE module, DWORD reason, LPVOID reserved);

BOOL WINAPI QelDllEntry(HINSTANCE module, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) SeedStackGuard();
    return DllMainCRTStartup(module, reason, reserved);
}
#endif

void __stack_chk_fail(void) {
    if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE)) {
        __asm__ volatile("int $0x29" : : "c"(QEL_FAST_FAIL_STACK_COOKIE_CHECK_FAILURE) : "memory");
    }
    TerminateProcess(GetCurrentProcess(), (UINT)STATUS_STACK_BUFFER_OVERRUN);
    __builtin_unreachable();
}
