// Conversion libraries that are not what they seem, for qelhost's broken installations. Both
// export ordinals 1 and 2 as the maker's does.
//   foreign (the default)  some other DLL copied over QELTEXT.dll: its ordinal 2 stores through
//                          its second argument, which the add-in's recognize call gives as a
//                          count, so that the call crashes as such a library's would
//   FOREIGN_HANG           a library whose recognize call never returns
#include <stdint.h>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

extern "C" {

// Ordinal 1.
int32_t __cdecl ForeignFirst(const char* /*first*/, const char* /*second*/) {
    return 0;
}

// Ordinal 2.
int32_t __cdecl ForeignSecond(const void* /*key*/, int32_t* slot) {
#if defined(FOREIGN_HANG)
    for (;;) {
#if defined(_WIN32)
        Sleep(1000);
#else
        sleep(1);
#endif
    }
#endif
    *slot = 0;
    return 1;
}

}  // extern "C"
