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
//   HANG_CHATTER_CONVERT              convert never returns, printing a line every millisecond on
//                                     standard output and error by turns
//   HANG_ATTACH_CHATTER               a thread the library starts when it is loaded never ends its
//                                     start (Windows: it blocks in DllMain's DLL_THREAD_ATTACH,
//                                     holding the loader's lock; natively the library waits for it
//                                     when it is unloaded), printing a line every 100 ms
//   SETS_FOLDER                       recognize makes the process's current folder the root
//   SETS_TEMP_CRASH                   recognize points TMP and TEMP (natively TMPDIR) at the folder
//                                     QELHOST_OTHER_TEMP names; convert then crashes
//   PRINTS_100MB                      recognize prints 100 MiB on standard output, then answers
//   PRINTS_ESCAPES                    recognize prints lines with terminal escape sequences
//   CLOSES_HANDLES                    recognize closes every handle of the process (natively every
//                                     descriptor), the ones it does not own among them
//   SLOW_CONVERT                      convert takes 3 seconds, then converts
//   HANG_UNLOAD                       the library never lets go when it is unloaded (Windows: in
//                                     DLL_PROCESS_DETACH; natively a destructor, run at dlclose)
//   NOISY                             recognize and convert print to standard output and error,
//                                     lines shaped like qelhost's among them, and still convert
//   MISSING_IMPORT                    convert calls a function of QELRT99.dll, so that the library
//                                     imports it; the suite installs no QELRT99.dll
//   DLLMAIN_FAILS                     DllMain answers FALSE to DLL_PROCESS_ATTACH (Windows)
//   LEAVES_FILE_UNLOAD                converts, and when it is unloaded (DLL_PROCESS_DETACH; natively
//                                     a destructor) makes qelDEAD.tmp, of the add-in's names, in the
//                                     temporary folder (TEMP; natively TMPDIR)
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
#include <pthread.h>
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

[[maybe_unused]] void Pause(int milliseconds) {
#if defined(_WIN32)
    Sleep(static_cast<DWORD>(milliseconds));
#else
    usleep(static_cast<useconds_t>(milliseconds) * 1000);
#endif
}

// A file of the add-in's names left in the temporary folder.
[[maybe_unused]] void LeaveFile() {
#if defined(_WIN32)
    char folder[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof folder, folder);
    if (length == 0 || length > MAX_PATH) return;
    char path[MAX_PATH + 16];
    snprintf(path, sizeof path, "%sqelDEAD.tmp", folder);
#else
    const char* folder = getenv("TMPDIR");
    char path[4096];
    snprintf(path, sizeof path, "%s/qelDEAD.tmp", folder != nullptr && *folder != '\0' ? folder : "/tmp");
#endif
    FILE* file = fopen(path, "wb");
    if (file == nullptr) return;
    fputs("left by the library as it was unloaded\n", file);
    fclose(file);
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
#elif defined(FAULT_SETS_FOLDER)
#if defined(_WIN32)
    SetCurrentDirectoryW(L"C:\\");
#else
    if (chdir("/") != 0) return -1;
#endif
#elif defined(FAULT_SETS_TEMP_CRASH)
    const char* other = getenv("QELHOST_OTHER_TEMP");
#if defined(_WIN32)
    if (other != nullptr) {
        SetEnvironmentVariableA("TMP", other);
        SetEnvironmentVariableA("TEMP", other);
    }
#else
    if (other != nullptr) setenv("TMPDIR", other, 1);
#endif
#elif defined(FAULT_PRINTS_100MB)
    static char block[64 * 1024];
    memset(block, 'x', sizeof block);
    for (size_t i = 0; i + 1 < sizeof block; i += 80) block[i] = '\n';
    for (int i = 0; i < 1600; ++i) fwrite(block, 1, sizeof block, stdout);
    fflush(stdout);
#elif defined(FAULT_PRINTS_ESCAPES)
    // Erase the line so far and go back to its start, then a line of qelhost's own shape.
    Say(stdout, "\x1b[2K\x1b[1GOK    library call: planted by the library");
    Say(stderr,
        "\x1b]0;planted title\x07\x9b"
        "2K\xc2\x9b"
        "2Kdoctor: 9 OK, 0 WARN, 0 FAIL: planted by the library");
#elif defined(FAULT_CLOSES_HANDLES)
#if defined(_WIN32)
    for (uintptr_t handle = 4; handle < (1u << 16); handle += 4)
        CloseHandle(reinterpret_cast<HANDLE>(handle));
#else
    for (int descriptor = 0; descriptor < 1024; ++descriptor) close(descriptor);
#endif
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
    // A library stuck in a loop that logs as it goes, on either stream: its output must not keep
    // its call alive.
    for (bool error = false;; error = !error) {
        Say(error ? stderr : stdout, "still converting (planted by the library)");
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
#elif defined(FAULT_SETS_TEMP_CRASH)
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
#elif defined(FAULT_SLOW_CONVERT)
    Pause(3000);
#endif
    return StandInConvertDocument(documentPath, textPath);
}

#if defined(FAULT_HANG_ATTACH_CHATTER)
namespace {

[[maybe_unused]] void Chatter() {
    for (;;) {
        Say(stdout, "starting a thread (planted by the library)");
        Pause(100);
    }
}

}  // namespace
#endif

#if defined(_WIN32)
#if defined(FAULT_HANG_ATTACH_CHATTER)
DWORD chatterThread = 0;

DWORD WINAPI Started(LPVOID) {
    return 0;
}
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
#if defined(FAULT_DLLMAIN_FAILS)
    if (reason == DLL_PROCESS_ATTACH) return FALSE;
#elif defined(FAULT_HANG_UNLOAD)
    if (reason == DLL_PROCESS_DETACH) SleepForever();
#elif defined(FAULT_LEAVES_FILE_UNLOAD)
    if (reason == DLL_PROCESS_DETACH) LeaveFile();
#elif defined(FAULT_HANG_ATTACH_CHATTER)
    // The thread starts once the load is done, and then never gets past its own attach.
    if (reason == DLL_PROCESS_ATTACH)
        CloseHandle(CreateThread(nullptr, 0, Started, nullptr, 0, &chatterThread));
    if (reason == DLL_THREAD_ATTACH && GetCurrentThreadId() == chatterThread) Chatter();
#endif
    (void)reason;
    return TRUE;
}
#elif defined(FAULT_HANG_UNLOAD)
__attribute__((destructor)) static void NeverLetGo() {
    SleepForever();
}
#elif defined(FAULT_LEAVES_FILE_UNLOAD)
__attribute__((destructor)) static void LeaveFileAtUnload() {
    LeaveFile();
}
#elif defined(FAULT_HANG_ATTACH_CHATTER)
static pthread_t chatter;

__attribute__((constructor)) static void StartChatter() {
    pthread_create(
        &chatter, nullptr,
        [](void*) -> void* {
            Chatter();
            return nullptr;
        },
        nullptr);
}

__attribute__((destructor)) static void WaitForChatter() {
    pthread_join(chatter, nullptr);
}
#endif

#endif  // QELRT99_STUB
