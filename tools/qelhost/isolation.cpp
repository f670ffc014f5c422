/*
 * Runs qelhost again as a child process, passing it a pipe's write end after a mark argument, so
 * that a crash or hang of the add-in ends only the child. The child calls EnterChild first, which
 * strips the mark, keeps the channel and arms a last-chance handler. AnnounceStep and
 * AnnounceVerdict then write lines that the parent's Listener parses into a ChildEnd. RunIsolated
 * restarts its timer at each step line and kills a child whose step outlasts the limit, then
 * classifies how the child ended. ChildEndFinding turns that ChildEnd into a finding with advice.
 */
#include "isolation.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_platform.h"
#include "module_loader.h"
#include "system_message.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "wide_text.h"
#else
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#endif

namespace qelhost {
namespace {

// The first argument of a child, followed by its channel's handle or descriptor.
constexpr const char* kChildMark = "--qelhost-isolated-child";

// The channel's lines, one message each: "step N", "verdict N", and from the last-chance handler
// "exception TEXT", "module PATH", "where TEXT".
constexpr const char* kStepWord = "step ";
constexpr const char* kVerdictWord = "verdict ";
constexpr const char* kExceptionWord = "exception ";
constexpr const char* kModuleWord = "module ";
constexpr const char* kWhereWord = "where ";

#if defined(_WIN32)
// Set only in the child, by EnterChild. Its validity is what InChild reports, so in the parent
// every Tell does nothing.
HANDLE channel = INVALID_HANDLE_VALUE;
#else
int channel = -1;
#endif

// Writes one line on the channel; what cannot be written is lost, as the parent will see.
void Tell(const char* word, const char* text) {
    // A stack buffer rather than a string, so Tell can run inside the last-chance handlers. A
    // message over 1023 bytes is cut and loses its newline, so the parent reads it joined to the
    // next line.
    char line[1024];
    const int length = std::snprintf(line, sizeof line, "%s%s\n", word, text);
    if (length <= 0) return;
    const size_t size =
        static_cast<size_t>(length) < sizeof line ? static_cast<size_t>(length) : sizeof line - 1;
#if defined(_WIN32)
    if (channel == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(channel, line, static_cast<DWORD>(size), &written, nullptr);
#else
    if (channel < 0) return;
    for (size_t done = 0; done < size;) {
        const ssize_t wrote = write(channel, line + done, size - done);
        // Retries a write interrupted by a signal. Any other failure, or a zero-byte write, drops
        // the rest of the line.
        if (wrote <= 0 && errno == EINTR) continue;
        if (wrote <= 0) return;
        done += static_cast<size_t>(wrote);
    }
#endif
}

// What the parent has heard, line by line.
class Listener {
public:
    // Holds a reference, so the ChildEnd must outlive the Listener.
    explicit Listener(ChildEnd* end) : end_(*end) {}

    // Takes bytes from the channel; answers whether a step began among them.
    bool Take(const char* bytes, size_t count) {
        bool stepped = false;
        for (size_t i = 0; i < count; ++i) {
            if (bytes[i] != '\n') {
                // A line over 4096 bytes keeps only its first 4096. Bytes after the last newline
                // wait in line_ for the next Take.
                if (line_.size() < 4096) line_ += bytes[i];
                continue;
            }
            // Every complete step line sets the result, so several lines in one read still restart
            // the caller's timer.
            stepped |= Hear(line_);
            line_.clear();
        }
        return stepped;
    }

private:
    static bool StartsWith(const std::string& line, const char* word, std::string* rest) {
        const size_t length = std::strlen(word);
        if (line.compare(0, length, word) != 0) return false;
        *rest = line.substr(length);
        return true;
    }

    bool Hear(const std::string& line) {
        std::string rest;
        if (StartsWith(line, kStepWord, &rest)) {
            const int step = std::atoi(rest.c_str());
            // A step number out of range still counts as progress but leaves end_.step as it was.
            if (step >= 0 && step <= static_cast<int>(Step::kDestroy)) end_.step = static_cast<Step>(step);
            return true;
        }
        if (StartsWith(line, kVerdictWord, &rest)) {
            const int verdict = std::atoi(rest.c_str());
            // Only verdicts 0, 1 and 2 are counted; any other number is ignored.
            if (verdict >= 0 && verdict <= 2) ++end_.verdicts[verdict];
        } else if (StartsWith(line, kExceptionWord, &rest)) {
            end_.exception = rest;
        } else if (StartsWith(line, kModuleWord, &rest)) {
            end_.module = rest;
        } else if (StartsWith(line, kWhereWord, &rest)) {
            end_.where = rest;
        }
        return false;
    }

    ChildEnd& end_;
    std::string line_;
};

// Tells "at QELTEXT.dll+0x1A2B" for an address inside the module at `path`, loaded at `base`.
// Nothing allocated: the last-chance handlers may run with the heap's lock held by the crash.
void TellPlace(const char* path, uintptr_t base, uintptr_t address) {
    // Keeps the text after the last slash or backslash, so C:\x\QELTEXT.dll gives QELTEXT.dll.
    const char* name = path;
    for (const char* c = path; *c != '\0'; ++c) {
        if (*c == '\\' || *c == '/') name = c + 1;
    }
    char where[512];
    // For example, address 0x10001A2B in a module loaded at 0x10000000 prints "at
    // QELTEXT.dll+0x1A2B".
    std::snprintf(where, sizeof where, "at %s+0x%lX", name, static_cast<unsigned long>(address - base));
    Tell(kWhereWord, where);
}

#if defined(_WIN32)

// The exception codes a crash is likely to show, in words.
const char* ExceptionName(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION: return "an access violation";
        case EXCEPTION_STACK_OVERFLOW: return "a stack overflow";
        case EXCEPTION_ILLEGAL_INSTRUCTION: return "an illegal instruction";
        case EXCEPTION_PRIV_INSTRUCTION: return "a privileged instruction";
        case EXCEPTION_INT_DIVIDE_BY_ZERO: return "an integer division by zero";
        case EXCEPTION_IN_PAGE_ERROR: return "a page that could not be read in";
        case EXCEPTION_BREAKPOINT: return "a breakpoint";
        case EXCEPTION_DATATYPE_MISALIGNMENT: return "a misaligned access";
        case 0xC0000409: return "a detected stack buffer overrun";
        case 0xC0000374: return "a corrupted heap";
        case 0xE06D7363: return "an uncaught C++ exception";
        default: return "an exception";
    }
}

// The child's last chance: say what happened and where, then end at once, before Windows' error
// reporting or Wine's debugger can hold the process.
LONG WINAPI LastChance(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    char text[256];
    // The code is given both in words and in hex. For an access violation, the record's first
    // parameter tells how the address was used: 0 is reported as reading, 8 as executing, and
    // anything else as writing. The second parameter is the address.
    int length = std::snprintf(text, sizeof text, "%s (0x%08lX)", ExceptionName(record->ExceptionCode),
                               static_cast<unsigned long>(record->ExceptionCode));
    if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2 && length > 0) {
        const ULONG_PTR kind = record->ExceptionInformation[0];
        std::snprintf(text + length, sizeof text - static_cast<size_t>(length), " %s address 0x%p",
                      kind == 0   ? "reading"
                      : kind == 8 ? "executing"
                                  : "writing",
                      reinterpret_cast<void*>(record->ExceptionInformation[1]));
    }
    Tell(kExceptionWord, text);
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH + 1] = {0};
    const auto address = reinterpret_cast<uintptr_t>(record->ExceptionAddress);
    // Finds the module holding the faulting instruction without adding a reference. The path goes
    // out as UTF-8, in stack buffers only.
    if (GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(record->ExceptionAddress), &module) &&
        GetModuleFileNameW(module, path, MAX_PATH) > 0) {
        char utf8[3 * MAX_PATH + 1] = {0};
        WideCharToMultiByte(CP_UTF8, 0, path, -1, utf8, sizeof utf8, nullptr, nullptr);
        Tell(kModuleWord, utf8);
        TellPlace(utf8, reinterpret_cast<uintptr_t>(module), address);
    } else {
        // The instruction lies outside any loaded module, so only the raw address is told.
        std::snprintf(text, sizeof text, "at 0x%p, in no module", record->ExceptionAddress);
        Tell(kWhereWord, text);
    }
    // Ends with the exception code as exit status. Even if the channel lines were lost, the
    // parent's LooksLikeException can still see a crash in that code.
    TerminateProcess(GetCurrentProcess(), record->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

void ArmLastChance() {
    // No dialog for a crash or a missing disk; the parent reports it.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(LastChance);
}

// One argument as the C runtime's command-line parser reads it back.
std::wstring Quoted(const std::wstring& argument) {
    // An argument with no blank, tab, newline, vertical tab or quote passes unchanged. An empty
    // one is quoted so that it is not dropped.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes matter only before a quote. There each one is doubled and one more escapes
        // the quote, so one backslash and a quote become three backslashes and a quote. Elsewhere
        // they are copied as they are.
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    // Trailing backslashes are doubled so that they do not escape the closing quote.
    quoted.append(2 * backslashes, L'\\');
    return quoted + L"\"";
}

// An inheritable copy of a standard handle, or null where there is none.
HANDLE InheritableStandard(DWORD which) {
    // The inheritable copy gives the child the same console or redirected stream. RunIsolated
    // closes these copies once CreateProcessW returns.
    HANDLE handle = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        return nullptr;
    return copy;
}

// Reads what the channel holds now, without waiting.
bool Drain(HANDLE pipe, Listener* listener) {
    bool stepped = false;
    for (;;) {
        DWORD available = 0;
        // The peek tells how much is waiting, so ReadFile never blocks. A failed peek or an empty
        // pipe ends the drain.
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available == 0) return stepped;
        char bytes[4096];
        DWORD got = 0;
        if (!ReadFile(pipe, bytes, available < sizeof bytes ? available : sizeof bytes, &got, nullptr) ||
            got == 0)
            return stepped;
        stepped |= listener->Take(bytes, got);
    }
}

