// The processor feature the add-in asks about, on POSIX.
#include "platform/posix/win32_services.h"

BOOL IsProcessorFeaturePresent(DWORD feature) {
    if (feature != PF_XMMI64_INSTRUCTIONS_AVAILABLE) return FALSE;
#if defined(__x86_64__)
    return TRUE;  // SSE2 is part of every x86-64 processor
#elif defined(__i386__)
    return __builtin_cpu_supports("sse2") ? TRUE : FALSE;
#else
    return FALSE;
#endif
}
