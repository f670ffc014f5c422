#include "platform_seam.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <sys/pidfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <type_traits>
#include <utility>

#include "platform/posix/code_page.h"
#include "platform/posix/win32_services.h"

// The Win32 services themselves, as the POSIX layer provides them. The C library's calls are
// wrapped in the add-in's objects alone (test/CMakeLists.txt): here their names are the library's.
extern "C" {
#define QEL_WIN32_SERVICE(Result, Name, Parameters, Arguments, Path, FailureResult) \
    Result __real_##Name Parameters;
#include "platform/win32_service_list.h"
}

namespace platform_seam {
namespace {

struct State {
    std::mutex mutex;
    std::vector<Fault> faults;
    std::vector<Call> log;
    std::array<int, kServiceCount> calls{};  // per service, the log counted
    std::optional<std::array<bool, 256>> leadBytes;
    std::optional<std::vector<unsigned char>> leadBytePairs;
    std::optional<std::pair<std::string, std::string>> shortForm;  // the long form, and its short one
    std::function<void(const std::string&)> tempFileMade;
    std::vector<pid_t> taken;              // the processes whose end the add-in took
    std::vector<std::string> lateSignals;  // see SignalsAfterTheEnd
    int64_t clockAdvance = 0;              // milliseconds, see AdvanceClock; never reset
};

State& TheState() {
    static State state;
    return state;
}

template <typename Action>
auto Locked(Action action) {
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return action(state);
}

bool Has(const std::vector<Failure>& ways, Failure how) {
    return std::find(ways.begin(), ways.end(), how) != ways.end();
}

// Logs a call and tells the fault that covers it, if one does: with its way changed to kFail when
// the service has not the way asked for, and its code CodeOf's when it names none. A service with
// no way to fail is never covered. A C library call's answer sets its errno from it, last, as the
// call's own would be.
std::optional<Fault> Logged(Service service, const char* path) {
    const std::vector<Failure> ways = WaysOf(service);
    std::optional<Fault> fault = Locked([&](State& s) {
        const int ofService = ++s.calls[static_cast<int>(service)];
        const int ofAll = static_cast<int>(s.log.size()) + 1;
        std::optional<Fault> covering;
        for (const Fault& armed : s.faults) {
            const int n = !armed.service ? ofAll : *armed.service == service ? ofService : 0;
            if (!ways.empty() && n >= armed.first && n - armed.first < armed.count) covering = armed;
        }
        s.log.push_back(Call{service, path != nullptr ? path : "", covering.has_value()});
        return covering;
    });
    if (fault && !Has(ways, fault->how)) fault->how = Failure::kFail;
    if (fault && fault->code == 0) fault->code = CodeOf(service);
    return fault;
}

// A Win32 service's call: logged, and how it is to fail, if it is. A call to fail outright leaves
// its code as the last error already: the services that fail answer without a real call, or after
// a real call that succeeded (CloseHandle), which leaves the last error alone. A short transfer or
// an inexact conversion reports success and sets none.
std::optional<Failure> Enter(Service service, const char* path) {
    const std::optional<Fault> fault = Logged(service, path);
    if (!fault) return std::nullopt;
    if (fault->how == Failure::kFail && fault->code != 0) SetLastError(fault->code);
    return fault->how;
}

// What the seam takes of each service's row: whether it is a C library call, and the errno its
// failure sets.
struct Row {
    bool posixCall;
    uint32_t errnoCode;
};
constexpr Row kRows[] = {
#define QEL_WIN32_SERVICE(Result, Name, Parameters, Arguments, Path, FailureResult) {false, 0},
#define QEL_POSIX_SERVICE(Result, Name, Parameters, Arguments, Path, FailureResult, Errno) {true, Errno},
#include "platform/win32_service_list.h"
};
static_assert(std::size(kRows) == kServiceCount, "a row for each service");

std::optional<std::array<bool, 256>> LeadBytesSet() {
    return Locked([](State& s) { return s.leadBytes; });
}

}  // namespace

uint32_t CodeOf(Service service) {
    switch (service) {
        case Service::GetTempPathW: return ERROR_ENVVAR_NOT_FOUND;
        case Service::GetShortPathNameW: return ERROR_PATH_NOT_FOUND;
        case Service::WideCharToMultiByte: return ERROR_NO_UNICODE_TRANSLATION;
        case Service::GetTempFileNameA: return ERROR_ACCESS_DENIED;
        case Service::CreateFileA: return ERROR_SHARING_VIOLATION;
        case Service::WriteFile: return ERROR_WRITE_FAULT;
        case Service::ReadFile: return ERROR_READ_FAULT;
        case Service::CloseHandle: return ERROR_IO_DEVICE;
        case Service::DeleteFileA: return ERROR_LOCK_VIOLATION;
        case Service::CreateDirectoryA:
        case Service::MoveFileA:
        case Service::FindFirstFileA: return ERROR_ACCESS_DENIED;
        case Service::RemoveDirectoryA: return ERROR_SHARING_VIOLATION;
        case Service::FindNextFileA: return ERROR_NOT_ENOUGH_MEMORY;
        case Service::FindClose: return ERROR_INVALID_HANDLE;
        case Service::GetFileAttributesA: return ERROR_FILE_NOT_FOUND;
        case Service::GetCPInfo: return ERROR_INVALID_PARAMETER;
        case Service::IsDBCSLeadByte:
        case Service::IsProcessorFeaturePresent: return 0;
#define QEL_POSIX_SERVICE(Result, Name, Parameters, Arguments, Path, FailureResult, Errno) case Service::Name:
#include "platform/win32_service_list.h"
            return kRows[static_cast<int>(service)].errnoCode;
    }
    return 0;
}

bool IsPosixCall(Service service) {
    return kRows[static_cast<int>(service)].posixCall;
}

std::vector<Failure> WaysOf(Service service) {
    switch (service) {
        case Service::WriteFile:
        case Service::ReadFile:
        case Service::WideCharToMultiByte: return {Failure::kFail, Failure::kShort};
        case Service::send:
        case Service::recv: return {Failure::kFail, Failure::kShort, Failure::kInterrupted};
        case Service::poll: return {Failure::kFail, Failure::kInterrupted};
        case Service::clock_gettime: return {};
        default: return {Failure::kFail};
    }
}

const char* WhatItDoes(Service service, Failure how) {
    switch (how) {
        case Failure::kFail: return "fails";
        case Failure::kShort:
            return service == Service::WideCharToMultiByte ? "uses the default character"
                                                           : "falls one byte short";
        case Failure::kInterrupted: return "is interrupted by a signal";
    }
    return "?";
}

const char* NameOf(Service service) {
    static const char* const kNames[kServiceCount] = {
#define QEL_WIN32_SERVICE(Result, Name, Parameters, Arguments, Path, FailureResult) #Name,
#define QEL_POSIX_SERVICE(Result, Name, Parameters, Arguments, Path, FailureResult, Errno) #Name,
#include "platform/win32_service_list.h"
    };
    return kNames[static_cast<int>(service)];
}

void Reset() {
    Locked([](State& s) {
        s.faults.clear();
        s.log.clear();
        s.calls.fill(0);
        s.leadBytes.reset();
        s.leadBytePairs.reset();
        s.shortForm.reset();
        s.tempFileMade = nullptr;
        s.taken.clear();
        s.lateSignals.clear();
    });
}

void Fail(const Fault& fault) {
    Locked([&](State& s) { s.faults.push_back(fault); });
}

std::vector<Call> Log() {
    return Locked([](State& s) { return s.log; });
}

int Calls(Service service) {
    return Locked([=](State& s) { return s.calls[static_cast<int>(service)]; });
}

int TotalCalls() {
    return static_cast<int>(Log().size());
}

int FailedCalls() {
    const std::vector<Call> log = Log();
    return static_cast<int>(
        std::count_if(log.begin(), log.end(), [](const Call& call) { return call.failed; }));
}

std::vector<std::string> SignalsAfterTheEnd() {
    return Locked([](State& s) { return s.lateSignals; });
}

std::string FileName(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1);
}

