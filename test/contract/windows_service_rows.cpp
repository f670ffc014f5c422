// Each Windows service of src/platform/win32_service_list.h (its WIN32 and WINDOWS rows) is declared
// by the platform's headers as its row has it, and declared for the oldest Windows the add-in
// promises (_WIN32_WINNT, from the build): the DLL's contract check allows the rows' names among
// its imports, so a row for a function that Windows lacks, or that is not the one the add-in
// calls, stops the build here. Nothing of it is linked anywhere.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, whose types it uses: RtlGenRandom, which is SystemFunction036.
#include <ntsecapi.h>

#include <type_traits>

#define QEL_WIN32_SERVICE(Result, Name, Parameters, Arguments, Path, FailureResult)   \
    static_assert(std::is_same<decltype(&::Name), Result(WINAPI*) Parameters>::value, \
                  #Name " is declared otherwise than its row in win32_service_list.h");
#define QEL_WINDOWS_SERVICE(Library, Result, Name, Parameters)                        \
    static_assert(std::is_same<decltype(&::Name), Result(WINAPI*) Parameters>::value, \
                  #Name " is declared otherwise than its row in win32_service_list.h");
#include "platform/win32_service_list.h"
