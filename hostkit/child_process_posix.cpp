// The child process natively: pipes, fork and exec, a process group of the child's own that is
// ended whole, and the child ended by the kernel when its parent dies (PR_SET_PDEATHSIG).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <chrono>
#include <cstring>

#include "child_channel.h"
#include "child_process.h"
#include "system_message.h"

namespace hostkit {
namespace {

// How long Next sleeps at most between two looks at whether the child has ended: a child whose
// pipes a process it started keeps open gives no other sign.
constexpr int kSliceMilliseconds = 10;

void CloseDescriptor(int* descriptor) {
    if (*descriptor >= 0) close(*descriptor);
    *descriptor = -1;
}

// Moves a descriptor above standard input, output and error, so that putting the pipes in their
// places in the child never overwrites another of them.
bool AboveStandard(int* descriptor) {
    if (*descriptor > 2) return true;
    const int moved = fcntl(*descriptor, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    close(*descriptor);
    *descriptor = moved;
    return true;
}

// Marks every descriptor from `first` on to be closed at exec; safe after fork.
bool CloseAtExecFrom(int first, int limit) {
#if defined(SYS_close_range)
    constexpr unsigned kCloseRangeCloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC, Linux 5.11
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0u, kCloseRangeCloexec) == 0) return true;
#endif
    for (int descriptor = first; descriptor < limit; ++descriptor) {
        const int flags = fcntl(descriptor, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0 && fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC) < 0)
            return false;
    }
    return true;
}

double Now() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

struct ChildProcess::Platform : channel::Watch {
    // The parent's ends: the channel, standard output, standard error (-1 once at their end).
    int pipes[3] = {-1, -1, -1};
    pid_t pid = 0;

    ~Platform() {
        for (int& pipe : pipes) CloseDescriptor(&pipe);
    }

    // Reads once from pipe `index` what it holds; false when it holds nothing now.
    bool ReadOnce(int index) {
        char bytes[65536];
        const ssize_t got = read(pipes[index], bytes, sizeof bytes);
        if (got < 0) {
            if (errno == EINTR) return true;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        }
        if (got <= 0) {
            CloseDescriptor(&pipes[index]);
            return false;
        }
        if (index == 0) {
            std::string garbled;
            if (!inbox.Take(bytes, static_cast<size_t>(got), &events, &end, &garbled)) {
                KillGroup();
                Reap();
                Close(ChildEnd::Kind::kKilled, garbled);
            }
            return !finished;
        }
        ChildEvent event;
        event.kind = index == 1 ? ChildEvent::Kind::kOutput : ChildEvent::Kind::kErrorOutput;
        event.bytes.assign(bytes, static_cast<size_t>(got));
        events.push_back(std::move(event));
        return true;
    }

    // What the pipes hold now, never waiting for their end: a process the child started may hold
    // them open for as long as it lives.
    void Drain() {
        for (int index = 0; index < 3; ++index) {
            while (!finished && pipes[index] >= 0 && ReadOnce(index)) {
            }
        }
    }