std::vector<std::string> KeptByFailedDeletions() {
    std::vector<std::string> kept;
    for (const Call& call : Log()) {
        if (call.failed &&
            (call.service == Service::DeleteFileA || call.service == Service::RemoveDirectoryA))
            kept.push_back(FileName(call.path));
    }
    return kept;
}

void SetLeadBytes(const std::array<bool, 256>& leadBytes) {
    Locked([&](State& s) { s.leadBytes = leadBytes; });
}

void ReportLeadBytePairs(const std::vector<unsigned char>& leadBytePairs) {
    Locked([&](State& s) { s.leadBytePairs = leadBytePairs; });
}

void SetShortForm(const std::string& longForm, const std::string& shortForm) {
    Locked([&](State& s) { s.shortForm = std::make_pair(longForm, shortForm); });
}

void AdvanceClock(uint32_t milliseconds) {
    Locked([&](State& s) { s.clockAdvance += milliseconds; });
}

void OnTempFileMade(std::function<void(const std::string& path)> made) {
    Locked([&](State& s) { s.tempFileMade = std::move(made); });
}

namespace {

// What a call answers. By default the service's failure result when it is to fail, else the
// service's own answer; the services below fail in their own way (see Failure) or answer from the
// lead-byte table.
template <Service S>
struct Of {};

template <Service S, typename Result, typename... Arguments>
Result Serve(Of<S>, std::optional<Failure> failure, Result failureResult, Result (*real)(Arguments...),
             Arguments... arguments) {
    return failure ? failureResult : real(arguments...);
}

int Serve(Of<Service::WideCharToMultiByte>, std::optional<Failure> failure, int failureResult,
          decltype(&__real_WideCharToMultiByte) real, UINT codePage, DWORD flags, LPCWSTR wide,
          int wideLength, LPSTR multi, int multiSize, LPCSTR defaultChar, LPBOOL usedDefault) {
    if (failure == Failure::kFail) return failureResult;
    const int size = real(codePage, flags, wide, wideLength, multi, multiSize, defaultChar, usedDefault);
    if (failure == Failure::kShort && size > 0 && usedDefault != nullptr) *usedDefault = TRUE;
    return size;
}

// The short form set for the path asked about, in GetShortPathNameW's way: its length, or the size
// it needs with its zero when `size` is too small. `longPath` and `shortPath` may be one buffer.
DWORD Serve(Of<Service::GetShortPathNameW>, std::optional<Failure> failure, DWORD failureResult,
            decltype(&__real_GetShortPathNameW) real, LPCWSTR longPath, LPWSTR shortPath, DWORD size) {
    if (failure) return failureResult;
    const auto shortForm = Locked([](State& s) { return s.shortForm; });
    std::string asked;
    for (size_t i = 0; longPath != nullptr && longPath[i] != 0; ++i) asked += static_cast<char>(longPath[i]);
    if (!shortForm || longPath == nullptr || asked != shortForm->first)
        return real(longPath, shortPath, size);
    const std::string& answer = shortForm->second;
    if (answer.size() + 1 > size || shortPath == nullptr) return static_cast<DWORD>(answer.size() + 1);
    for (size_t i = 0; i <= answer.size(); ++i) shortPath[i] = static_cast<unsigned char>(answer.c_str()[i]);
    return static_cast<DWORD>(answer.size());
}

UINT Serve(Of<Service::GetTempFileNameA>, std::optional<Failure> failure, UINT failureResult,
           decltype(&__real_GetTempFileNameA) real, LPCSTR directory, LPCSTR prefix, UINT unique,
           LPSTR path) {
    if (failure) return failureResult;
    const UINT number = real(directory, prefix, unique, path);
    const auto made = Locked([](State& s) { return s.tempFileMade; });
    if (number != 0 && unique == 0 && made) made(path);
    return number;
}

// A file transfer: kShort moves all but the last byte and reports success.
template <typename Buffer>
BOOL Transfer(std::optional<Failure> failure, BOOL (*real)(HANDLE, Buffer, DWORD, LPDWORD, LPOVERLAPPED),
              HANDLE file, Buffer buffer, DWORD count, LPDWORD moved, LPOVERLAPPED overlapped) {
    if (!failure) return real(file, buffer, count, moved, overlapped);
    if (*failure == Failure::kShort && count > 0) return real(file, buffer, count - 1, moved, overlapped);
    if (moved != nullptr) *moved = 0;
    return FALSE;
}

BOOL Serve(Of<Service::WriteFile>, std::optional<Failure> failure, BOOL, decltype(&__real_WriteFile) real,
           HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped) {
    return Transfer(failure, real, file, buffer, count, written, overlapped);
}

BOOL Serve(Of<Service::ReadFile>, std::optional<Failure> failure, BOOL, decltype(&__real_ReadFile) real,
           HANDLE file, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped) {
    return Transfer(failure, real, file, buffer, count, read, overlapped);
}

BOOL Serve(Of<Service::CloseHandle>, std::optional<Failure> failure, BOOL failureResult,
           decltype(&__real_CloseHandle) real, HANDLE handle) {
    const BOOL closed = real(handle);
    return failure ? failureResult : closed;
}

// A search is closed whatever FindClose answers, as a handle is.
BOOL Serve(Of<Service::FindClose>, std::optional<Failure> failure, BOOL failureResult,
           decltype(&__real_FindClose) real, HANDLE search) {
    const BOOL closed = real(search);
    return failure ? failureResult : closed;
}

BOOL Serve(Of<Service::IsDBCSLeadByte>, std::optional<Failure> failure, BOOL,
           decltype(&__real_IsDBCSLeadByte) real, BYTE byte) {
    const std::optional<std::array<bool, 256>> table = LeadBytesSet();
    const bool lead = table ? (*table)[byte] : real(byte) != FALSE;
    return (lead != failure.has_value()) ? TRUE : FALSE;
}

BOOL Serve(Of<Service::GetCPInfo>, std::optional<Failure> failure, BOOL failureResult,
           decltype(&__real_GetCPInfo) real, UINT codePage, LPCPINFO info) {
    if (failure) return failureResult;
    const std::optional<std::array<bool, 256>> table = LeadBytesSet();
    const std::optional<std::vector<unsigned char>> pairs = Locked([](State& s) { return s.leadBytePairs; });
    if (!table && !pairs) return real(codePage, info);
    if (codePage != CP_ACP || info == nullptr) return FALSE;
    if (!pairs) return posix_layer::DescribeLeadBytes(table->data(), info) ? TRUE : FALSE;
    if (!real(codePage, info)) return FALSE;
    std::fill(std::begin(info->LeadByte), std::end(info->LeadByte), BYTE{0});
    std::copy_n(pairs->begin(), std::min<size_t>(pairs->size(), MAX_LEADBYTES), info->LeadByte);
    return TRUE;
}

// What a C library call answers. By default its failure result when it is to fail, with the errno
// of its fault (EINTR when interrupted), else the call's own answer; the calls below fail in their
// own way (see Failure).
template <typename Result>
Result Failed(const Fault& fault, Result failureResult) {
    if (fault.how == Failure::kInterrupted) {
        errno = EINTR;
    } else if (fault.code != 0) {
        errno = static_cast<int>(fault.code);
    }
    return failureResult;
}

template <Service S, typename Result, typename... Parameters>
Result Answer(Of<S>, const std::optional<Fault>& fault, Result failureResult, Result (*real)(Parameters...),
              Parameters... arguments) {
    return fault ? Failed(*fault, failureResult) : real(arguments...);
}

// fcntl, whose declaration is variadic: the add-in passes it one int.
int Answer(Of<Service::fcntl>, const std::optional<Fault>& fault, int failureResult,
           int (*real)(int, int, ...), int fd, int command, int argument) {
    return fault ? Failed(*fault, failureResult) : real(fd, command, argument);
}

// Linux releases a descriptor whatever close answers; a SIGKILL to the add-in's own process group
// fails only when nothing of it is left to end. Either does its work, then reports the failure.
int Answer(Of<Service::close>, const std::optional<Fault>& fault, int failureResult, int (*real)(int),
           int fd) {
    const int closed = real(fd);
    return fault ? Failed(*fault, failureResult) : closed;
}

int Answer(Of<Service::kill>, const std::optional<Fault>& fault, int failureResult, int (*real)(pid_t, int),
           pid_t process, int number) {
    const pid_t target = process < 0 ? -process : process;
    Locked([&](State& s) {
        if (std::find(s.taken.begin(), s.taken.end(), target) != s.taken.end())
            s.lateSignals.push_back("signal " + std::to_string(number) + " sent to " +
                                    std::to_string(process) + " after the end of process " +
                                    std::to_string(target) + " was taken");
    });
    const int sent = real(process, number);
    return fault ? Failed(*fault, failureResult) : sent;
}

// Another waiter of the host takes the child's end before the add-in: when it has ended, its end is
// taken here, and the call answers ECHILD, as the system then does; else nothing could take it
// yet, and the call answers as the system does.
pid_t Answer(Of<Service::wait4>, const std::optional<Fault>& fault, pid_t failureResult,
             pid_t (*real)(pid_t, int*, int, struct rusage*), pid_t process, int* status, int options,
             struct rusage* usage) {
    if (!fault) {
        const pid_t taken = real(process, status, options, usage);
        if (taken > 0) Locked([&](State& s) { s.taken.push_back(taken); });
        return taken;
    }
    int lost = 0;
    const pid_t taken = real(process, &lost, options, nullptr);
    return taken > 0 ? Failed(*fault, failureResult) : taken;
}

int Answer(Of<Service::waitid>, const std::optional<Fault>& fault, int failureResult,
           int (*real)(idtype_t, id_t, siginfo_t*, int), idtype_t kind, id_t id, siginfo_t* info,
           int options) {
    const int answered = real(kind, id, info, options);
    if (!fault || answered != 0 || info->si_pid == 0) return answered;
    siginfo_t taken = {};
    real(kind, id, &taken, WEXITED | WNOHANG);
    *info = siginfo_t{};
    return Failed(*fault, failureResult);
}

// Isolation's clock, moved forward by AdvanceClock. No fault covers it: it has no way to fail.
int Answer(Of<Service::clock_gettime>, const std::optional<Fault>&, int, int (*real)(clockid_t, timespec*),
           clockid_t clock, timespec* now) {
    const int answered = real(clock, now);
    if (answered != 0 || clock != CLOCK_MONOTONIC) return answered;
    const int64_t advance = Locked([](State& s) { return s.clockAdvance; });
    const int64_t nanoseconds = now->tv_nsec + advance % 1000 * 1000000;
    now->tv_sec += static_cast<time_t>(advance / 1000 + nanoseconds / 1000000000);
    now->tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return answered;
}

// A transfer on a socket: kShort moves all but the last byte and reports success.
template <typename Buffer>
ssize_t Transfer(const std::optional<Fault>& fault, ssize_t failureResult,
                 ssize_t (*real)(int, Buffer, size_t, int), int fd, Buffer bytes, size_t count, int flags) {
    if (!fault) return real(fd, bytes, count, flags);
    if (fault->how == Failure::kShort && count > 1) return real(fd, bytes, count - 1, flags);
    return Failed(*fault, failureResult);
}

ssize_t Answer(Of<Service::send>, const std::optional<Fault>& fault, ssize_t failureResult,
               ssize_t (*real)(int, const void*, size_t, int), int fd, const void* bytes, size_t count,
               int flags) {
    return Transfer(fault, failureResult, real, fd, bytes, count, flags);
}

ssize_t Answer(Of<Service::recv>, const std::optional<Fault>& fault, ssize_t failureResult,
               ssize_t (*real)(int, void*, size_t, int), int fd, void* bytes, size_t count, int flags) {
    return Transfer(fault, failureResult, real, fd, bytes, count, flags);
}

}  // namespace
}  // namespace platform_seam