bool LooksLikeException(DWORD code) {
    // An exit code with both top bits set, or the breakpoint code, is read as a crash even when no
    // exception line arrived.
    return (code & 0xC0000000u) == 0xC0000000u || code == 0x80000003u;
}

#else

const char* SignalName(int signal) {
    switch (signal) {
        case SIGSEGV: return "a segmentation fault (signal SIGSEGV)";
        case SIGBUS: return "a bus error (signal SIGBUS)";
        case SIGILL: return "an illegal instruction (signal SIGILL)";
        case SIGFPE: return "an arithmetic fault (signal SIGFPE)";
        case SIGABRT: return "an abort (signal SIGABRT)";
        // Null for any other signal; LastChance then says "a signal".
        default: return nullptr;
    }
}

// Reads the program counter from the signal context on x86-64, x86 and AArch64. Elsewhere it gives
// 0, which makes LastChance skip the module lines.
uintptr_t FaultingInstruction(void* context) {
    const auto* machine = static_cast<ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<uintptr_t>(machine->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(machine->uc_mcontext.gregs[REG_EIP]);
#elif defined(__aarch64__)
    return static_cast<uintptr_t>(machine->uc_mcontext.pc);
#else
    (void)machine;
    return 0;
#endif
}

void LastChance(int signal, siginfo_t* info, void* context) {
    char text[256];
    const char* name = SignalName(signal);
    if (signal == SIGSEGV || signal == SIGBUS) {
        std::snprintf(text, sizeof text, "%s at address 0x%lX", name,
                      static_cast<unsigned long>(reinterpret_cast<uintptr_t>(info->si_addr)));
    } else {
        std::snprintf(text, sizeof text, "%s", name != nullptr ? name : "a signal");
    }
    Tell(kExceptionWord, text);
    const uintptr_t pc = FaultingInstruction(context);
    Dl_info where = {};
    // dladdr names the shared object holding pc and its load base, which TellPlace turns into an
    // offset.
    if (pc != 0 && dladdr(reinterpret_cast<void*>(pc), &where) != 0 && where.dli_fname != nullptr) {
        Tell(kModuleWord, where.dli_fname);
        TellPlace(where.dli_fname, reinterpret_cast<uintptr_t>(where.dli_fbase), pc);
    }
    // The handler was reset: the signal ends the process, as the parent will see.
    raise(signal);
}

void ArmLastChance() {
    // A stack of its own, so that a stack overflow is reported too.
    static char alternate[64 * 1024];
    stack_t stack = {};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof alternate;
    sigaltstack(&stack, nullptr);
    struct sigaction action = {};
    action.sa_sigaction = LastChance;
    // SA_ONSTACK runs the handler on that stack. SA_RESETHAND makes it run once, so a second
    // fault, or the raise at its end, takes the default action.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(signal, &action, nullptr);
}

#endif

}  // namespace