    // Whether the child has ended, leaving it unreaped so that its process group, which its id
    // names, cannot be taken by another while we end what is left in it.
    bool Ended() {
        siginfo_t info = {};
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
            if (errno != EINTR) return true;  // not ours to wait for (SIGCHLD ignored): Reap says so
        }
        return info.si_pid == pid;
    }

    void KillGroup() {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);  // in case the group could not be made
    }

    // Takes the child's end from the system; false, with `end` saying so, when it cannot be read.
    bool Reap() {
        int status = 0;
        pid_t reaped;
        while ((reaped = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (reaped != pid) {
            end.kind = ChildEnd::Kind::kKilled;
            end.error = "its end could not be read from the system: " + SystemMessage(errno);
            return false;
        }
        if (WIFSIGNALED(status)) {
            end.kind = ChildEnd::Kind::kSignaled;
            end.code = static_cast<uint32_t>(WTERMSIG(status));
        } else {
            end.kind = ChildEnd::Kind::kExited;
            end.code = static_cast<uint32_t>(WEXITSTATUS(status));
        }
        return true;
    }

    // The child has ended: what it left in the pipes, then every process left in its group.
    void Finish() {
        Drain();
        if (finished) return;
        KillGroup();
        if (Reap())
            Close(end.kind, "");
        else
            Close(end.kind, end.error);
    }

    void Close(ChildEnd::Kind kind, const std::string& error) {
        Settle(kind, error);
        for (int& pipe : pipes) CloseDescriptor(&pipe);
    }
};

ChildProcess::ChildProcess() : platform_(new Platform) {}

ChildProcess::~ChildProcess() {
    Kill();
}

bool ChildProcess::Start(const ChildOptions& options, std::string* error) {
    Platform& p = *platform_;
    auto fail = [&](const std::string& why) { return p.NotStarted(why, error); };
    if (p.pid != 0 || p.finished) return fail("this child process was started before");

    // The child's ends: channel, standard output, standard error, then the exec report's.
    int child[4] = {-1, -1, -1, -1};
    int execReport = -1;
    int empty = -1;
    auto closeChildEnds = [&] {
        for (int& descriptor : child) CloseDescriptor(&descriptor);
        CloseDescriptor(&empty);
    };
    for (int index = 0; index < 4; ++index) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            const int number = errno;
            closeChildEnds();
            CloseDescriptor(&execReport);
            for (int& pipe : p.pipes) CloseDescriptor(&pipe);
            return fail("cannot make a pipe for a child process: " + SystemMessage(number));
        }
        child[index] = ends[1];
        if (index < 3) {
            p.pipes[index] = ends[0];
            fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
        } else {
            execReport = ends[0];
        }
    }
    empty = open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool placed = empty >= 0 && AboveStandard(&empty);
    for (int& descriptor : child) placed = placed && AboveStandard(&descriptor);
    if (!placed) {
        const int number = errno;
        closeChildEnds();
        CloseDescriptor(&execReport);
        for (int& pipe : p.pipes) CloseDescriptor(&pipe);
        return fail("cannot open /dev/null or place the pipes for a child process: " + SystemMessage(number));
    }

    // Everything the child needs is made before fork: after it, the child calls only what is safe
    // in a copy of a process whose other threads are gone.
    std::vector<std::string> line = {options.program, channel::kChildMark, std::to_string(child[0])};
    line.insert(line.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : line) argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    rlimit limit = {};
    const int openLimit = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                              ? static_cast<int>(limit.rlim_cur < (1u << 20) ? limit.rlim_cur : (1u << 20))
                              : (1 << 20);
    const char* program = options.program.c_str();
    struct sigaction standard = {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);

    pid_t pid = -1;
    for (p.tries = 1;; ++p.tries) {
        pid = fork();
        if (pid >= 0 || errno != EAGAIN || p.tries >= options.startTries) break;
        usleep(50000u * static_cast<unsigned>(p.tries));
    }
    if (pid < 0) {
        const int number = errno;
        closeChildEnds();
        CloseDescriptor(&execReport);
        for (int& pipe : p.pipes) CloseDescriptor(&pipe);
        return fail("cannot start " + options.program + " (tried " + std::to_string(p.tries) +
                    (p.tries == 1 ? " time" : " times") + "): " + SystemMessage(number));
    }
    if (pid == 0) {
        setpgid(0, 0);
#if defined(__linux__)
        prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        // The parent may have died before the line above: then nothing would end this child.
        if (getppid() != parent) _exit(127);
        // Signals as a program started afresh has them, whatever the parent blocked or ignored.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int signal = 1; signal < NSIG; ++signal) {
            if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &standard, nullptr);
        }
        // Only standard input, output, error and the channel pass the exec: everything else the
        // parent has open, inheritable or not, is closed at it.
        if (dup2(empty, 0) < 0 || dup2(child[1], 1) < 0 || dup2(child[2], 2) < 0 ||
            !CloseAtExecFrom(3, openLimit) || fcntl(child[0], F_SETFD, 0) < 0) {
            const int number = errno;
            (void)!write(child[3], &number, sizeof number);
            _exit(127);
        }
        execv(program, argv.data());
        const int number = errno;
        (void)!write(child[3], &number, sizeof number);
        _exit(127);
    }
    // Both sides make the group, so that it exists before either relies on it.
    setpgid(pid, pid);
    p.pid = pid;
    closeChildEnds();  // the exec report's write end among them: its read below ends at exec
    int number = 0;
    ssize_t got;
    while ((got = read(execReport, &number, sizeof number)) < 0 && errno == EINTR) {
    }
    CloseDescriptor(&execReport);
    if (got == static_cast<ssize_t>(sizeof number)) {
        p.Reap();
        p.pid = 0;
        for (int& pipe : p.pipes) CloseDescriptor(&pipe);
        return fail("cannot run " + options.program + ": " +
                    SystemMessage(static_cast<unsigned long>(number)));
    }
    p.end.kind = ChildEnd::Kind::kRunning;
    return true;
}

