/* The image's load configuration, which the runtime we link lacks: where Windows finds the stack
 * guard to seed before the image's entry runs, and Control Flow Guard's pieces (the check that
 * every indirect call of ours goes through, and the table of functions it may land on).
 *
 * Windows's loader reads the directory from the image's data directory; the linker points that
 * at _load_config_used, takes its size from the structure's first field, and fills the guard
 * symbols (__guard_fids_table, __guard_fids_count, __guard_flags) with the table it builds from
 * the objects. Where Windows enforces Control Flow Guard, it writes its own check (and, on
 * x86-64, its dispatch) into the two pointers below, which the load configuration names; until
 * then, and on every Windows without it, they lead to functions that let every call pass. */
#include <stddef.h>
#include <stdint.h>
#include <windows.h>

#include "hardening.h"

/* What the linker defines for the load configuration (its values are the addresses). */
extern const char __guard_fids_table[];
extern const char __guard_fids_count[];
extern const char __guard_flags[];

/* The platform's load configuration as far as the safe exception handlers, then Control Flow
 * Guard's fields, in the layout of the PE format (the runtime's headers stop before them). The
 * fields after GuardFlags are left out: the Size field tells Windows where the structure ends. */
typedef struct GuardedLoadConfig {
    IMAGE_LOAD_CONFIG_DIRECTORY platform;
    ULONG_PTR GuardCFCheckFunctionPointer;
    ULONG_PTR GuardCFDispatchFunctionPointer;
    ULONG_PTR GuardCFFunctionTable;
    ULONG_PTR GuardCFFunctionCount;
    /* A DWORD. The linker gives its value as a symbol's address, which C can store only at full
     * width: on x86-64 it fills the DWORD and the four bytes after it, which lie past Size. */
    ULONG_PTR GuardFlags;
} GuardedLoadConfig;

#ifdef _WIN64
_Static_assert(offsetof(GuardedLoadConfig, GuardCFCheckFunctionPointer) == 0x70, "x64 layout");
_Static_assert(offsetof(GuardedLoadConfig, GuardFlags) == 0x90, "x64 layout");
#else
_Static_assert(offsetof(GuardedLoadConfig, GuardCFCheckFunctionPointer) == 0x48, "x86 layout");
_Static_assert(offsetof(GuardedLoadConfig, GuardFlags) == 0x58, "x86 layout");
#endif

/* The check of an indirect call's target before the call (x86: the target in ECX); this one lets
 * every target pass. */
static void __fastcall GuardCheckNothing(uintptr_t target) {
    (void)target;
}
/* The pointer every instrumented call reads. Read-only, in .00cfg as Windows expects it: only the
 * loader changes it, before any code of the image runs. */
__attribute__((section(".00cfg"),
               used)) void(__fastcall* const __guard_check_icall_fptr)(uintptr_t) = GuardCheckNothing;

#ifdef _WIN64
/* On x86-64 an instrumented call goes through the dispatch with its target in RAX: the dispatch
 * checks it and jumps there. This one only jumps. It cannot be written in C: no C function may
 * end in a jump to a register it was not given as a pointer. */
void GuardDispatchNothing(void);
__asm__(
    ".text\n"
    ".p2align 4\n"
    ".globl GuardDispatchNothing\n"
    ".def GuardDispatchNothing; .scl 2; .type 32; .endef\n"
    "GuardDispatchNothing:\n"
    "    jmp *%rax\n");
__attribute__((section(".00cfg"),
               used)) void (*const __guard_dispatch_icall_fptr)(void) = GuardDispatchNothing;
#endif

/* The one the loader looks for, by this name. */
const GuardedLoadConfig _load_config_used = {
    .platform =
        {
            .Size = offsetof(GuardedLoadConfig, GuardFlags) + sizeof(DWORD),
            .SecurityCookie = (ULONG_PTR)&__stack_chk_guard,
        },
    .GuardCFCheckFunctionPointer = (ULONG_PTR)&__guard_check_icall_fptr,
#ifdef _WIN64
    .GuardCFDispatchFunctionPointer = (ULONG_PTR)&__guard_dispatch_icall_fptr,
#endif
    .GuardCFFunctionTable = (ULONG_PTR)__guard_fids_table,
    .GuardCFFunctionCount = (ULONG_PTR)__guard_fids_count,
    .GuardFlags = (ULONG_PTR)__guard_flags,
};
