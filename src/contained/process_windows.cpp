// Contained processes on Windows: each started suspended, put in a job object of its own, and then
// let run; spoken to over a duplex named pipe whose other end is the one handle it inherits beside
// the standard handles its caller gives it.
#include <string.h>

#include "addin_interface.h"
#include "contained/confinement_windows.h"
#include "contained/number_text.h"
#include "contained/process.h"

namespace contained {
namespace {

// Copies `text` onto the end of `out` (a buffer of `size`), keeping it terminated: false when it
// does not fit.
bool Append(WCHAR* out, size_t size, const WCHAR* text) {
    size_t used = 0;
    while (out[used] != 0) ++used;
    size_t length = 0;
    while (text[length] != 0) ++length;
    if (used + length + 1 > size) return false;
    memcpy(out + used, text, (length + 1) * sizeof(WCHAR));
    return true;
}

bool AppendNumber(WCHAR* out, size_t size, uint64_t value, unsigned base) {
    WCHAR text[kMostDigits + 1];
    NumberText(text, value, base);
    return Append(out, size, text);
}

// The longest command line a process is started with, in characters: the program's path and an
// argument of a path's length (the helper's and its library's), with the few short ones besides.
constexpr size_t kLongestCommandLine = 2 * kLongestPath + 128;

// Appends `argument` as the C runtime reads an argument back from a command line: in quotation
// marks, each backslash that ends up before a quotation mark doubled and each quotation mark
// escaped; kChannelMark in it replaced by `channel` (when given).
bool AppendArgument(WCHAR* out, size_t size, const WCHAR* argument, const WCHAR* channel) {
    size_t used = 0;
    while (out[used] != 0) ++used;
    const size_t markLength = sizeof kChannelMark / sizeof kChannelMark[0] - 1;
    auto put = [&](WCHAR c) {
        if (used + 2 > size) return false;
        out[used++] = c;
        out[used] = 0;
        return true;
    };
    if (!put(L'"')) return false;
    size_t backslashes = 0;
    for (const WCHAR* at = argument; *at != 0;) {
        size_t matched = 0;
        while (channel != nullptr && matched < markLength && at[matched] == kChannelMark[matched]) ++matched;
        if (channel != nullptr && matched == markLength) {
            for (const WCHAR* digit = channel; *digit != 0; ++digit)
                if (!put(*digit)) return false;
            at += markLength;
            backslashes = 0;
            continue;
        }
        if (*at == L'"') {
            for (size_t i = 0; i < backslashes + 1; ++i)
                if (!put(L'\\')) return false;
        }
        backslashes = *at == L'\\' ? backslashes + 1 : 0;
        if (!put(*at++)) return false;
    }
    for (size_t i = 0; i < backslashes; ++i)
        if (!put(L'\\')) return false;
    return put(L'"');
}

// The functions that give a new process exactly the handles it is to inherit, which Windows XP
// lacks: looked up when first needed.
typedef BOOL(WINAPI* InitializeListFunction)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD, PSIZE_T);
typedef BOOL(WINAPI* UpdateListFunction)(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T, PVOID,
                                         PSIZE_T);
typedef VOID(WINAPI* DeleteListFunction)(LPPROC_THREAD_ATTRIBUTE_LIST);

struct HandleListFunctions {
    InitializeListFunction initialize;
    UpdateListFunction update;
    DeleteListFunction remove;
};

bool FindHandleListFunctions(HandleListFunctions* functions) {
    const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (kernel == nullptr) return false;
    functions->initialize = reinterpret_cast<InitializeListFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel, "InitializeProcThreadAttributeList")));
    functions->update = reinterpret_cast<UpdateListFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel, "UpdateProcThreadAttribute")));
    functions->remove = reinterpret_cast<DeleteListFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(kernel, "DeleteProcThreadAttributeList")));
    return functions->initialize != nullptr && functions->update != nullptr && functions->remove != nullptr;
}

// A name for a helper's pipe that no other pipe has: this process's id, a count of the pipes it
// made, and the clock.
LONG pipeCount = 0;

