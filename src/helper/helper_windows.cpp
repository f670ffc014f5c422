// The helper on Windows: a program of the GUI subsystem, so that no console window ever opens, with
// no error dialog of the system's, whose last-chance handler ends it with the exception's code;
// the channel is an inherited end of a duplex named pipe opened for overlapped I/O.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "hardening/handler_stack.h"
#include "helper.h"

namespace {

// Stack kept for the last-chance handler when the library overflows the stack.
constexpr ULONG kStackKeptForHandler = 64 * 1024;
// What Microsoft's C runtime raises for abort(), which would otherwise end the process with exit
// code 3, the helper's own code for a library that did not load.
constexpr UINT kFatalAppExit = 0x40000015;

HANDLE channel = nullptr;
HANDLE channelEvent = nullptr;
DWORD idleMilliseconds = INFINITE;

// Ends the process at once: neither the runtime's nor the library's code at unload runs, so that a
// helper that has decided to end ends with its own code.
[[noreturn]] void End(UINT code) {
    TerminateProcess(GetCurrentProcess(), code);
    ExitProcess(code);  // only should the system refuse the first
}

// The last chance: the exception's code becomes the exit code, which the add-in reads, before
// Windows Error Reporting or a debugger can hold the process.
LONG WINAPI EndWithExceptionCode(EXCEPTION_POINTERS* pointers) {
    End(pointers->ExceptionRecord->ExceptionCode);
}

void EndOnAbort(int) {
    End(kFatalAppExit);
}

// A command line the helper cannot use: said in a Hello when it names an inherited channel, and on
// standard error when whoever started it gave one.
[[noreturn]] void Refuse(const char* what, uint64_t named) {
    DWORD flags = 0;
    const HANDLE given = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(named));
    if (named != 0 && GetHandleInformation(given, &flags)) {
        channel = given;
        channelEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (channelEvent != nullptr) helper::SayUsage();
    }
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    if (error != nullptr && error != INVALID_HANDLE_VALUE) {
        DWORD wrote = 0;
        WriteFile(error, "QELALTF-convert: ", 17, &wrote, nullptr);
        WriteFile(error, what, static_cast<DWORD>(strlen(what)), &wrote, nullptr);
        WriteFile(error, "; ", 2, &wrote, nullptr);
        WriteFile(error, helper::kUsage, sizeof helper::kUsage - 1, &wrote, nullptr);
        WriteFile(error, "\r\n", 2, &wrote, nullptr);
    }
    End(wire::kExitUsage);
}

// One overlapped transfer of at most `bytes` on the channel, waited for at most the idle time.
// Gives how many bytes it moved, 0 when the channel is closed or broken, or -1 when the time ran
// out: the transfer is cancelled and given a moment to end, and the helper ends next, so that a
// transfer the system does not end at once can write only into a process that is ending.
long Transfer(bool reading, void* buffer, DWORD bytes) {
    constexpr DWORD kCancelMilliseconds = 1000;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = channelEvent;
    ResetEvent(channelEvent);
    const BOOL done = reading ? ReadFile(channel, buffer, bytes, nullptr, &overlapped)
                              : WriteFile(channel, buffer, bytes, nullptr, &overlapped);
    if (!done && GetLastError() != ERROR_IO_PENDING) return 0;
    const DWORD started = GetTickCount();
    // The transfer's own status says when it has ended, whatever woke the wait.
    while (!HasOverlappedIoCompleted(&overlapped)) {
        DWORD left = INFINITE;
        if (idleMilliseconds != INFINITE) {
            const DWORD spent = GetTickCount() - started;
            if (spent >= idleMilliseconds) {
                CancelIo(channel);
                WaitForSingleObject(channelEvent, kCancelMilliseconds);
                return -1;
            }
            left = idleMilliseconds - spent;
        }
        WaitForSingleObject(channelEvent, left);
    }
    DWORD moved = 0;
    if (!GetOverlappedResult(channel, &overlapped, &moved, FALSE) && GetLastError() != ERROR_MORE_DATA)
        return 0;
    return static_cast<long>(moved);
}