// Each phrase finishes a sentence in ChildEndFinding, after "crashed" or after "no answer within N
// seconds".
const char* StepText(Step step) {
    switch (step) {
        case Step::kNone: return "before anything was asked of the add-in";
        case Step::kLoad: return "while the add-in and its conversion library were loaded";
        case Step::kCreateInstance: return "when asked to create an instance";
        case Step::kRecognize: return "when asked to recognize a document";
        case Step::kOpen: return "when asked to open and convert a document";
        case Step::kRead: return "when asked for the text";
        case Step::kClose: return "when asked to close a document";
        case Step::kDestroy: return "when asked to destroy an instance";
    }
    return "";
}

bool InChild() {
#if defined(_WIN32)
    return channel != INVALID_HANDLE_VALUE;
#else
    return channel >= 0;
#endif
}

// This must be the first use of the arguments in the child. With qelhost --qelhost-isolated-child
// 5 check x, it keeps 5 as the channel and leaves qelhost check x, the arguments the parent was
// given.
bool EnterChild(std::vector<std::string>* arguments) {
    if (arguments->size() < 3 || (*arguments)[1] != kChildMark) return false;
    const unsigned long long value = std::strtoull((*arguments)[2].c_str(), nullptr, 10);
    arguments->erase(arguments->begin() + 1, arguments->begin() + 3);
#if defined(_WIN32)
    channel = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
#else
    channel = static_cast<int>(value);
#endif
    ArmLastChance();
    return true;
}