void PipeName(WCHAR* name, size_t size) {
    name[0] = 0;
    Append(name, size, L"\\\\.\\pipe\\QELALTF-convert-");
    AppendNumber(name, size, GetCurrentProcessId(), 16);
    Append(name, size, L"-");
    AppendNumber(name, size, static_cast<uint32_t>(InterlockedIncrement(&pipeCount)), 16);
    Append(name, size, L"-");
    AppendNumber(name, size, GetTickCount(), 16);
}

// Processes are started one at a time in this process: from the making of the end a new process
// inherits until the add-in's copy of it is closed, no other start of the add-in's begins. A process
// started on another thread in that time would inherit what this start holds open for its own
// process: before Windows Vista, which cannot list the handles a process is to inherit, this
// start's end of the channel (so that the channel would not break when its helper ends); and under
// Wine, whose CreateProcess forks while it holds it open, the socket over which the new process
// first speaks to Wine. Should this start then fail, the other process keeps that socket open, and
// CreateProcess waits until that process ends: a pooled helper, up to its idle time of minutes.
int starting = 0;

class OneStartAtATime {
public:
    OneStartAtATime() {
        while (__atomic_exchange_n(&starting, 1, __ATOMIC_ACQUIRE) != 0) Sleep(1);
    }
    ~OneStartAtATime() { Release(); }
    OneStartAtATime(const OneStartAtATime&) = delete;
    OneStartAtATime& operator=(const OneStartAtATime&) = delete;
    void Release() {
        if (!held_) return;
        held_ = false;
        __atomic_store_n(&starting, 0, __ATOMIC_RELEASE);
    }

private:
    bool held_ = true;
};

// Makes the pipe: the add-in's end into `helper->channel`, the helper's (inheritable, for
// overlapped I/O as the helper uses it) into `*theirs`. 0, or the system's code.
DWORD MakePipe(Process* helper, HANDLE* theirs) {
    WCHAR name[96];
    PipeName(name, sizeof name / sizeof name[0]);
    // One instance, made first by us: a process that got in before us makes this fail, never
    // takes the helper's place. Remote clients are refused where the system knows the flag.
    const DWORD mode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT;
    const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
    helper->channel =
        CreateNamedPipeW(name, openMode, mode | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, nullptr);
    if (helper->channel == INVALID_HANDLE_VALUE && GetLastError() == ERROR_INVALID_PARAMETER)
        helper->channel = CreateNamedPipeW(name, openMode, mode, 1, 4096, 4096, 0, nullptr);
    if (helper->channel == INVALID_HANDLE_VALUE) {
        helper->channel = nullptr;
        return GetLastError();
    }
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    *theirs = CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
    if (*theirs == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        CloseHandle(helper->channel);
        helper->channel = nullptr;
        *theirs = nullptr;
        return error;
    }
    return ERROR_SUCCESS;
}

void CloseOnce(HANDLE* handle) {
    if (*handle != nullptr && *handle != INVALID_HANDLE_VALUE) CloseHandle(*handle);
    *handle = nullptr;
}

// An overlapped transfer's OVERLAPPED and the bytes it reads. A transfer that did not end when its
// call gave up (the deadline passed, the helper ended) is ended by closing the channel and ending
// the helper, but the system may still write its status, and what it read, a moment later: so
// they are kept here, in the add-in's own memory, never on a stack or in a host's block, and taken
// again only once the system says the transfer has ended.
struct PendingTransfer {
    OVERLAPPED overlapped;
    unsigned char bytes[32];  // a read's, at most this many at a time
    LONG state;
};
enum : LONG { kFree = 0, kBusy = 1, kAbandoned = 2 };
// One for each transfer in flight; a call waits for one transfer at a time, so this is how many
// helpers may be spoken to at once.
constexpr int kTransfers = 256;
PendingTransfer transfers[kTransfers];