ChildEvent ChildProcess::Next(double milliseconds) {
    Platform& p = *platform_;
    const double deadline = Now() + milliseconds;
    bool looked = false;  // one look at the pipes even for a limit of 0
    for (;;) {
        ChildEvent event;
        if (p.Take(&event)) return event;
        if (p.pid == 0) {  // Start was not called: there is nothing to wait for
            p.NotStarted("it was never started", nullptr);
            continue;
        }
        if (p.Ended()) {
            p.Finish();
            continue;
        }
        if (looked && milliseconds >= 0 && Now() >= deadline) return ChildEvent();
        double slice = milliseconds < 0 ? kSliceMilliseconds : deadline - Now();
        slice = slice < 0 ? 0 : slice > kSliceMilliseconds ? kSliceMilliseconds : slice;
        pollfd watched[3];
        int indexes[3];
        nfds_t count = 0;
        for (int index = 0; index < 3; ++index) {
            if (p.pipes[index] < 0) continue;
            watched[count] = {p.pipes[index], POLLIN, 0};
            indexes[count++] = index;
        }
        looked = true;
        if (poll(watched, count, static_cast<int>(slice + 0.999)) <= 0) continue;
        for (nfds_t i = 0; i < count && !p.finished; ++i) {
            if (watched[i].revents != 0) p.ReadOnce(indexes[i]);
        }
    }
}

void ChildProcess::Kill() {
    Platform& p = *platform_;
    if (p.finished || p.pid == 0) return;
    if (p.Ended()) {
        p.Finish();
        return;
    }
    p.KillGroup();
    const bool reaped = p.Reap();
    p.Drain();
    if (!p.finished) p.Close(ChildEnd::Kind::kKilled, reaped ? "" : p.end.error);
}

const ChildEnd& ChildProcess::end() const {
    return platform_->end;
}

int ChildProcess::id() const {
    return static_cast<int>(platform_->pid);
}

int ChildProcess::startTries() const {
    return platform_->tries;
}

// The child's side.
namespace channel {
namespace {

int channelDescriptor = -1;
// The program as the loader names it in dladdr's answer (argv[0]) and its full path.
char programName[1024];
char programPath[1024];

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

// The last chance: what the signal was and where, on the channel; then the signal again, now with
// its default action, which ends the process as the parent will read it.
void LastChance(int signal, siginfo_t* info, void* context) {
    const int saved = errno;
    char textBuffer[256];
    FixedText text(textBuffer, sizeof textBuffer);
    const char* words = SignalWords(signal);
    if (words != nullptr)
        text.Add(words);
    else
        text.Add("signal ").AddDecimal(static_cast<uint64_t>(signal));
    if (signal == SIGSEGV || signal == SIGBUS)
        text.Add(" at address ").AddHex(reinterpret_cast<uintptr_t>(info->si_addr), 1);
    const uintptr_t pc = FaultingInstruction(context);
    char placeBuffer[512];
    FixedText place(placeBuffer, sizeof placeBuffer);
    Dl_info where = {};
    const char* module = "";
    if (pc != 0 && dladdr(reinterpret_cast<void*>(pc), &where) != 0 && where.dli_fname != nullptr) {
        module = where.dli_fname;
        if (*module == '\0' || std::strcmp(module, programName) == 0) module = programPath;
        AddPlace(&place, module, reinterpret_cast<uintptr_t>(where.dli_fbase), pc);
    } else {
        AddPlace(&place, nullptr, 0, pc);
    }
    SendCrashReport(text.text(), module, place.text());
    errno = saved;
    raise(signal);
}

void ArmLastChance() {
    // A stack of its own for the handler, so that a stack overflow is told too.
    static char alternate[64 * 1024];
    stack_t stack = {};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof alternate;
    sigaltstack(&stack, nullptr);
    struct sigaction action = {};
    action.sa_sigaction = LastChance;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) sigaction(signal, &action, nullptr);
}

}  // namespace

bool ChannelOpen() {
    return channelDescriptor >= 0;
}

bool WriteChannel(const void* bytes, size_t count) {
    const auto* at = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t wrote = write(channelDescriptor, at, count);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        at += wrote;
        count -= static_cast<size_t>(wrote);
    }
    return true;
}

}  // namespace channel

namespace child {

bool Enter(std::vector<std::string>* arguments) {
    uint64_t value = 0;
    if (!channel::TakeChannelArgument(arguments, &value) || value > 1u << 20) return false;
    const int descriptor = static_cast<int>(value);
    if (fcntl(descriptor, F_GETFD) < 0) return false;
    // The channel is this process's alone: a process it starts does not inherit it.
    fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    channel::channelDescriptor = descriptor;
    channel::FixedText(channel::programName, sizeof channel::programName).Add((*arguments)[0].c_str());
    const ssize_t length = readlink("/proc/self/exe", channel::programPath, sizeof channel::programPath - 1);
    channel::programPath[length > 0 ? length : 0] = '\0';
    if (length <= 0)
        channel::FixedText(channel::programPath, sizeof channel::programPath).Add(channel::programName);
    channel::ArmLastChance();
    return true;
}

}  // namespace child

}  // namespace hostkit
