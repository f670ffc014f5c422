// The helper on Windows: a duplex named pipe, the helper's end inheritable and overlapped, the
// helper started suspended in a job that ends it when this process lets go, then let run. The job
// does not end the helper on an unhandled exception: the helper's own last-chance handler must.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "child_process.h"
#include "helper_process.h"
#include "isolation/wire.h"
#include "wide_text.h"

std::string Describe(const Ending& ending) {
    if (ending.kind == Ending::Kind::kRunning) return "still running";
    // Any code that ExceptionText names is told as an exception; any other as an exit code.
    const std::string exception = hostkit::ExceptionText(ending.code);
    if (!exception.empty()) return "ended by " + exception;
    return "exited with code " + std::to_string(ending.code);
}

std::string ProgramFolder() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    const std::wstring program(path, length);
    // Keeps everything through the last backslash or slash, narrowed to UTF-8.
    return hostkit::Narrow(program.substr(0, program.find_last_of(L"\\/") + 1));
}

namespace {

void CloseOnce(HANDLE* handle) {
    // Both null and INVALID_HANDLE_VALUE count as no handle, and nulling it makes a second call do
    // nothing.
    if (*handle != nullptr && *handle != INVALID_HANDLE_VALUE) CloseHandle(*handle);
    *handle = nullptr;
}

// One overlapped transfer, waited for at most `milliseconds`: the bytes moved, 0 when the
// channel closed, -1 when the time ran out.
long Transfer(HANDLE pipe, bool reading, void* buffer, DWORD bytes, DWORD milliseconds) {
    OVERLAPPED overlapped = {};
    // A fresh manual-reset event for each transfer, so no other transfer's signal can end this
    // one.
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const BOOL done = reading ? ReadFile(pipe, buffer, bytes, nullptr, &overlapped)
                              : WriteFile(pipe, buffer, bytes, nullptr, &overlapped);
    long moved = 0;
    if (done || GetLastError() == ERROR_IO_PENDING) {
        // On timeout the I/O is cancelled and moved is set to -1; GetOverlappedResult then waits
        // (TRUE) for the cancelled operation to finish before `overlapped` and the buffer go out
        // of scope.
        if (!done && WaitForSingleObject(overlapped.hEvent, milliseconds) != WAIT_OBJECT_0) {
            CancelIo(pipe);
            moved = -1;
        }
        DWORD count = 0;
        // A count is taken only when the transfer was not timed out, so a late count never
        // overrides -1; a failed result leaves 0, which means closed.
        if (GetOverlappedResult(pipe, &overlapped, &count, TRUE) && moved == 0)
            moved = static_cast<long>(count);
    }
    CloseHandle(overlapped.hEvent);
    return moved;
}

}  // namespace

struct HelperProcess::Platform {
    HANDLE channel = nullptr;
    HANDLE process = nullptr;
    HANDLE job = nullptr;
};

HelperProcess::HelperProcess() : platform_(new Platform) {}

HelperProcess::~HelperProcess() {
    CloseChannel();
    if (platform_->process != nullptr) TerminateProcess(platform_->process, 1);
    CloseOnce(&platform_->process);
    CloseOnce(&platform_->job);
}

bool HelperProcess::Start(const std::vector<std::string>& arguments, std::string* error,
                          const std::string& folder) {
    // The process id plus an interlocked counter gives each start its own pipe name, even across
    // threads; FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail if the name already exists.
    static LONG made = 0;
    const std::wstring name = L"\\\\.\\pipe\\qelaltf-helper-test-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(InterlockedIncrement(&made));
    Platform& p = *platform_;
    p.channel = CreateNamedPipeW(name.c_str(),
                                 PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                 1, 4096, 4096, 0, nullptr);
    if (p.channel == INVALID_HANDLE_VALUE) {
        // Reset to null so CloseChannel and the destructor see no channel.
        p.channel = nullptr;
        *error = "CreateNamedPipeW failed with error " + std::to_string(GetLastError());
        return false;
    }
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    // The helper's end is opened here as inheritable and handed to the child through handle
    // inheritance.
    HANDLE helperEnd = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                   FILE_FLAG_OVERLAPPED, nullptr);
    if (helperEnd == INVALID_HANDLE_VALUE) {
        *error = "CreateFileW on the pipe failed with error " + std::to_string(GetLastError());
        // The server end stays in p.channel, and the destructor closes it.
        return false;
    }
    // Every argument quoted: none of the tests' holds a quotation mark or ends in a backslash.
    const std::wstring program = hostkit::Widen(ProgramFolder()) + wire::kHelperName;
    std::wstring line = L"\"" + program + L"\"";
    for (std::string argument : arguments) {
        const size_t mark = argument.find("{channel}");
        if (mark != std::string::npos)
            argument.replace(mark, 9, std::to_string(reinterpret_cast<uintptr_t>(helperEnd)));
        line += L" \"" + hostkit::Widen(argument) + L"\"";
    }
    p.job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    // With kill-on-close, the helper ends when the last handle to the job closes: in the
    // destructor, or when this process ends.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(p.job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started = {};
    const std::wstring workingFolder = hostkit::Widen(folder);
    // The helper starts suspended so that it is in the job before it runs any code; TRUE lets it
    // inherit its end of the pipe.
    const BOOL created =
        CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                       nullptr, folder.empty() ? nullptr : workingFolder.c_str(), &startup, &started);
    // The error is read before CloseHandle, which may overwrite it.
    const DWORD startError = GetLastError();
    // This process's copy closes in every case, so that only the helper holds it and the pipe
    // reports closed once the helper ends.
    CloseHandle(helperEnd);
    if (!created) {
        *error =
            "CreateProcessW(" + hostkit::Narrow(line) + ") failed with error " + std::to_string(startError);
        return false;
    }
    AssignProcessToJobObject(p.job, started.hProcess);
    // The helper runs only from here, once it is in the job.
    ResumeThread(started.hThread);
    CloseHandle(started.hThread);
    p.process = started.hProcess;
    return true;
}

bool HelperProcess::Send(const void* bytes, size_t count) {
    const auto* at = static_cast<const char*>(bytes);
    while (count > 0) {
        const long wrote =
            Transfer(platform_->channel, false, const_cast<char*>(at), static_cast<DWORD>(count), 10000);
        // A timeout (-1) and a closed channel (0) both end the send as false.
        if (wrote <= 0) return false;
        at += wrote;
        count -= static_cast<size_t>(wrote);
    }
    return true;
}

bool HelperProcess::Receive(void* bytes, size_t count, int milliseconds) {
    auto* at = static_cast<char*>(bytes);
    while (count > 0) {
        // Each chunk gets the full `milliseconds` of its own.
        const long got = Transfer(platform_->channel, true, at, static_cast<DWORD>(count), milliseconds);
        if (got <= 0) return false;
        at += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

void HelperProcess::CloseChannel() {
    CloseOnce(&platform_->channel);
}

Ending HelperProcess::Wait(int milliseconds) {
    // A helper that was never started, or still runs after the wait, gives a default Ending, which
    // is kRunning.
    if (platform_->process == nullptr ||
        WaitForSingleObject(platform_->process, static_cast<DWORD>(milliseconds)) != WAIT_OBJECT_0)
        return Ending();
    DWORD code = 0;
    GetExitCodeProcess(platform_->process, &code);
    // Every end is reported as an exit; for a crash, the exit code is the exception's code.
    return Ending::Exited(code);
}