void AnnounceStep(Step step) {
    if (!InChild()) return;
    // Flushes stdout first, so output written before this step is not lost if the child crashes
    // during it.
    std::fflush(stdout);
    Tell(kStepWord, std::to_string(static_cast<int>(step)).c_str());
}

void AnnounceVerdict(int verdict) {
    if (!InChild()) return;
    std::fflush(stdout);
    Tell(kVerdictWord, std::to_string(verdict).c_str());
}

namespace {

// Compares ASCII letters without regard to case, so QelText.DLL matches QELTEXT.dll.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Whether the conversion library was at work in `step`: the add-in calls it in these alone.
bool LibraryStep(Step step) {
    return step == Step::kRecognize || step == Step::kOpen;
}

}  // namespace

Finding ChildEndFinding(const ChildEnd& end, const std::string& addinPath, double timeoutSeconds) {
    const std::string library = kConversionLibraryName;
    const std::string addin = FileNameOf(addinPath);
    const std::string reinstall =
        "it is damaged or not the maker's " + library + ": reinstall the maker's library";
    const std::string report = "report it with the versions shown by 'qelhost doctor'";
    // A hang is blamed on the step during which the timer ran out.
    if (end.kind == ChildEnd::kTimedOut) {
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", timeoutSeconds);
        const std::string seen = std::string("no answer within ") + limit + " seconds " + StepText(end.step) +
                                 "; qelhost ended the process that waited for it";
        // Only in recognize or open can a hang come from a large document, so the advice there
        // offers --timeout first.
        if (LibraryStep(end.step)) {
            return {Finding::kFail, "hang", seen,
                    "if the document is large, allow more time (--timeout SECONDS); if not, " + library +
                        " is damaged or not the maker's: reinstall the maker's library"};
        }
        return {Finding::kFail, "hang", seen, report};
    }
    // The module the crash was placed in decides the blame: the conversion library first, then the
    // add-in by name or as the same file, then the process as a whole.
    const std::string module = FileNameOf(end.module);
    const std::string how = end.exception + (end.where.empty() ? "" : " " + end.where);
    if (SameName(module, library)) {
        return {Finding::kFail, "crash",
                "the conversion library " + library + " crashed " + StepText(end.step) + ": " + how,
                reinstall};
    }
    if (SameName(module, addin) || SameFile(end.module, addinPath)) {
        return {Finding::kFail, "crash",
                "the add-in " + addin + " crashed " + StepText(end.step) + ": " + how,
                "copy " + addin +
                    " again from the package and check it against SHA256SUMS; if it still "
                    "crashes, " +
                    report};
    }
    const std::string seen = "the process running the add-in crashed " + std::string(StepText(end.step)) +
                             ": " + how + (module.empty() ? "" : " (" + end.module + ")");
    // Even with no module matched, a crash during recognize or open points to the library.
    if (LibraryStep(end.step))
        return {Finding::kFail, "crash", seen, "the library was at work: " + reinstall};
    return {Finding::kFail, "crash", seen, report};
}

