/* A small Windows DLL for the native tree, which builds no add-in DLL, to craft module files from
 * for the reader's tests: it has what the reader walks, a function exported by name, functions
 * imported by name and a resource tree. */
#include <windows.h>

__declspec(dllexport) DWORD SampleTicks(void) {
    return GetTickCount();
}
