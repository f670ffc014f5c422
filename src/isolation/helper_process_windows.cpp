// Helper processes on Windows: each started suspended, put in its instance's job object, and then
// let run; spoken to over a duplex named pipe whose other end is the one handle it inherits.
#include <string.h>

#include "addin_interface.h"
#include "isolation/helper_process.h"
#include "isolation/wire.h"

namespace isolation {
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

bool AppendNumber(WCHAR* out, size_t size, uint64_t value, int base) {
    WCHAR digits[24];
    int count = 0;
    do {
        digits[count++] = L"0123456789ABCDEF"[value % static_cast<unsigned>(base)];
        value /= static_cast<unsigned>(base);
    } while (value != 0);
    WCHAR text[24];
    for (int i = 0; i < count; ++i) text[i] = digits[count - 1 - i];
    text[count] = 0;
    return Append(out, size, text);
}

bool AppendAscii(WCHAR* out, size_t size, const char* text) {
    WCHAR wide[32];
    size_t i = 0;
    for (; text[i] != '\0' && i + 1 < 32; ++i) wide[i] = static_cast<WCHAR>(text[i]);
    wide[i] = 0;
    return Append(out, size, wide);
}

// The full path of `module` into `path`: false when it is longer than the buffer.
bool ModulePath(HMODULE module, WCHAR* path, DWORD* error) {
    const DWORD length = GetModuleFileNameW(module, path, static_cast<DWORD>(kLongestPath));
    if (length == 0 || length >= kLongestPath) {
        *error = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
        return false;
    }
    return true;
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

// Makes the pipe: the add-in's end into `helper->channel`, the helper's (inheritable, for
// overlapped I/O as the helper uses it) into `*theirs`. 0, or the system's code.
DWORD MakePipe(Helper* helper, HANDLE* theirs) {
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

// How long a cancelled transfer is given to end before the helper is ended to end it, and then
// before the add-in's end of the channel is closed to end it.
constexpr DWORD kCancelMilliseconds = 2000;
// How long a helper that was ended is waited for.
constexpr DWORD kEndMilliseconds = 10000;

// Waits until the overlapped transfer has ended, by its own status (the event may have been
// signalled late by an earlier transfer), for at most `milliseconds` (INFINITE: for as long as it
// takes): whether it has.
bool Ended(Helper* helper, const OVERLAPPED* overlapped, DWORD milliseconds) {
    const DWORD started = GetTickCount();
    while (!HasOverlappedIoCompleted(overlapped)) {
        const DWORD spent = GetTickCount() - started;
        if (milliseconds != INFINITE && spent >= milliseconds) return false;
        ResetEvent(helper->event);
        if (HasOverlappedIoCompleted(overlapped)) break;
        WaitForSingleObject(helper->event, milliseconds == INFINITE ? INFINITE : milliseconds - spent);
    }
    return true;
}

// Waits for the overlapped transfer on the helper's channel to complete, for at most
// `milliseconds`, or for the helper to end; the transfer is cancelled when it does not complete.
// Nothing returns while the transfer may still write to the caller's buffer or the OVERLAPPED:
// Wine does not always end a pending pipe read at CancelIo, so a transfer that goes on is ended by
// ending the helper, which breaks the pipe, and at last by closing the add-in's end of it.
Transfer Complete(Helper* helper, OVERLAPPED* overlapped, DWORD* moved, DWORD milliseconds) {
    HANDLE waits[2] = {helper->event, helper->process};
    const DWORD started = GetTickCount();
    DWORD waited = WAIT_OBJECT_0;
    for (;;) {
        if (HasOverlappedIoCompleted(overlapped))
            return GetOverlappedResult(helper->channel, overlapped, moved, FALSE) ? Transfer::kDone
                                                                                  : Transfer::kEnded;
        const DWORD spent = GetTickCount() - started;
        if (spent >= milliseconds) {
            waited = WAIT_TIMEOUT;
            break;
        }
        waited = WaitForMultipleObjects(2, waits, FALSE, milliseconds - spent);
        if (waited != WAIT_OBJECT_0) break;
        // The event may have been signalled late by an earlier transfer: the status decides.
        ResetEvent(helper->event);
    }
    const Transfer lost = waited == WAIT_TIMEOUT ? Transfer::kTimedOut : Transfer::kEnded;
    CancelIo(helper->channel);
    if (!Ended(helper, overlapped, kCancelMilliseconds)) {
        TerminateProcess(helper->process, 1);
        if (!Ended(helper, overlapped, kCancelMilliseconds)) {
            CloseOnce(&helper->channel);
            Ended(helper, overlapped, INFINITE);
            *moved = 0;
            return lost;
        }
    }
    // What the transfer had done when it was cancelled (or completed meanwhile) is taken.
    if (GetOverlappedResult(helper->channel, overlapped, moved, FALSE)) return Transfer::kDone;
    return lost;
}

template <typename Operation>
Transfer Move(Helper* helper, size_t count, DWORD milliseconds, Operation operation) {
    const DWORD started = GetTickCount();
    size_t done = 0;
    while (done < count) {
        const DWORD spent = GetTickCount() - started;
        if (spent >= milliseconds) return Transfer::kTimedOut;
        OVERLAPPED overlapped;
        memset(&overlapped, 0, sizeof overlapped);
        overlapped.hEvent = helper->event;
        ResetEvent(helper->event);
        DWORD moved = 0;
        if (!operation(done, &moved, &overlapped)) {
            if (GetLastError() != ERROR_IO_PENDING) return Transfer::kEnded;
            const Transfer transfer = Complete(helper, &overlapped, &moved, milliseconds - spent);
            if (transfer != Transfer::kDone) return transfer;
        }
        if (moved == 0) return Transfer::kEnded;
        done += moved;
    }
    return Transfer::kDone;
}

}  // namespace

DWORD FindPaths(Paths* paths, DWORD* detail) {
    *detail = 0;
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&FindPaths), &self) ||
        !ModulePath(self, paths->helper, detail)) {
        if (*detail == 0) *detail = GetLastError();
        return ADDIN_ERROR_HELPER_MISSING;
    }
    size_t folder = 0;
    for (size_t i = 0; paths->helper[i] != 0; ++i) {
        if (paths->helper[i] == L'\\' || paths->helper[i] == L'/') folder = i + 1;
    }
    paths->helper[folder] = 0;
    if (!Append(paths->helper, kLongestPath, wire::kHelperName)) {
        *detail = ERROR_FILENAME_EXCED_RANGE;
        return ADDIN_ERROR_HELPER_MISSING;
    }
    const DWORD attributes = GetFileAttributesW(paths->helper);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *detail = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY;
        return ADDIN_ERROR_HELPER_MISSING;
    }
    // The library the add-in's import resolved to: the module of that name in this process.
    const HMODULE library = GetModuleHandleW(L"QELTEXT.dll");
    if (library == nullptr || !ModulePath(library, paths->library, detail)) {
        if (*detail == 0) *detail = GetLastError();
        return ADDIN_ERROR_HELPER_LIBRARY_NOT_LOADED;
    }
    return ERROR_SUCCESS;
}

