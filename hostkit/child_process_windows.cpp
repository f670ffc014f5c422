// The child process on Windows: overlapped pipes read without blocking, the child started
// suspended with an explicit list of the handles it inherits, put in a job object that ends every
// process in it when our handle to it closes, and only then let run.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "child_channel.h"
#include "child_process.h"
#include "hardening/handler_stack.h"
#include "system_message.h"
#include "wide_text.h"

namespace hostkit {
namespace {

constexpr DWORD kPipeBuffer = 64 * 1024;
// How long the end of what a child left in its job is waited for once the job is told to end.
constexpr DWORD kJobEndMilliseconds = 5000;

// One argument as the C runtime's command-line parser reads it back.
std::wstring Quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, L'\\');
    return quoted + L"\"";
}

void CloseOnce(HANDLE* handle) {
    if (*handle != nullptr && *handle != INVALID_HANDLE_VALUE) CloseHandle(*handle);
    *handle = nullptr;
}

// The parent's end of one of the child's pipes, read with one overlapped read at a time.
struct Pipe {
    HANDLE handle = nullptr;
    HANDLE event = nullptr;
    OVERLAPPED overlapped = {};
    bool pending = false;
    std::vector<char> buffer;

    bool open() const { return handle != nullptr; }

    ~Pipe() { Close(); }

    void Close() {
        if (pending) {
            CancelIoEx(handle, &overlapped);
            DWORD got = 0;
            GetOverlappedResult(handle, &overlapped, &got, TRUE);
            pending = false;
        }
        CloseOnce(&handle);
        CloseOnce(&event);
    }
};

// A pipe whose read end (ours) is overlapped and whose write end (the child's) is inheritable:
// an anonymous pipe cannot be read without blocking but by polling, a named one can be waited on.
bool MakePipe(Pipe* pipe, HANDLE* childEnd, DWORD* error) {
    static volatile LONG made = 0;
    const std::wstring name = L"\\\\.\\pipe\\hostkit-child-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(InterlockedIncrement(&made)) + L"-" +
                              std::to_wstring(GetTickCount64());
    const DWORD openMode = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
    pipe->handle = CreateNamedPipeW(
        name.c_str(), openMode, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        1, 0, kPipeBuffer, 0, nullptr);
    if (pipe->handle == INVALID_HANDLE_VALUE) {
        pipe->handle = nullptr;
        *error = GetLastError();
        return false;
    }
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    *childEnd = CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inheritable,
                            OPEN_EXISTING, 0, nullptr);
    if (*childEnd == INVALID_HANDLE_VALUE) {
        *childEnd = nullptr;
        *error = GetLastError();
        return false;
    }
    pipe->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (pipe->event == nullptr) {
        *error = GetLastError();
        return false;
    }
    pipe->buffer.resize(kPipeBuffer);
    return true;
}

// Only one start at a time in this process: its inheritable handles exist only within one, so
// that a child this code starts at the same moment on another thread cannot take them even where
// the system would ignore the handle list.
std::mutex starting;

}  // namespace

struct ChildProcess::Platform : channel::Watch {
    Pipe pipes[3];  // the channel, standard output, standard error
    HANDLE process = nullptr;
    HANDLE job = nullptr;
    DWORD id = 0;

    ~Platform() {
        for (Pipe& pipe : pipes) pipe.Close();
        CloseOnce(&job);
        CloseOnce(&process);
    }

    // Takes `count` bytes read from pipe `index`.
    void Deliver(int index, DWORD count) {
        if (count == 0) return;
        Pipe& pipe = pipes[index];
        if (index == 0) {
            std::string garbled;
            if (!inbox.Take(pipe.buffer.data(), count, &events, &end, &garbled)) {
                EndJob();
                WaitForSingleObject(process, INFINITE);
                Close(ChildEnd::Kind::kKilled, garbled);
            }
            return;
        }
        ChildEvent event;
        event.kind = index == 1 ? ChildEvent::Kind::kOutput : ChildEvent::Kind::kErrorOutput;
        event.bytes.assign(pipe.buffer.data(), count);
        events.push_back(std::move(event));
    }