// The wrappers the seam programs are linked with: each call logged, then answered by Serve (a
// Win32 service) or Answer (a C library call). Each C library call is converted to the type its
// row gives, which holds its declaration to the row.
#define QEL_UNPARENTHESIZED(...) __VA_ARGS__
#define QEL_WIN32_SERVICE(Result, Name, Parameters, Arguments, Path, FailureResult)             \
    extern "C" Result __wrap_##Name Parameters {                                                \
        using platform_seam::Service;                                                           \
        return platform_seam::Serve(                                                            \
            platform_seam::Of<Service::Name>{}, platform_seam::Enter(Service::Name, Path),      \
            static_cast<Result>(FailureResult), &__real_##Name, QEL_UNPARENTHESIZED Arguments); \
    }
#define QEL_POSIX_SERVICE(Result, Name, Parameters, Arguments, Path, FailureResult, Errno)  \
    extern "C" Result __wrap_##Name Parameters {                                            \
        using platform_seam::Service;                                                       \
        Result(*real) Parameters = &::Name;                                                 \
        return platform_seam::Answer(                                                       \
            platform_seam::Of<Service::Name>{}, platform_seam::Logged(Service::Name, Path), \
            static_cast<Result>(FailureResult), real, QEL_UNPARENTHESIZED Arguments);       \
    }
// The argument a variadic call was given after `Last`, read in its wrapper.
#define QEL_VARIADIC_ARGUMENT(Last, Type)      \
    __extension__({                            \
        va_list rest;                          \
        va_start(rest, Last);                  \
        const Type value = va_arg(rest, Type); \
        va_end(rest);                          \
        value;                                 \
    })
#include "platform/win32_service_list.h"
