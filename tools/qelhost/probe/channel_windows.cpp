// The probe's channel on Windows: one end of a duplex named pipe, opened for overlapped I/O, which
// the supervisor's mechanism hands the probe as an inherited handle; and the last-chance handler,
// which tells the supervisor of a crash before the process ends with the exception's code.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>

#include "channel.h"
#include "hardening/handler_stack.h"

namespace qelhost {
namespace probe {
namespace {

HANDLE channel = nullptr;
HANDLE transferEvent = nullptr;  // for the messages, one at a time under the sending lock
HANDLE crashEvent = nullptr;     // for the last-chance handler's, which may come beside one

// Stack kept for the last-chance handler when a thread's stack overflows.
constexpr ULONG kStackKeptForHandler = 64 * 1024;

bool Transfer(void* bytes, size_t count, bool reading, HANDLE event) {
    auto* at = static_cast<char*>(bytes);
    while (count > 0) {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = event;
        ResetEvent(event);
        const DWORD part = count > (1u << 20) ? (1u << 20) : static_cast<DWORD>(count);
        const BOOL done = reading ? ReadFile(channel, at, part, nullptr, &overlapped)
                                  : WriteFile(channel, at, part, nullptr, &overlapped);
        if (!done && GetLastError() != ERROR_IO_PENDING) return false;
        DWORD moved = 0;
        if (!GetOverlappedResult(channel, &overlapped, &moved, TRUE) || moved == 0) return false;
        at += moved;
        count -= moved;
    }
    return true;
}

// The last chance: what the exception was and where, to the supervisor; then the process ends with
// the exception's code, before Windows' error reporting or Wine's debugger can hold it.
LONG WINAPI LastChance(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    const uint32_t code = record->ExceptionCode;
    const char* access = "";
    uint64_t target = 0;
    if (code == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        const ULONG_PTR kind = record->ExceptionInformation[0];
        access = kind == 0 ? "read" : kind == 8 ? "execute" : "write";
        target = record->ExceptionInformation[1];
    }
    HMODULE module = nullptr;
    wchar_t path[1024] = {0};
    char utf8[3 * 1024] = {0};
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(record->ExceptionAddress), &module) &&
        GetModuleFileNameW(module, path, 1024) > 0) {
        WideCharToMultiByte(CP_UTF8, 0, path, -1, utf8, sizeof utf8, nullptr, nullptr);
    }
    char payload[4096];
    protocol::FixedFields fields(payload, sizeof payload);
    fields.Add(protocol::message::kCrash)
        .Add(code)
        .Add(reinterpret_cast<uintptr_t>(record->ExceptionAddress))
        .Add(access)
        .Add(target)
        .Add(utf8)
        .Add(reinterpret_cast<uintptr_t>(module));
    if (fields.fits()) SayFromHandler(payload, fields.length());
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

// abort() ends the process with exit code 3 in Microsoft's C runtime, which reads as a program's
// own exit: it is told, and the process ends with the system's code for it instead.
void OnAbort(int) {
    constexpr uint32_t kFatalAppExit = 0x40000015;
    char payload[256];
    protocol::FixedFields fields(payload, sizeof payload);
    fields.Add(protocol::message::kCrash)
        .Add(kFatalAppExit)
        .Add(uint64_t{0})
        .Add("")
        .Add(uint64_t{0})
        .Add("")
        .Add(uint64_t{0});
    if (fields.fits()) SayFromHandler(payload, fields.length());
    TerminateProcess(GetCurrentProcess(), kFatalAppExit);
}

}  // namespace

bool OpenChannel(const std::string& value) {
    if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos)
        return false;
    auto* handle =
        reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(value.c_str(), nullptr, 10)));
    DWORD flags = 0;
    if (!GetHandleInformation(handle, &flags)) return false;
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    transferEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    crashEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (transferEvent == nullptr || crashEvent == nullptr) return false;
    channel = handle;
    return true;
}

bool WriteChannel(const void* bytes, size_t count, bool crashing) {
    if (channel == nullptr) return false;
    return Transfer(const_cast<void*>(bytes), count, false, crashing ? crashEvent : transferEvent);
}

bool ReadChannel(void* bytes, size_t count) {
    return channel != nullptr && Transfer(bytes, count, true, transferEvent);
}

void ArmLastChance() {
    // No dialog for a crash or a missing disk: the supervisor reports them.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(LastChance);
    QelKeepStackForHandler(kStackKeptForHandler);
    std::signal(SIGABRT, OnAbort);
}

void WatchSupervisor() {}

void EndNow(uint32_t code) {
    TerminateProcess(GetCurrentProcess(), code);
    for (;;) Sleep(INFINITE);
}

}  // namespace probe
}  // namespace qelhost