PendingTransfer* TakeTransfer() {
    for (PendingTransfer& transfer : transfers) {
        if (InterlockedCompareExchange(&transfer.state, kBusy, kFree) == kFree) return &transfer;
        if (transfer.state == kAbandoned && HasOverlappedIoCompleted(&transfer.overlapped) &&
            InterlockedCompareExchange(&transfer.state, kBusy, kAbandoned) == kAbandoned)
            return &transfer;
    }
    return nullptr;
}

// Gives a transfer back: free again when it has ended, else kept until it has.
void GiveBack(PendingTransfer* transfer) {
    const LONG state = HasOverlappedIoCompleted(&transfer->overlapped) ? kFree : kAbandoned;
    InterlockedExchange(&transfer->state, state);
}

// A transfer that the system failed with `error`: the end of the helper's side (a pipe broken or
// closed by the helper's end), or a failure of the add-in's own call, kept for what is told.
Transfer Broken(Process* helper, DWORD error) {
    if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED ||
        error == ERROR_OPERATION_ABORTED)
        return Transfer::kEnded;
    helper->failure = error;
    return Transfer::kFailed;
}

// Moves `count` bytes on the helper's channel before the deadline, one overlapped transfer at a
// time (`operation` starts one of at most the count it is given). A transfer that has not ended
// when the deadline passes or the helper ends is left to End, as the helper's pending one.
template <typename Operation>
Transfer Move(Process* helper, size_t count, const Deadline& deadline, bool reading, unsigned char* to,
              Operation operation) {
    PendingTransfer* transfer = TakeTransfer();
    if (transfer == nullptr) {
        helper->failure = ERROR_BUSY;
        return Transfer::kFailed;
    }
    HANDLE waits[2] = {helper->event, helper->process};
    size_t done = 0;
    while (done < count) {
        memset(&transfer->overlapped, 0, sizeof transfer->overlapped);
        transfer->overlapped.hEvent = helper->event;
        ResetEvent(helper->event);
        const size_t most =
            reading && count - done > sizeof transfer->bytes ? sizeof transfer->bytes : count - done;
        if (!operation(transfer, done, static_cast<DWORD>(most)) && GetLastError() != ERROR_IO_PENDING) {
            const DWORD error = GetLastError();
            GiveBack(transfer);
            return Broken(helper, error);
        }
        // The event may have been signalled late by an earlier transfer: the transfer's own status
        // decides whether it has ended.
        while (!HasOverlappedIoCompleted(&transfer->overlapped)) {
            const DWORD left = Remaining(deadline);
            const DWORD waited = left == 0 ? WAIT_TIMEOUT : WaitForMultipleObjects(2, waits, FALSE, left);
            if (waited == WAIT_OBJECT_0) {
                ResetEvent(helper->event);
                continue;
            }
            if (HasOverlappedIoCompleted(&transfer->overlapped)) break;
            helper->pending = transfer;
            if (waited == WAIT_FAILED) {
                helper->failure = GetLastError();
                return Transfer::kFailed;
            }
            return waited == WAIT_TIMEOUT ? Transfer::kTimedOut : Transfer::kEnded;
        }
        DWORD moved = 0;
        if (!GetOverlappedResult(helper->channel, &transfer->overlapped, &moved, FALSE)) {
            const DWORD error = GetLastError();
            GiveBack(transfer);
            return Broken(helper, error);
        }
        if (moved == 0) {
            GiveBack(transfer);
            return Transfer::kEnded;
        }
        if (reading) memcpy(to + done, transfer->bytes, moved);
        done += moved;
    }
    GiveBack(transfer);
    return Transfer::kDone;
}

// Waits for the process to end, for at most `milliseconds`: whether it has.
bool EndsWithin(HANDLE process, DWORD milliseconds) {
    return WaitForSingleObject(process, milliseconds) == WAIT_OBJECT_0;
}

