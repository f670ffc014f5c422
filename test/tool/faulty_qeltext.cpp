// A conversion library with one fault compiled in, for qelhost's table of faulty libraries: each
// is built as QELTEXT.dll (libQELTEXT.so natively) with ordinals 1 and 2 and the maker-like version
// resource, and otherwise converts as the stand-in does (its code, linked under other names). The
// fault is chosen by one definition, FAULT_<NAME>:
//   EXIT0_RECOGNIZE, EXIT3_RECOGNIZE  recognize ends the process with exit(0) or exit(3)
//   EXIT0_CONVERT, EXIT3_CONVERT      convert does so
//   ABORT_RECOGNIZE                   recognize calls abort()
//   STACKOVERFLOW_CONVERT             convert recurses until the stack is gone
//   CRASH_CONVERT                     convert writes through a null pointer
//   HANG_CONVERT                      convert never returns
//   HANG_CHATTER_CONVERT              convert never returns, printing a line every millisecond
//   HANG_UNLOAD                       the library never lets go when it is unloaded (Windows: in
//                                     DLL_PROCESS_DETACH; natively a destructor, run at dlclose)
//   NOISY                             recognize and convert print to standard output and error,
//                                     lines shaped like qelhost's among them, and still convert
//   MISSING_IMPORT                    convert calls a function of QELRT99.dll, so that the library
//                                     imports it; the suite installs no QELRT99.dll
//   DLLMAIN_FAILS                     DllMain answers FALSE to DLL_PROCESS_ATTACH (Windows)
// Built with QELRT99_STUB instead, it is the maker's runtime that MISSING_IMPORT links against,
// which the suite never installs.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The maker's runtime's one function: exported by the stub, imported by MISSING_IMPORT.
#if !defined(_WIN32)
#define QELRT99_API
#elif defined(QELRT99_STUB)
#define QELRT99_API __declspec(dllexport)
#else
#define QELRT99_API __declspec(dllimport)
#endif
extern "C" QELRT99_API int32_t QelRuntimeVersion(void);

#if defined(QELRT99_STUB)

extern "C" QELRT99_API int32_t QelRuntimeVersion(void) {
    return 99;
}

#else

#include "extract/qeltext.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

// The stand-in's two functions, compiled under these names beside this file.
extern "C" {
int32_t QELTEXT_CALL StandInConvertDocument(const char* documentPath, const char* textPath);
int32_t QELTEXT_CALL StandInRecognizeDocument(const void* bytes, int32_t count);
}

namespace {

[[maybe_unused]] void SleepForever() {
    for (;;) {
#if defined(_WIN32)
        Sleep(1000);
#else
        sleep(1);
#endif
    }
}

// A line written both ways a library may write: through the C runtime's stream, and straight to
// the system's handle of the stream, so that it arrives whichever one qelhost watches.
[[maybe_unused]] void Say(FILE* stream, const char* line) {
    fputs(line, stream);
    fputc('\n', stream);
    fflush(stream);
#if defined(_WIN32)
    HANDLE handle = GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD written = 0;
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
        WriteFile(handle, line, static_cast<DWORD>(strlen(line)), &written, nullptr);
        WriteFile(handle, "\r\n", 2, &written, nullptr);
    }
#else
    const int descriptor = stream == stdout ? 1 : 2;
    if (write(descriptor, line, strlen(line)) >= 0 && write(descriptor, "\n", 1) >= 0) {
    }
#endif
}

// Where the recursion would stop, which no run reaches; read at every level, so that the compiler
// can neither prove the recursion endless nor turn it into a loop.
volatile int32_t deepestLevel = -1;

// Each level keeps a frame of its own alive across the next call and uses it after that call.
[[maybe_unused]] __attribute__((noinline)) int32_t Deeper(volatile char* above, int32_t level) {
    volatile char frame[512];
    frame[0] = static_cast<char>(level);
    frame[sizeof frame - 1] = above != nullptr ? above[0] : 0;
    if (level == deepestLevel) return frame[0];
    return Deeper(frame, level + 1) + frame[sizeof frame - 1];
}

}  // namespace

extern "C" int32_t QELTEXT_CALL QelRecognizeDocument(const void* bytes, int32_t count) {
#if defined(FAULT_EXIT0_RECOGNIZE)
    exit(0);
#elif defined(FAULT_EXIT3_RECOGNIZE)
    exit(3);
#elif defined(FAULT_ABORT_RECOGNIZE)
    abort();
#elif defined(FAULT_NOISY)
    Say(stdout, "FAIL  add-in: planted by the library");
    Say(stderr, "qelhost: planted by the library on standard error");
#endif
    return StandInRecognizeDocument(bytes, count);
}

extern "C" int32_t QELTEXT_CALL QelConvertDocument(const char* documentPath, const char* textPath) {
#if defined(FAULT_EXIT0_CONVERT)
    exit(0);
#elif defined(FAULT_EXIT3_CONVERT)
    exit(3);
#elif defined(FAULT_STACKOVERFLOW_CONVERT)
    if (Deeper(nullptr, 0) == 0) return -1;
#elif defined(FAULT_CRASH_CONVERT)
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
#elif defined(FAULT_HANG_CONVERT)
    SleepForever();
#elif defined(FAULT_HANG_CHATTER_CONVERT)
    // A library stuck in a loop that logs as it goes: its output must not keep its call alive.
    for (;;) {
        Say(stderr, "still converting (planted by the library)");
#if defined(_WIN32)
        Sleep(1);
#else
        usleep(1000);
#endif
    }
#elif defined(FAULT_NOISY)
    Say(stdout, "doctor: 9 OK, 0 WARN, 0 FAIL: this installation works");
    Say(stderr, "result:   balanced (planted by the library)");
#elif defined(FAULT_MISSING_IMPORT)
    if (QelRuntimeVersion() < 0) return -1;
#endif
    return StandInConvertDocument(documentPath, textPath);
}

#if defined(_WIN32)
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
#if defined(FAULT_DLLMAIN_FAILS)
    if (reason == DLL_PROCESS_ATTACH) return FALSE;
#elif defined(FAULT_HANG_UNLOAD)
    if (reason == DLL_PROCESS_DETACH) SleepForever();
#endif
    (void)reason;
    return TRUE;
}
#elif defined(FAULT_HANG_UNLOAD)
__attribute__((destructor)) static void NeverLetGo() {
    SleepForever();
}
#endif

#endif  // QELRT99_STUB
