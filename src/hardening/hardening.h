/* The pieces of the Windows runtime that the stack protector and Control Flow Guard need and the
 * MinGW-w64 runtime we link does not have: the stack guard, its check's failure, the load
 * configuration that names both to Windows, and the entry that seeds the guard. */
#ifndef QELALTF_HARDENING_H
#define QELALTF_HARDENING_H

#include <stdint.h>
#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The stack guard every protected frame of the image copies and checks on return. It starts as
 * the value Windows's loader recognizes as a guard still to be seeded (the one MSVC's runtime
 * starts from), which the loader replaces; the image's entry then mixes in bytes from the
 * system's random generator before any code of ours runs. */
extern uintptr_t __stack_chk_guard;
#ifdef _WIN64
#define QEL_UNSEEDED_STACK_GUARD ((uintptr_t)0x00002B992DDFA232ull)
#else
#define QEL_UNSEEDED_STACK_GUARD ((uintptr_t)0xBB40E64Eu)
#endif

/* A protected frame found its guard overwritten: the stack is no longer to be trusted, so the
 * process ends at once, as Windows ends one that fails MSVC's check (STATUS_STACK_BUFFER_OVERRUN,
 * through __fastfail where the processor and the system have it), and Windows Error Reporting or
 * a debugger can catch it there. */
__attribute__((noreturn)) void __stack_chk_fail(void);

/* The image's entry: seeds the stack guard, then runs the runtime's own entry. The DLL's, or a
 * program's where stack_guard.c is compiled with QEL_HARDENED_PROGRAM. */
BOOL WINAPI QelDllEntry(HINSTANCE module, DWORD reason, LPVOID reserved);
int QelProgramEntry(void);

#ifdef __cplusplus
}
#endif

#endif