// Takes the working folder, which is the host's (the folder a user's document lies in, often),
// out of the places where the library's own DLLs are looked for, so that a DLL planted there is
// never loaded. Looked up: Windows XP has the call from its Service Pack 1 on.
void SearchNoDllsInTheWorkingFolder() {
    typedef BOOL(WINAPI * SetDllDirectoryCall)(LPCWSTR);
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    const auto setDllDirectory =
        kernel32 == nullptr ? nullptr
                            : reinterpret_cast<SetDllDirectoryCall>(
                                  reinterpret_cast<void*>(GetProcAddress(kernel32, "SetDllDirectoryW")));
    if (setDllDirectory != nullptr) setDllDirectory(L"");
}

// Loads the library by its full path, its own DLLs looked up beside it first and never in the
// working folder, and finds both calls by their ordinals. Gives 0, or why not.
DWORD LoadLibraryCalls(const wchar_t* path, helper::Library* library) {
    SearchNoDllsInTheWorkingFolder();
    const HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        const DWORD error = GetLastError();
        return error != 0 ? error : ERROR_MOD_NOT_FOUND;
    }
    const FARPROC convert = GetProcAddress(module, MAKEINTRESOURCEA(1));
    const FARPROC recognize = GetProcAddress(module, MAKEINTRESOURCEA(2));
    if (convert == nullptr || recognize == nullptr) return ERROR_PROC_NOT_FOUND;
    library->convert = reinterpret_cast<helper::ConvertCall>(reinterpret_cast<void*>(convert));
    library->recognize = reinterpret_cast<helper::RecognizeCall>(reinterpret_cast<void*>(recognize));
    return 0;
}

}  // namespace

namespace helper {

Received ReadChannel(void* record, size_t bytes) {
    auto* at = static_cast<char*>(record);
    while (bytes > 0) {
        const long got = Transfer(true, at, static_cast<DWORD>(bytes));
        if (got < 0) return Received::kIdle;
        if (got == 0) return Received::kClosed;
        at += got;
        bytes -= static_cast<size_t>(got);
    }
    return Received::kRecord;
}

bool WriteChannel(const void* record, size_t bytes) {
    const auto* at = static_cast<const char*>(record);
    while (bytes > 0) {
        const long wrote = Transfer(false, const_cast<char*>(at), static_cast<DWORD>(bytes));
        if (wrote <= 0) return false;
        at += wrote;
        bytes -= static_cast<size_t>(wrote);
    }
    return true;
}

}  // namespace helper

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    // No dialog for a crash, a missing disk or a library that cannot be found: the add-in reports.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(EndWithExceptionCode);
    QelKeepStackForHandler(kStackKeptForHandler);
    signal(SIGABRT, EndOnAbort);

    helper::Arguments<wchar_t> arguments = {};
    if (!helper::ParseArguments(__argc, __wargv, &arguments))
        Refuse("this command line is not one it takes", helper::ChannelOf(__argc, __wargv));
    channel = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(arguments.channel));
    DWORD flags = 0;
    if (!GetHandleInformation(channel, &flags))
        Refuse("the channel it was given is no handle it inherited", 0);
    // The channel is this process's alone: a process the library starts does not inherit it.
    SetHandleInformation(channel, HANDLE_FLAG_INHERIT, 0);
    channelEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (channelEvent == nullptr) End(wire::kExitChannelClosed);
    if (arguments.idleSeconds != 0) idleMilliseconds = arguments.idleSeconds * 1000u;

    // What confines it on Windows (its token, the token's integrity level, its job) the add-in gives
    // it at its start; it reads them back itself, before any code of the library's runs in it.
    wire::Confinement confinement = {};
    if (arguments.confine) {
        helper::ReadConfinement(&confinement);
    } else {
        confinement.magic = wire::kMagic;
        confinement.version = wire::kVersion;
        const wire::Layer layers[] = {wire::kLayerRestrictedToken, wire::kLayerLowIntegrity, wire::kLayerJob};
        for (int i = 0; i < 3; ++i) confinement.layers[i] = {layers[i], wire::kTurnedOff, 0};
    }
    if (!helper::SayConfinement(confinement)) End(wire::kExitChannelClosed);

    helper::Library library = {};
    const DWORD loadError = LoadLibraryCalls(arguments.library, &library);
    End(helper::Serve(loadError, library));
}