// A job for one process: every process in it ends when the add-in ends the job, or closes its last
// handle (so also when the host ends abruptly); an exception nobody handles ends a process at once,
// never in an error dialog, unless the program is to handle its own. A confined program's job also
// allows no second process, caps its memory and has the UI restrictions; where its memory is capped,
// the job tells a completion port when the system refuses it memory past the cap. 0, or the
// system's code.
DWORD MakeJob(const Program& program, Process* helper) {
    helper->job = CreateJobObjectW(nullptr, nullptr);
    if (helper->job == nullptr) return GetLastError();
    DWORD flags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!program.handlesOwnCrashes) flags |= JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    DWORD error = ERROR_SUCCESS;
    if (program.confined) {
        error = ConfineJob(helper->job, flags, program.memoryMiB);
        if (error == ERROR_SUCCESS && program.memoryMiB != 0) {
            helper->port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
            JOBOBJECT_ASSOCIATE_COMPLETION_PORT told = {helper->job, helper->port};
            if (helper->port == nullptr ||
                !SetInformationJobObject(helper->job, JobObjectAssociateCompletionPortInformation, &told,
                                         sizeof told))
                error = GetLastError();
        }
    } else {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
        memset(&limits, 0, sizeof limits);
        limits.BasicLimitInformation.LimitFlags = flags;
        if (!SetInformationJobObject(helper->job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
            error = GetLastError();
    }
    if (error != ERROR_SUCCESS) {
        CloseOnce(&helper->port);
        CloseOnce(&helper->job);
    }
    return error;
}

// Reads the job's messages that have come: whether the system refused the helper memory past its
// cap.
void ReadJobMessages(Process* helper) {
    if (helper->port == nullptr) return;
    DWORD message = 0;
    ULONG_PTR key = 0;
    LPOVERLAPPED detail = nullptr;
    while (GetQueuedCompletionStatus(helper->port, &message, &key, &detail, 0)) {
        if (message == JOB_OBJECT_MSG_PROCESS_MEMORY_LIMIT || message == JOB_OBJECT_MSG_JOB_MEMORY_LIMIT)
            helper->overMemory = true;
    }
}

// What a confined start needs beside the pipe, made while the start holds the one-start lock, which
// keeps these buffers its own: the helper's token and its environment block.
unsigned char tokenScratch[kTokenScratchBytes];
WCHAR environment[kEnvironmentCharacters];

DWORD Confine(const Program& program, HANDLE* token) {
    *token = nullptr;
    // A process that may write nowhere gets an identity of its own that no folder grants.
    HelperIdentity own;
    const HelperIdentity* identity = program.identity;
    if (identity == nullptr) {
        const DWORD made = MakeHelperIdentity(&own);
        if (made != ERROR_SUCCESS) return made;
        identity = &own;
    }
    const DWORD error = HelperEnvironment(program.workspace, environment, kEnvironmentCharacters);
    if (error != ERROR_SUCCESS) return error;
    return MakeHelperToken(*identity, tokenScratch, sizeof tokenScratch, token);
}

}  // namespace