DWORD MakeContainment(Containment* containment, DWORD* detail) {
    containment->job = CreateJobObjectW(nullptr, nullptr);
    if (containment->job == nullptr) {
        *detail = GetLastError();
        return ADDIN_ERROR_HELPER_REFUSED;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    memset(&limits, 0, sizeof limits);
    // Every helper ends when the add-in's handle to the job closes, the host's end included; an
    // exception nobody handles ends a helper at once, never in an error dialog.
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!SetInformationJobObject(containment->job, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
        *detail = GetLastError();
        CloseOnce(&containment->job);
        return ADDIN_ERROR_HELPER_REFUSED;
    }
    return ERROR_SUCCESS;
}

void EndContainment(Containment* containment) {
    CloseOnce(&containment->job);
}

DWORD Start(const Paths& paths, const Containment& containment, DWORD idleSeconds, Helper* helper,
            DWORD* detail) {
    memset(helper, 0, sizeof *helper);
    helper->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (helper->event == nullptr) {
        *detail = GetLastError();
        return ADDIN_ERROR_HELPER_REFUSED;
    }
    HANDLE theirs = nullptr;
    *detail = MakePipe(helper, &theirs);
    if (*detail != ERROR_SUCCESS) {
        CloseOnce(&helper->event);
        return ADDIN_ERROR_HELPER_REFUSED;
    }

    // "HELPER" --channel N --library "LIBRARY" --idle-seconds S
    WCHAR line[2 * kLongestPath + 96];
    line[0] = 0;
    const size_t size = sizeof line / sizeof line[0];
    const bool fits = Append(line, size, L"\"") && Append(line, size, paths.helper) &&
                      Append(line, size, L"\" ") && AppendAscii(line, size, wire::kChannelSwitch) &&
                      Append(line, size, L" ") &&
                      AppendNumber(line, size, reinterpret_cast<uintptr_t>(theirs), 10) &&
                      Append(line, size, L" ") && AppendAscii(line, size, wire::kLibrarySwitch) &&
                      Append(line, size, L" \"") && Append(line, size, paths.library) &&
                      Append(line, size, L"\" ") && AppendAscii(line, size, wire::kIdleSwitch) &&
                      Append(line, size, L" ") && AppendNumber(line, size, idleSeconds, 10);
    (void)fits;  // both paths are shorter than kLongestPath: the line always fits

    // The helper inherits its end of the pipe and nothing else, where the system can say so.
    STARTUPINFOEXW startup;
    memset(&startup, 0, sizeof startup);
    startup.StartupInfo.cb = sizeof startup.StartupInfo;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;  // none: whatever the library prints goes nowhere
    alignas(16) unsigned char listStorage[256];
    HandleListFunctions functions;
    DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    bool listed = false;
    if (FindHandleListFunctions(&functions)) {
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listStorage);
        SIZE_T listSize = sizeof listStorage;
        if (functions.initialize(list, 1, 0, &listSize)) {
            if (functions.update(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &theirs, sizeof theirs, nullptr,
                                 nullptr)) {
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
        if (CreateProcessW(paths.helper, line, nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                           &startup.StartupInfo, &started)) {
            error = ERROR_SUCCESS;
            break;
        }
        error = GetLastError();
        // Wine answers so now and then under load; the same start goes through a moment later.
        if (error != ERROR_INTERNAL_ERROR || tries >= 5) break;
        Sleep(50 * static_cast<DWORD>(tries));
    }
    if (listed) functions.remove(startup.lpAttributeList);
    CloseHandle(theirs);
    if (error != ERROR_SUCCESS) {
        CloseOnce(&helper->channel);
        CloseOnce(&helper->event);
        *detail = error;
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return ADDIN_ERROR_HELPER_MISSING;
        // A program of a width the system cannot run.
        if (error == ERROR_BAD_EXE_FORMAT || error == ERROR_EXE_MACHINE_TYPE_MISMATCH)
            return ADDIN_ERROR_HELPER_MISMATCHED;
        return ADDIN_ERROR_HELPER_REFUSED;
    }
    if (!AssignProcessToJobObject(containment.job, started.hProcess)) {
        *detail = GetLastError();
        TerminateProcess(started.hProcess, ERROR_ACCESS_DENIED);
        WaitForSingleObject(started.hProcess, INFINITE);
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
        CloseOnce(&helper->channel);
        CloseOnce(&helper->event);
        return ADDIN_ERROR_HELPER_REFUSED;
    }
    ResumeThread(started.hThread);
    CloseHandle(started.hThread);
    helper->process = started.hProcess;
    helper->id = started.dwProcessId;
    return ERROR_SUCCESS;
}

Transfer Send(Helper* helper, const void* bytes, size_t count, DWORD milliseconds) {
    const auto* from = static_cast<const unsigned char*>(bytes);
    return Move(helper, count, milliseconds, [&](size_t done, DWORD* moved, OVERLAPPED* overlapped) {
        return WriteFile(helper->channel, from + done, static_cast<DWORD>(count - done), moved, overlapped) !=
               FALSE;
    });
}

Transfer Receive(Helper* helper, void* bytes, size_t count, DWORD milliseconds) {
    auto* to = static_cast<unsigned char*>(bytes);
    return Move(helper, count, milliseconds, [&](size_t done, DWORD* moved, OVERLAPPED* overlapped) {
        return ReadFile(helper->channel, to + done, static_cast<DWORD>(count - done), moved, overlapped) !=
               FALSE;
    });
}

bool Running(const Helper& helper) {
    return WaitForSingleObject(helper.process, 0) == WAIT_TIMEOUT;
}

Ending End(Helper* helper, DWORD lateMilliseconds) {
    // The channel first: a helper that waits for a request ends on its own at that.
    CloseOnce(&helper->channel);
    Ending ending = {false, 0};
    if (WaitForSingleObject(helper->process, lateMilliseconds) == WAIT_TIMEOUT) {
        // Ended by us, told as an ending of no exception: only our reason counts then. A helper
        // that does not end even so is left to its job, which ends it with the instance.
        TerminateProcess(helper->process, 1);
        WaitForSingleObject(helper->process, kEndMilliseconds);
    }
    DWORD code = 0;
    if (GetExitCodeProcess(helper->process, &code)) {
        // An exception's code has its top bit set (0xC0000005, 0x80000003, ...); an exit code of
        // a program does not, but for one that says so itself.
        ending.crashed = (code & 0x80000000u) != 0;
        ending.code = code;
    }
    CloseOnce(&helper->process);
    CloseOnce(&helper->event);
    return ending;
}

DWORD Now() {
    return GetTickCount();
}

void Tell(const char* text) {
    WCHAR wide[512];
    size_t i = 0;
    // The lines are ASCII: the add-in's own words and numbers.
    for (; text[i] != '\0' && i + 1 < 512; ++i)
        wide[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
    wide[i] = 0;
    OutputDebugStringW(wide);
    const HANDLE log = RegisterEventSourceW(nullptr, L"QELALTF");
    if (log == nullptr) return;
    const WCHAR* strings[1] = {wide};
    ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(log);
}

void LetOthersRun() {
    Sleep(0);
}

}  // namespace isolation