#if defined(_WIN32)

ChildEnd RunIsolated(const std::vector<std::string>& arguments, double timeoutSeconds) {
    ChildEnd end;
    Listener listener(&end);
    // Both pipe ends are made inheritable here and the read end is then excluded, so only the
    // write end reaches the child.
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherited, 0)) {
        end.error = "cannot make a pipe for the child process: " + hostkit::SystemMessage(GetLastError());
        return end;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);

    const std::wstring self = hostkit::Widen(hostkit::ProgramPath());
    // The write end goes as a decimal number after the mark; an inherited handle keeps the same
    // value in the child.
    std::wstring line = Quoted(self) + L" " + Quoted(hostkit::Widen(kChildMark)) + L" " +
                        std::to_wstring(reinterpret_cast<uintptr_t>(writeEnd));
    for (size_t i = 1; i < arguments.size(); ++i) line += L" " + Quoted(hostkit::Widen(arguments[i]));

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = InheritableStandard(STD_INPUT_HANDLE);
    startup.hStdOutput = InheritableStandard(STD_OUTPUT_HANDLE);
    startup.hStdError = InheritableStandard(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    std::fflush(stdout);
    std::fflush(stderr);
    const BOOL started = CreateProcessW(self.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
    const DWORD startError = GetLastError();
    // Closing the parent's write end here means the pipe breaks once the child ends.
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError, writeEnd}) {
        if (handle != nullptr) CloseHandle(handle);
    }
    if (!started) {
        CloseHandle(readEnd);
        end.error = "cannot start a child process of qelhost: " + hostkit::SystemMessage(startError);
        return end;
    }
    end.childId = static_cast<int>(process.dwProcessId);

    // Milliseconds, so 30 seconds becomes 30000.
    const DWORD limit = static_cast<DWORD>(timeoutSeconds * 1000);
    DWORD stepStart = GetTickCount();
    for (;;) {
        if (Drain(readEnd, &listener)) stepStart = GetTickCount();
        // Waits at most 20 ms per turn, so lines are read soon after they come and the timer is
        // checked often.
        if (WaitForSingleObject(process.hProcess, 20) == WAIT_OBJECT_0) break;
        // Counts from the last step line, not from the start: many short steps never time out,
        // while one step over the limit does. Unsigned subtraction stays right across the tick
        // counter's wrap.
        if (GetTickCount() - stepStart > limit) {
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, INFINITE);
            end.kind = ChildEnd::kTimedOut;
            break;
        }
    }
    // A last drain picks up lines written just before the child ended.
    Drain(readEnd, &listener);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    CloseHandle(readEnd);
    if (end.kind == ChildEnd::kTimedOut) return end;
    // An exception line from the handler, or an exception-like exit code, makes it a crash.
    if (!end.exception.empty() || LooksLikeException(code)) {
        end.kind = ChildEnd::kCrashed;
        if (end.exception.empty()) {
            char text[64];
            std::snprintf(text, sizeof text, "exception 0x%08lX", static_cast<unsigned long>(code));
            end.exception = text;
        }
        return end;
    }
    end.kind = ChildEnd::kExited;
    end.status = static_cast<int>(code);
    return end;
}

