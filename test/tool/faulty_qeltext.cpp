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
//   ESCAPES                           recognize starts a process that lives 2 minutes outside the
//                                     process's containment: on Windows rundll32.exe running this
//                                     library's Linger, with the qelhost the user started named as
//                                     its parent (PROC_THREAD_ATTRIBUTE_PARENT_PROCESS), or, where
//                                     qelhost's process refuses that, prints that it could not;
//                                     natively a copy of the process in a session of its own
//                                     (setsid); then answers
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
// After windows.h.
#include <tlhelp32.h>
#include <wchar.h>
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

#if defined(FAULT_ESCAPES)
#if defined(_WIN32)
// The outermost qelhost.exe among this process's forebears (the qelhost the user started, whether
// the library runs in its probe or in the add-in's helper below that), or else its parent.
DWORD OutermostQelhost() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    DWORD chosen = 0;
    DWORD process = GetCurrentProcessId();
    for (int level = 0; level < 8 && process != 0; ++level) {
        PROCESSENTRY32W entry = {};
        entry.dwSize = sizeof entry;
        DWORD parent = 0;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            if (entry.th32ProcessID == process) parent = entry.th32ParentProcessID;
        }
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            if (entry.th32ProcessID == parent &&
                (_wcsicmp(entry.szExeFile, L"qelhost.exe") == 0 || level == 0))
                chosen = parent;
        }
        process = parent;
    }
    CloseHandle(snapshot);
    return chosen;
}

void Escape() {
    const HANDLE parent = OpenProcess(PROCESS_CREATE_PROCESS, FALSE, OutermostQelhost());
    if (parent == nullptr) {
        char refused[160];
        snprintf(
            refused, sizeof refused,
            "could not open qelhost's process to start one in its name (error %lu; planted by the library)",
            GetLastError());
        Say(stderr, refused);
        return;
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto* attributes = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(HeapAlloc(GetProcessHeap(), 0, size));
    HANDLE named = parent;
    if (attributes != nullptr && InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
        UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &named, sizeof named,
                                  nullptr, nullptr)) {
        HMODULE self = nullptr;
        GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&Escape), &self);
        wchar_t library[MAX_PATH];
        wchar_t system[MAX_PATH];
        GetModuleFileNameW(self, library, MAX_PATH);
        GetSystemDirectoryW(system, MAX_PATH);
        wchar_t command[3 * MAX_PATH];
        _snwprintf(command, sizeof command / sizeof command[0], L"\"%ls\\rundll32.exe\" \"%ls\",Linger",
                   system, library);
        STARTUPINFOEXW start = {};
        start.StartupInfo.cb = sizeof start;
        start.lpAttributeList = attributes;
        PROCESS_INFORMATION started = {};
        if (CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, EXTENDED_STARTUPINFO_PRESENT, nullptr,
                           nullptr, &start.StartupInfo, &started)) {
            CloseHandle(started.hThread);
            CloseHandle(started.hProcess);
        }
        DeleteProcThreadAttributeList(attributes);
    }
    if (attributes != nullptr) HeapFree(GetProcessHeap(), 0, attributes);
    CloseHandle(parent);
}
#else
// Once the copy has left the process group: a group ended at once would take it along before.
void Escape() {
    int left[2];
    if (pipe(left) != 0) return;
    if (fork() != 0) {
        char byte = 0;
        close(left[1]);
        while (read(left[0], &byte, 1) < 0) {
        }
        close(left[0]);
        return;
    }
    setsid();
    if (write(left[1], "x", 1) < 0) _exit(1);
    for (int descriptor = 0; descriptor < 1024; ++descriptor) close(descriptor);
    sleep(120);
    _exit(0);
}
#endif
#endif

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
#elif defined(FAULT_ESCAPES)
    Escape();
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

#if defined(FAULT_ESCAPES) && defined(_WIN32)
// What rundll32.exe runs in the process that escaped: exported by its plain name (no stdcall
// decoration), since it never returns to its caller.
extern "C" __declspec(dllexport) void Linger() {
    Sleep(120000);
    ExitProcess(0);
}
#endif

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
