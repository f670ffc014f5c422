/* Stack kept on a thread for its last-chance exception handler, so that a stack overflow is told
 * by the handler rather than end the process unexplained. For the processes that run code we do
 * not trust: qelhost's probes and the add-in's conversion helper. */
#ifndef QELALTF_HANDLER_STACK_H
#define QELALTF_HANDLER_STACK_H

#include <windows.h>

/* Keeps `bytes` of the calling thread's stack for the handler. Windows keeps what
 * SetThreadStackGuarantee asks by moving the stack's guard pages as the stack grows (32-bit
 * Windows XP lacks the call, hence it is looked up). Wine 8 commits a thread's whole stack when it
 * starts, with one guard page at its bottom, and so raises the stack overflow with only that page
 * left, whatever was asked: the handler then overflows again and the process ends unexplained.
 * Where the stack below is committed already, a guard page where the kept stack begins makes the
 * overflow come there, with the kept stack below it. */
static inline void QelKeepStackForHandler(ULONG bytes) {
    typedef BOOL(WINAPI * GuaranteeCall)(PULONG);
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    const GuaranteeCall guarantee =
        kernel32 == NULL ? NULL : (GuaranteeCall)(void*)GetProcAddress(kernel32, "SetThreadStackGuarantee");
    ULONG kept = bytes;
    if (guarantee != NULL) guarantee(&kept);
    MEMORY_BASIC_INFORMATION stack;
    if (VirtualQuery(&stack, &stack, sizeof stack) == 0) return;
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    char* guard = (char*)stack.AllocationBase + system.dwPageSize + bytes;
    MEMORY_BASIC_INFORMATION below;
    if (guard + system.dwPageSize + bytes > (char*)&stack || VirtualQuery(guard, &below, sizeof below) == 0 ||
        below.State != MEM_COMMIT || below.Protect != PAGE_READWRITE)
        return;
    DWORD was = 0;
    VirtualProtect(guard, system.dwPageSize, PAGE_READWRITE | PAGE_GUARD, &was);
}

#endif