    // Starts a read on pipe `index` if none is under way.
    void Read(int index) {
        Pipe& pipe = pipes[index];
        if (!pipe.open() || pipe.pending) return;
        ResetEvent(pipe.event);
        pipe.overlapped = {};
        pipe.overlapped.hEvent = pipe.event;
        if (ReadFile(pipe.handle, pipe.buffer.data(), kPipeBuffer, nullptr, &pipe.overlapped) ||
            GetLastError() == ERROR_IO_PENDING) {
            pipe.pending = true;  // a read that completed at once signals its event all the same
            return;
        }
        pipe.Close();  // at its end (ERROR_BROKEN_PIPE) or broken
    }

    // Takes the result of pipe `index`'s read, waiting for it or not.
    void Complete(int index, bool wait) {
        Pipe& pipe = pipes[index];
        if (!pipe.pending) return;
        DWORD got = 0;
        if (GetOverlappedResult(pipe.handle, &pipe.overlapped, &got, wait ? TRUE : FALSE)) {
            pipe.pending = false;
            Deliver(index, got);
            return;
        }
        const DWORD error = GetLastError();
        if (error == ERROR_IO_INCOMPLETE) return;
        pipe.pending = false;
        if (error != ERROR_OPERATION_ABORTED) pipe.Close();  // a cancelled read leaves the pipe as it was
    }

    // What the pipes hold now, never waiting for their end: a process the child started may hold
    // them open for as long as it lives.
    void Drain() {
        for (int index = 0; index < 3 && !finished; ++index) {
            Pipe& pipe = pipes[index];
            Complete(index, false);
            if (pipe.pending) {
                CancelIoEx(pipe.handle, &pipe.overlapped);
                Complete(index, true);  // what it read before the cancel, if anything
            }
            for (;;) {
                DWORD available = 0;
                if (finished || !pipe.open() ||
                    !PeekNamedPipe(pipe.handle, nullptr, 0, nullptr, &available, nullptr) || available == 0)
                    break;
                Read(index);
                Complete(index, true);
            }
        }
    }

    // Ends every process left in the job and waits, a while, until none is left.
    void EndJob() {
        if (job == nullptr) return;
        TerminateJobObject(job, 1);
        const ULONGLONG deadline = GetTickCount64() + kJobEndMilliseconds;
        JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting = {};
        while (QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                         sizeof accounting, nullptr) &&
               accounting.ActiveProcesses > 0 && GetTickCount64() < deadline)
            Sleep(5);
    }

    // The child has ended: what it left in the pipes, then every process left in its job.
    void Finish() {
        Drain();
        if (finished) return;
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        EndJob();
        end.code = code;
        Close(ChildEnd::Kind::kExited, "");
    }

    void Close(ChildEnd::Kind kind, const std::string& error) {
        Settle(kind, error);
        for (Pipe& pipe : pipes) pipe.Close();
        CloseOnce(&job);  // ends whatever EndJob could not
    }
};

ChildProcess::ChildProcess() : platform_(new Platform) {}

ChildProcess::~ChildProcess() {
    Kill();
}