DWORD StartProcess(const Program& program, Process* helper, DWORD* detail) {
    memset(helper, 0, sizeof *helper);
    *detail = MakeJob(program, helper);
    if (*detail != ERROR_SUCCESS) return ADDIN_ERROR_HELPER_REFUSED;
    helper->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (helper->event == nullptr) {
        *detail = GetLastError();
        CloseOnce(&helper->port);
        CloseOnce(&helper->job);
        return ADDIN_ERROR_HELPER_REFUSED;
    }
    OneStartAtATime oneStart;
    HANDLE token = nullptr;
    if (program.confined) *detail = Confine(program, &token);
    HANDLE theirs = nullptr;
    if (*detail == ERROR_SUCCESS) *detail = MakePipe(helper, &theirs);
    if (*detail != ERROR_SUCCESS) {
        CloseOnce(&token);
        CloseOnce(&helper->event);
        CloseOnce(&helper->port);
        CloseOnce(&helper->job);
        return ADDIN_ERROR_HELPER_REFUSED;
    }

    // "PROGRAM" "ARGUMENT" ..., the channel's mark in an argument replaced by its handle's value.
    WCHAR channel[24] = {};
    AppendNumber(channel, sizeof channel / sizeof channel[0], reinterpret_cast<uintptr_t>(theirs), 10);
    WCHAR line[kLongestCommandLine];
    line[0] = 0;
    const size_t size = sizeof line / sizeof line[0];
    bool fits = AppendArgument(line, size, program.path, nullptr);
    for (int i = 0; fits && i < program.argumentCount; ++i) {
        fits = Append(line, size, L" ") && AppendArgument(line, size, program.arguments[i], channel);
    }
    if (!fits) {
        CloseHandle(theirs);
        CloseOnce(&token);
        CloseOnce(&helper->channel);
        CloseOnce(&helper->event);
        CloseOnce(&helper->port);
        CloseOnce(&helper->job);
        *detail = ERROR_FILENAME_EXCED_RANGE;
        return ADDIN_ERROR_HELPER_REFUSED;
    }

    // The helper inherits its end of the pipe and nothing else, where the system can say so.
    STARTUPINFOEXW startup;
    memset(&startup, 0, sizeof startup);
    startup.StartupInfo.cb = sizeof startup.StartupInfo;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;  // none unless given: what it prints goes nowhere
    startup.StartupInfo.hStdOutput = program.standardOutput;
    startup.StartupInfo.hStdError = program.standardError;
    HANDLE inherited[3] = {theirs};
    DWORD inheritedCount = 1;
    if (program.standardOutput != nullptr) inherited[inheritedCount++] = program.standardOutput;
    if (program.standardError != nullptr && program.standardError != program.standardOutput)
        inherited[inheritedCount++] = program.standardError;
    alignas(16) unsigned char listStorage[256];
    HandleListFunctions functions;
    DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    bool listed = false;
    if (FindHandleListFunctions(&functions)) {
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listStorage);
        SIZE_T listSize = sizeof listStorage;
        if (functions.initialize(list, 1, 0, &listSize)) {
            if (functions.update(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 inheritedCount * sizeof(HANDLE), nullptr, nullptr)) {
                startup.StartupInfo.cb = sizeof startup;
                startup.lpAttributeList = list;
                flags |= EXTENDED_STARTUPINFO_PRESENT;
                listed = true;
            } else {
                functions.remove(list);
            }
        }
    }
    PROCESS_INFORMATION started;
    memset(&started, 0, sizeof started);
    DWORD error = ERROR_SUCCESS;
    for (int tries = 1;; ++tries) {
        // A confined helper runs with its token and the environment of the add-in's making.
        const BOOL made =
            token != nullptr
                ? CreateProcessAsUserW(token, program.path, line, nullptr, nullptr, TRUE, flags, environment,
                                       program.folder, &startup.StartupInfo, &started)
                : CreateProcessW(program.path, line, nullptr, nullptr, TRUE, flags, nullptr, program.folder,
                                 &startup.StartupInfo, &started);
        if (made) {
            error = ERROR_SUCCESS;
            break;
        }
        error = GetLastError();
        if (!PauseBeforeAnotherStart(error, tries)) break;
    }
    if (listed) functions.remove(startup.lpAttributeList);
    CloseHandle(theirs);
    CloseOnce(&token);
    oneStart.Release();
    if (error != ERROR_SUCCESS) {
        CloseOnce(&helper->channel);
        CloseOnce(&helper->event);
        CloseOnce(&helper->port);
        CloseOnce(&helper->job);
        *detail = error;
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return ADDIN_ERROR_HELPER_MISSING;
        // A program of a width the system cannot run.
        if (error == ERROR_BAD_EXE_FORMAT || error == ERROR_EXE_MACHINE_TYPE_MISMATCH)
            return ADDIN_ERROR_HELPER_MISMATCHED;
        return ADDIN_ERROR_HELPER_REFUSED;
    }
    // Before Windows 8 a process in a job cannot be put in another: a host in a job is refused.
    if (!AssignProcessToJobObject(helper->job, started.hProcess)) {
        *detail = GetLastError();
        // Suspended, it has run no code: it ends as soon as it is ended.
        TerminateProcess(started.hProcess, ERROR_ACCESS_DENIED);
        EndsWithin(started.hProcess, kGraceMilliseconds);
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
        CloseOnce(&helper->channel);
        CloseOnce(&helper->event);
        CloseOnce(&helper->port);
        CloseOnce(&helper->job);
        return ADDIN_ERROR_HELPER_REFUSED;
    }
    ResumeThread(started.hThread);
    CloseHandle(started.hThread);
    helper->process = started.hProcess;
    helper->id = started.dwProcessId;
    return ERROR_SUCCESS;
}