#else

ChildEnd RunIsolated(const std::vector<std::string>& arguments, double timeoutSeconds) {
    ChildEnd end;
    Listener listener(&end);
    int ends[2];
    // O_CLOEXEC keeps both ends out of any exec. The child clears it again on the write end alone.
    if (pipe2(ends, O_CLOEXEC) != 0) {
        end.error = "cannot make a pipe for the child process: " + hostkit::SystemMessage(errno);
        return end;
    }
    // The child's line is the parent's arguments with the mark and the descriptor number put after
    // the program name. Without arguments, "qelhost" stands as the name.
    std::vector<std::string> line = {arguments.empty() ? "qelhost" : arguments[0], kChildMark,
                                     std::to_string(ends[1])};
    line.insert(line.end(), arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : line) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    // Flushed before fork so that text still buffered is not written twice, once by each process.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child < 0) {
        end.error = "cannot start a child process of qelhost: " + hostkit::SystemMessage(errno);
        close(ends[0]);
        close(ends[1]);
        return end;
    }
    if (child == 0) {
        // The channel stays open across exec; the child learns its number from the mark.
        fcntl(ends[1], F_SETFD, 0);
        // /proc/self/exe runs this same program whatever argv[0] says.
        execv("/proc/self/exe", argv.data());
        std::fprintf(stderr, "qelhost: cannot start a child process: %s\n", std::strerror(errno));
        // _exit skips the parent's atexit handlers and stdio buffers copied into the forked
        // process; 127 marks the failed exec.
        _exit(127);
    }
    // The parent closes its write end, so read returns end of file once the child has ended.
    close(ends[1]);
    end.childId = static_cast<int>(child);

    const double limit = timeoutSeconds * 1000;
    double stepStart = NowMilliseconds();
    for (;;) {
        const double left = limit - (NowMilliseconds() - stepStart);
        if (left <= 0) {
            kill(child, SIGKILL);
            end.kind = ChildEnd::kTimedOut;
            break;
        }
        pollfd watched = {ends[0], POLLIN, 0};
        // Waits no longer than the time left, plus 1 ms so that truncating left never wakes the
        // loop just short of the limit.
        const int ready = poll(&watched, 1, static_cast<int>(left) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) continue;
        char bytes[4096];
        const ssize_t got = read(ends[0], bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // the channel closed: the child has ended
        // Any step line restarts the timer for the next step.
        if (listener.Take(bytes, static_cast<size_t>(got))) stepStart = NowMilliseconds();
    }
    close(ends[0]);
    int status = 0;
    // Reaps the child even after a kill, retrying while the wait is interrupted.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (end.kind == ChildEnd::kTimedOut) return end;
    // A child ended by a signal counts as a crash. The handler's own exception line, if it
    // arrived, is kept over the bare signal name.
    if (WIFSIGNALED(status)) {
        end.kind = ChildEnd::kCrashed;
        if (end.exception.empty()) {
            const char* name = SignalName(WTERMSIG(status));
            end.exception = name != nullptr ? name : "signal " + std::to_string(WTERMSIG(status));
        }
        return end;
    }
    end.kind = ChildEnd::kExited;
    // A status that shows no normal exit is given 2.
    end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 2;
    return end;
}

#endif

}  // namespace qelhost