bool ChildProcess::Start(const ChildOptions& options, std::string* error) {
    Platform& p = *platform_;
    auto fail = [&](const std::string& why) {
        for (Pipe& pipe : p.pipes) pipe.Close();
        CloseOnce(&p.job);
        return p.NotStarted(why, error);
    };
    if (p.process != nullptr || p.finished) return fail("this child process was started before");

    // The job first: a child is in it before it runs its first instruction.
    p.job = CreateJobObjectW(nullptr, nullptr);
    if (p.job == nullptr)
        return fail("cannot make a job object for a child process: " + SystemMessage(GetLastError()));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    // An unhandled exception ends the process at once rather than holding it in an error dialog.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!SetInformationJobObject(p.job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return fail("cannot set the limits of a child process's job: " + SystemMessage(GetLastError()));

    std::lock_guard<std::mutex> lock(starting);
    // The child's ends: standard input (NUL), the channel, standard output, standard error.
    HANDLE child[4] = {nullptr, nullptr, nullptr, nullptr};
    auto closeChildEnds = [&] {
        for (HANDLE& handle : child) CloseOnce(&handle);
    };
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    child[0] = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                           OPEN_EXISTING, 0, nullptr);
    if (child[0] == INVALID_HANDLE_VALUE) {
        child[0] = nullptr;
        return fail("cannot open NUL for a child process's input: " + SystemMessage(GetLastError()));
    }
    for (int index = 0; index < 3; ++index) {
        DWORD number = 0;
        if (!MakePipe(&p.pipes[index], &child[index + 1], &number)) {
            closeChildEnds();
            return fail("cannot make a pipe for a child process: " + SystemMessage(number));
        }
    }

    const std::wstring program = Widen(options.program);
    std::wstring line = Quoted(program) + L" " + Widen(channel::kChildMark) + L" " +
                        std::to_wstring(reinterpret_cast<uintptr_t>(child[1]));
    for (const std::string& argument : options.arguments) line += L" " + Quoted(Widen(argument));

    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> storage(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size) ||
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, child, sizeof child,
                                   nullptr, nullptr)) {
        const DWORD number = GetLastError();
        closeChildEnds();
        return fail("cannot list the handles a child process inherits: " + SystemMessage(number));
    }
    STARTUPINFOEXW startup = {};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child[0];
    startup.StartupInfo.hStdOutput = child[2];
    startup.StartupInfo.hStdError = child[3];
    startup.lpAttributeList = attributes;
    // A console program without a console window: its output is our pipes, and it never reaches
    // (or gets the Ctrl+C of) the console of the one who started us.
    const DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT;
    PROCESS_INFORMATION started = {};
    DWORD startError = 0;
    for (p.tries = 1;; ++p.tries) {
        if (CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                           &startup.StartupInfo, &started))
            break;
        startError = GetLastError();
        // Wine answers so now and then under load; the same start goes through a moment later.
        if (startError != ERROR_INTERNAL_ERROR || p.tries >= options.startTries) break;
        Sleep(50 * static_cast<DWORD>(p.tries));
    }
    DeleteProcThreadAttributeList(attributes);
    closeChildEnds();
    if (started.hProcess == nullptr) {
        std::string why =
            "cannot start " + options.program + ": " + SystemMessage(startError, options.program);
        if (p.tries > 1) why += " (tried " + std::to_string(p.tries) + " times)";
        return fail(why);
    }
    if (!AssignProcessToJobObject(p.job, started.hProcess)) {
        const DWORD number = GetLastError();
        TerminateProcess(started.hProcess, 1);
        WaitForSingleObject(started.hProcess, INFINITE);
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
        return fail("cannot put a child process in a job object of its own, which ends it with us: " +
                    SystemMessage(number));
    }
    p.process = started.hProcess;
    p.id = started.dwProcessId;
    ResumeThread(started.hThread);
    CloseHandle(started.hThread);
    p.end.kind = ChildEnd::Kind::kRunning;
    return true;
}

ChildEvent ChildProcess::Next(double milliseconds) {
    Platform& p = *platform_;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(milliseconds > 0 ? milliseconds : 0);
    bool looked = false;  // one look at the pipes even for a limit of 0
    for (;;) {
        ChildEvent event;
        if (p.Take(&event)) return event;
        if (p.process == nullptr) {  // Start was not called: there is nothing to wait for
            p.NotStarted("it was never started", nullptr);
            continue;
        }
        const ULONGLONG now = GetTickCount64();
        if (looked && milliseconds >= 0 && now >= deadline) return ChildEvent();
        HANDLE waited[4];
        int indexes[4];
        DWORD count = 0;
        for (int index = 0; index < 3; ++index) {
            p.Read(index);
            if (!p.pipes[index].pending) continue;
            waited[count] = p.pipes[index].event;
            indexes[count++] = index;
        }
        // The pipes before the process: what a child said before it ended is taken first.
        waited[count] = p.process;
        indexes[count++] = -1;
        const DWORD limit = milliseconds < 0  ? INFINITE
                            : now >= deadline ? 0
                                              : static_cast<DWORD>(deadline - now);
        const DWORD signalled = WaitForMultipleObjects(count, waited, FALSE, limit);
        looked = true;
        if (signalled == WAIT_FAILED) Sleep(1);            // not seen; never a busy loop if it comes
        if (signalled >= WAIT_OBJECT_0 + count) continue;  // the limit: the loop answers kWaited
        const int index = indexes[signalled - WAIT_OBJECT_0];
        if (index >= 0)
            p.Complete(index, false);
        else
            p.Finish();
    }
}