Transfer Send(Process* helper, const void* bytes, size_t count, const Deadline& deadline) {
    // What a write reads from `bytes` after an abandoned transfer goes to a helper being ended.
    const auto* from = static_cast<const unsigned char*>(bytes);
    return Move(
        helper, count, deadline, false, nullptr, [&](PendingTransfer* transfer, size_t done, DWORD most) {
            return WriteFile(helper->channel, from + done, most, nullptr, &transfer->overlapped) != FALSE;
        });
}

Transfer Receive(Process* helper, void* bytes, size_t count, const Deadline& deadline) {
    return Move(helper, count, deadline, true, static_cast<unsigned char*>(bytes),
                [&](PendingTransfer* transfer, size_t, DWORD most) {
                    return ReadFile(helper->channel, transfer->bytes, most, nullptr, &transfer->overlapped) !=
                           FALSE;
                });
}

bool Running(const Process& helper) {
    return WaitForSingleObject(helper.process, 0) == WAIT_TIMEOUT;
}

bool Unasked(const Process& helper) {
    DWORD available = 0;
    return PeekNamedPipe(helper.channel, nullptr, 0, nullptr, &available, nullptr) && available != 0;
}

bool ChannelClosed(const Process& process) {
    DWORD available = 0;
    if (PeekNamedPipe(process.channel, nullptr, 0, nullptr, &available, nullptr)) return false;
    const DWORD error = GetLastError();
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED;
}

bool EndsWithin(Process* process, DWORD milliseconds, Ending* ending) {
    if (!EndsWithin(process->process, milliseconds)) return false;
    DWORD code = 0;
    GetExitCodeProcess(process->process, &code);
    ReadJobMessages(process);
    *ending = {(code & 0x80000000u) != 0, false, code, process->overMemory};
    return true;
}

void CloseChannel(Process* process) {
    CloseOnce(&process->channel);
}

Ending End(Process* helper, DWORD ownMilliseconds) {
    const DWORD started = GetTickCount();
    // The channel first: a helper that waits for a request ends on its own at that, and a transfer
    // still pending on it ends.
    CloseOnce(&helper->channel);
    Ending ending = {false, false, 0};
    if (ownMilliseconds > kGraceMilliseconds) ownMilliseconds = kGraceMilliseconds;
    const bool endedItself = EndsWithin(helper->process, ownMilliseconds);
    // Whatever it started ends with it; and so does the helper, if it has not ended by itself.
    TerminateJobObject(helper->job, ERROR_PROCESS_ABORTED);
    if (!endedItself) {
        ending.endedByUs = true;
        const DWORD spent = GetTickCount() - started;
        EndsWithin(helper->process, spent < kGraceMilliseconds ? kGraceMilliseconds - spent : 0);
    }
    DWORD code = 0;
    if (endedItself && GetExitCodeProcess(helper->process, &code)) {
        // An exception's code has its top bit set (0xC0000005, 0x80000003, ...); an exit code of
        // a program does not, but for one that says so itself.
        ending.crashed = (code & 0x80000000u) != 0;
        ending.code = code;
    }
    if (helper->pending != nullptr) GiveBack(static_cast<PendingTransfer*>(helper->pending));
    helper->pending = nullptr;
    ReadJobMessages(helper);
    ending.overMemory = helper->overMemory;
    // A helper that has not ended even so ends when its job's last handle closes.
    CloseOnce(&helper->port);
    CloseOnce(&helper->job);
    CloseOnce(&helper->process);
    CloseOnce(&helper->event);
    return ending;
}

DWORD Now() {
    return GetTickCount();
}

}  // namespace contained
