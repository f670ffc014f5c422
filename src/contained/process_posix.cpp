// Contained processes natively: each spawned into a process group of its own, which ends with it,
// and spoken to over a socket pair, its end the one descriptor it keeps beside its standard ones
// (the host's, or those its caller gives). A host that is killed closes its end of every channel; a
// process that is to end with its host watches its channel for that, as the conversion helper does
// even while the library converts (PR_SET_PDEATHSIG would not do: it follows the thread that
// forked, and an idle helper serves the instance's other threads after that one has ended).
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/pidfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "addin_interface.h"
#include "contained/process.h"

namespace contained {
namespace {

// The descriptor the helper's end of the channel has in the helper.
constexpr int kChannelDescriptor = 3;

// A call of the add-in's own on the channel failed: its errno kept for what is told.
Transfer Failed(Process* helper) {
    helper->failure = static_cast<DWORD>(errno);
    return Transfer::kFailed;
}

// How often a helper's end is looked at where the system cannot wake a wait for it.
constexpr DWORD kLookMilliseconds = 50;

bool HasEnded(const Process& helper) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    return waitid(P_PID, static_cast<id_t>(helper.process), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == helper.process;
}

// Waits for the helper's channel to be ready for `events` before the deadline, or for the helper
// to end: a process it started may hold the channel open after it.
Transfer Ready(Process* helper, short events, const Deadline& deadline) {
    const DWORD left = Remaining(deadline);
    if (left == 0) return Transfer::kTimedOut;
    pollfd watched[2] = {{helper->channel, events, 0}, {helper->ended, POLLIN, 0}};
    const nfds_t count = helper->ended >= 0 ? 2 : 1;
    DWORD wait = left > 0x7FFFFFFF ? 0x7FFFFFFF : left;
    if (helper->ended < 0 && wait > kLookMilliseconds) wait = kLookMilliseconds;
    const int ready = poll(watched, count, static_cast<int>(wait));
    if (ready < 0 && errno == EINTR) return Transfer::kDone;  // looked at again by the caller
    if (ready < 0) return Failed(helper);
    if (watched[0].revents != 0) return Transfer::kDone;
    if ((count == 2 && watched[1].revents != 0) || HasEnded(*helper)) return Transfer::kEnded;
    return Remaining(deadline) == 0 ? Transfer::kTimedOut : Transfer::kDone;
}

template <typename Operation>
Transfer Move(Process* helper, size_t count, const Deadline& deadline, short events, Operation operation) {
    size_t done = 0;
    while (done < count) {
        const Transfer ready = Ready(helper, events, deadline);
        if (ready != Transfer::kDone) return ready;
        const ssize_t moved = operation(done);
        if (moved < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A channel the helper's end of which has gone reads as its end, or breaks.
        if (moved == 0 || (moved < 0 && (errno == ECONNRESET || errno == EPIPE))) return Transfer::kEnded;
        if (moved < 0) return Failed(helper);
        done += static_cast<size_t>(moved);
    }
    return Transfer::kDone;
}

// Waits for the helper to end, for at most `milliseconds`, and takes its end from the system:
// whether it has ended, its status then in `helper->status`.
bool Reap(Process* helper, DWORD milliseconds) {
    const DWORD started = Now();
    while (!helper->waited) {
        rusage usage = {};
        const pid_t waited = wait4(helper->process, &helper->status, WNOHANG, &usage);
        if (waited == helper->process) helper->peakKiB = static_cast<DWORD>(usage.ru_maxrss);
        if (waited == helper->process) helper->waited = true;
        if (waited == helper->process || (waited < 0 && errno != EINTR)) break;
        if (Now() - started >= milliseconds) break;
        const timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return helper->waited;
}

// Waits for the helper to end by itself, for at most `milliseconds`, without taking its end: until
// it is taken, the helper's number, which is its process group's too, names no other process or
// group. Whether it has ended, how in `ending`; false at once when another waiter of the host has
// taken its end already.
bool EndsUntaken(const Process& helper, DWORD milliseconds, Ending* ending) {
    const DWORD started = Now();
    for (;;) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        const int looked =
            waitid(P_PID, static_cast<id_t>(helper.process), &info, WEXITED | WNOHANG | WNOWAIT);
        if (looked == 0 && info.si_pid == helper.process) {
            const bool signalled = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
            *ending = {signalled, false, static_cast<DWORD>(info.si_status)};
            return true;
        }
        if ((looked != 0 && errno != EINTR) || Now() - started >= milliseconds) return false;
        const timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// A confined process's environment, of the add-in's making: the system's PATH, the host's locale
// variables (so that the helper converts in the host's code page), and TEMP, TMP and TMPDIR naming
// its workspace when it has one; nothing else of the host's.
constexpr int kMostVariables = 24;
constexpr char kSystemPath[] = "PATH=/usr/local/bin:/usr/bin:/bin";
constexpr const char* kTempVariables[] = {"TMPDIR=", "TEMP=", "TMP="};
constexpr size_t kTempVariableBytes = sizeof "TMPDIR=" + MAX_PATH;  // a workspace is a temporary path

struct Environment {
    const char* variables[kMostVariables + 1];
    char temp[3][kTempVariableBytes];
};

bool IsLocaleVariable(const char* variable) {
    return strncmp(variable, "LANG=", 5) == 0 || strncmp(variable, "LANGUAGE=", 9) == 0 ||
           strncmp(variable, "LC_", 3) == 0;
}

// Fills `environment` for a confined process: false when the workspace's name does not fit.
bool MakeEnvironment(const PathChar* workspace, Environment* environment) {
    int count = 0;
    environment->variables[count++] = kSystemPath;
    if (workspace != nullptr) {
        const size_t length = strlen(workspace);
        for (int i = 0; i < 3; ++i) {
            const size_t name = strlen(kTempVariables[i]);
            if (name + length + 1 > kTempVariableBytes) return false;
            memcpy(environment->temp[i], kTempVariables[i], name);
            memcpy(environment->temp[i] + name, workspace, length + 1);
            environment->variables[count++] = environment->temp[i];
        }
    }
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        if (count < kMostVariables && IsLocaleVariable(*variable))
            environment->variables[count++] = *variable;
    }
    environment->variables[count] = nullptr;
    return true;
}

}  // namespace

DWORD StartProcess(const Program& program, Process* helper, DWORD* detail) {
    memset(helper, 0, sizeof *helper);
    helper->channel = -1;
    helper->ended = -1;
    // The program's name, its arguments with the channel's mark replaced, and the end.
    constexpr int kMostArguments = 14;
    constexpr size_t kArgumentBytes = kLongestPath + 16;
    if (program.argumentCount > kMostArguments) {
        *detail = E2BIG;
        return ADDIN_ERROR_HELPER_REFUSED;
    }
    const char* argv[kMostArguments + 2] = {program.path};
    char marked[2][kArgumentBytes];
    int markedCount = 0;
    for (int i = 0; i < program.argumentCount; ++i) {
        const char* argument = program.arguments[i];
        const char* mark = strstr(argument, kChannelMark);
        argv[i + 1] = argument;
        if (mark == nullptr) continue;
        const size_t before = static_cast<size_t>(mark - argument);
        const char* after = mark + sizeof kChannelMark - 1;
        if (markedCount == 2 || before + 1 + strlen(after) + 1 > kArgumentBytes) {
            *detail = E2BIG;
            return ADDIN_ERROR_HELPER_REFUSED;
        }
        char* out = marked[markedCount++];
        memcpy(out, argument, before);
        out[before] = static_cast<char>('0' + kChannelDescriptor);
        memcpy(out + before + 1, after, strlen(after) + 1);
        argv[i + 1] = out;
    }
    argv[program.argumentCount + 1] = nullptr;
    Environment environment;
    if (program.confined && !MakeEnvironment(program.workspace, &environment)) {
        *detail = E2BIG;
        return ADDIN_ERROR_HELPER_REFUSED;
    }
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        *detail = static_cast<DWORD>(errno);
        return ADDIN_ERROR_HELPER_REFUSED;
    }
    // The helper's end goes to kChannelDescriptor by a dup2, which only clears close-on-exec for a
    // descriptor that is not already there.
    if (ends[1] == kChannelDescriptor) {
        const int moved = fcntl(ends[1], F_DUPFD_CLOEXEC, kChannelDescriptor + 1);
        const int error = errno;
        close(ends[1]);
        ends[1] = moved;
        if (moved < 0) {
            close(ends[0]);
            *detail = static_cast<DWORD>(error);
            return ADDIN_ERROR_HELPER_REFUSED;
        }
    }
    // The process keeps its end of the channel and its standard descriptors (the host's, or those
    // given), and nothing else of the host's: no other descriptor, no blocked or ignored signal; and
    // it leads a process group of its own, which End ends whole.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int error = posix_spawn_file_actions_init(&actions);
    if (error == 0) {
        error = posix_spawnattr_init(&attributes);
        if (error != 0) posix_spawn_file_actions_destroy(&actions);
    }
    if (error != 0) {
        close(ends[0]);
        close(ends[1]);
        *detail = static_cast<DWORD>(error);
        return ADDIN_ERROR_HELPER_REFUSED;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, ends[1], kChannelDescriptor);
    // A confined process gets no standard descriptor of the host's: all three on /dev/null.
    if (error == 0 && (program.confined || program.standardOutput >= 0 || program.standardError >= 0))
        error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (error == 0 && program.confined)
        error = posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (error == 0 && program.confined)
        error = posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (error == 0 && !program.confined && program.standardOutput >= 0)
        error = posix_spawn_file_actions_adddup2(&actions, program.standardOutput, 1);
    if (error == 0 && !program.confined && program.standardError >= 0)
        error = posix_spawn_file_actions_adddup2(&actions, program.standardError, 2);
    if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, kChannelDescriptor + 1);
    if (error == 0 && program.folder != nullptr)
        error = posix_spawn_file_actions_addchdir_np(&actions, program.folder);
    if (error == 0)
        error = posix_spawnattr_setflags(
            &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (error == 0) error = posix_spawnattr_setpgroup(&attributes, 0);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &all);
    pid_t child = -1;
    // The system says whether the program could be run: an exit code could be anyone's.
    if (error == 0)
        error = posix_spawn(&child, program.path, &actions, &attributes, const_cast<char* const*>(argv),
                            program.confined ? const_cast<char* const*>(environment.variables) : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(ends[1]);
    if (error != 0) {
        close(ends[0]);
        *detail = static_cast<DWORD>(error);
        if (error == ENOENT || error == ENOTDIR) return ADDIN_ERROR_HELPER_MISSING;
        if (error == ENOEXEC) return ADDIN_ERROR_HELPER_MISMATCHED;
        return ADDIN_ERROR_HELPER_REFUSED;
    }
    helper->process = child;
    helper->channel = ends[0];
    helper->id = static_cast<DWORD>(child);
    helper->ended = pidfd_open(child, 0);
    return ERROR_SUCCESS;
}

Transfer Send(Process* helper, const void* bytes, size_t count, const Deadline& deadline) {
    const auto* from = static_cast<const unsigned char*>(bytes);
    return Move(helper, count, deadline, POLLOUT, [&](size_t done) {
        return send(helper->channel, from + done, count - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
}

Transfer Receive(Process* helper, void* bytes, size_t count, const Deadline& deadline) {
    auto* to = static_cast<unsigned char*>(bytes);
    return Move(helper, count, deadline, POLLIN,
                [&](size_t done) { return recv(helper->channel, to + done, count - done, MSG_DONTWAIT); });
}

bool Running(const Process& helper) {
    if (HasEnded(helper)) return false;
    // An ended helper has closed its end: the channel reads as ended. A signal that interrupts the
    // look says nothing of the helper: it is looked at again.
    pollfd watched = {helper.channel, POLLIN, 0};
    int ready;
    do {
        ready = poll(&watched, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // Nothing to read, or a look that failed: the process runs, as the system said above.
    if (ready <= 0) return true;
    char byte = 0;
    // Only the channel's end says that the helper is going.
    return recv(helper.channel, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
}

bool Unasked(const Process& helper) {
    char byte = 0;
    return recv(helper.channel, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

bool ChannelClosed(const Process& process) {
    pollfd watched = {process.channel, POLLIN, 0};
    if (poll(&watched, 1, 0) <= 0) return false;
    char byte = 0;
    return recv(process.channel, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool EndsWithin(Process* process, DWORD milliseconds, Ending* ending) {
    return EndsUntaken(*process, milliseconds, ending);
}

void CloseChannel(Process* process) {
    if (process->channel >= 0) close(process->channel);
    process->channel = -1;
}

Ending End(Process* helper, DWORD ownMilliseconds) {
    const DWORD started = Now();
    CloseChannel(helper);
    if (helper->ended >= 0) close(helper->ended);
    helper->ended = -1;
    if (ownMilliseconds > kGraceMilliseconds) ownMilliseconds = kGraceMilliseconds;
    Ending ending = {false, true, 0};  // unless it ends by itself
    EndsUntaken(*helper, ownMilliseconds, &ending);
    // Whatever is left of its process group goes with it, before the helper's end is taken: after,
    // the group's number may be another's.
    kill(-helper->process, SIGKILL);
    const DWORD spent = Now() - started;
    // SIGKILL is not refused: this wait ends within the grace but on a system that stalls.
    if (!Reap(helper, spent < kGraceMilliseconds ? kGraceMilliseconds - spent : 0))
        Reap(helper, kGraceMilliseconds);
    return ending;
}

DWORD Now() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<DWORD>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                              static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

}  // namespace contained