void ChildProcess::Kill() {
    Platform& p = *platform_;
    if (p.finished || p.process == nullptr) return;
    if (WaitForSingleObject(p.process, 0) == WAIT_OBJECT_0) {
        p.Finish();
        return;
    }
    p.EndJob();
    TerminateProcess(p.process, 1);  // in case the job could not end it
    WaitForSingleObject(p.process, INFINITE);
    p.Drain();
    if (!p.finished) p.Close(ChildEnd::Kind::kKilled, "");
}

const ChildEnd& ChildProcess::end() const {
    return platform_->end;
}

int ChildProcess::id() const {
    return static_cast<int>(platform_->id);
}

int ChildProcess::startTries() const {
    return platform_->tries;
}

// The child's side.
namespace channel {
namespace {

HANDLE channelHandle = nullptr;

// Stack kept for the last-chance handler when a thread's stack overflows.
constexpr ULONG kStackKeptForHandler = 64 * 1024;

// The last chance: what the exception was and where, on the channel; then the process ends with
// the exception's code, before Windows' error reporting or Wine's debugger can hold it.
LONG WINAPI LastChance(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    const uint32_t code = record->ExceptionCode;
    char textBuffer[256];
    FixedText text(textBuffer, sizeof textBuffer);
    AddExceptionText(&text, code);
    if (text.length() == 0) text.Add("an exception (").AddHex(code, 8).Add(")");
    if (code == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2) {
        const ULONG_PTR kind = record->ExceptionInformation[0];
        text.Add(kind == 0   ? " reading"
                 : kind == 8 ? " executing"
                             : " writing")
            .Add(" address ")
            .AddHex(record->ExceptionInformation[1], 1);
    }
    const auto address = reinterpret_cast<uintptr_t>(record->ExceptionAddress);
    HMODULE module = nullptr;
    wchar_t path[1024] = {0};
    char utf8[3 * 1024] = {0};
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(record->ExceptionAddress), &module) &&
        GetModuleFileNameW(module, path, 1024) > 0) {
        WideCharToMultiByte(CP_UTF8, 0, path, -1, utf8, sizeof utf8, nullptr, nullptr);
    }
    char placeBuffer[512];
    FixedText place(placeBuffer, sizeof placeBuffer);
    AddPlace(&place, utf8, reinterpret_cast<uintptr_t>(module), address);
    SendCrashReport(text.text(), utf8, place.text());
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

// abort() ends the process with exit code 3 in Microsoft's C runtime, which reads as a program's
// own exit: it is told, and the process ends with the system's code for it instead.
void OnAbort(int) {
    constexpr uint32_t kFatalAppExit = 0x40000015;
    char textBuffer[128];
    FixedText text(textBuffer, sizeof textBuffer);
    AddExceptionText(&text, kFatalAppExit);
    SendCrashReport(text.text(), "", "");
    TerminateProcess(GetCurrentProcess(), kFatalAppExit);
}

}  // namespace

bool ChannelOpen() {
    return channelHandle != nullptr;
}

bool WriteChannel(const void* bytes, size_t count) {
    const auto* at = static_cast<const char*>(bytes);
    while (count > 0) {
        const DWORD part = count > (1u << 30) ? (1u << 30) : static_cast<DWORD>(count);
        DWORD wrote = 0;
        if (!WriteFile(channelHandle, at, part, &wrote, nullptr) || wrote == 0) return false;
        at += wrote;
        count -= wrote;
    }
    return true;
}

}  // namespace channel

namespace child {

bool Enter(std::vector<std::string>* arguments) {
    uint64_t value = 0;
    if (!channel::TakeChannelArgument(arguments, &value)) return false;
    auto* handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
    DWORD flags = 0;
    if (!GetHandleInformation(handle, &flags)) return false;
    // The channel is this process's alone: a process it starts does not inherit it.
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
    channel::channelHandle = handle;
    // No dialog for a crash or a missing disk: the parent reports them.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(channel::LastChance);
    QelKeepStackForHandler(channel::kStackKeptForHandler);
    std::signal(SIGABRT, channel::OnAbort);
    return true;
}

}  // namespace child

}  // namespace hostkit
