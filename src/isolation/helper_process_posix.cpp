// Helper processes natively: each spawned into a process group of its own, which ends with it, and
// spoken to over a socket pair, its end the one descriptor it keeps. A host that is killed closes
// its end of every channel, and a helper watches its channel for that even while the library
// converts, and ends (PR_SET_PDEATHSIG would not do: it follows the thread that forked, and an
// idle helper serves the instance's other threads after that one has ended).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "addin_interface.h"
#include "extract/qeltext.h"
#include "isolation/helper_process.h"
#include "isolation/wire.h"

namespace isolation {
namespace {

// The descriptor the helper's end of the channel has in the helper.
constexpr int kChannelDescriptor = 3;

bool CopyInto(char* out, size_t size, const char* text) {
    const size_t length = strlen(text);
    if (length + 1 > size) return false;
    memcpy(out, text, length + 1);
    return true;
}

// Waits for the helper's channel to be ready for `events` before the deadline.
Transfer Ready(const Helper& helper, short events, const Deadline& deadline) {
    const DWORD left = Remaining(deadline);
    if (left == 0) return Transfer::kTimedOut;
    pollfd watched = {helper.channel, events, 0};
    const int ready = poll(&watched, 1, static_cast<int>(left > 0x7FFFFFFF ? 0x7FFFFFFF : left));
    if (ready == 0) return Transfer::kTimedOut;
    if (ready < 0 && errno == EINTR) return Transfer::kDone;  // looked at again by the caller
    return ready < 0 ? Transfer::kEnded : Transfer::kDone;
}

template <typename Operation>
Transfer Move(Helper* helper, size_t count, const Deadline& deadline, short events, Operation operation) {
    size_t done = 0;
    while (done < count) {
        const Transfer ready = Ready(*helper, events, deadline);
        if (ready != Transfer::kDone) return ready;
        const ssize_t moved = operation(done);
        if (moved < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (moved <= 0) return Transfer::kEnded;
        done += static_cast<size_t>(moved);
    }
    return Transfer::kDone;
}

// Waits for the helper to end, for at most `milliseconds`: whether it has, with its status.
bool EndsWithin(pid_t process, DWORD milliseconds, int* status) {
    const DWORD started = Now();
    for (;;) {
        const pid_t waited = waitpid(process, status, WNOHANG);
        if (waited == process) return true;
        if (waited < 0 && errno != EINTR) return false;
        if (Now() - started >= milliseconds) return false;
        const timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

}  // namespace

DWORD FindPaths(Paths* paths, DWORD* detail) {
    *detail = 0;
    Dl_info self = {};
    if (dladdr(reinterpret_cast<void*>(&FindPaths), &self) == 0 || self.dli_fname == nullptr ||
        !CopyInto(paths->helper, kLongestPath, self.dli_fname)) {
        *detail = ERROR_FILE_NOT_FOUND;
        return ADDIN_ERROR_HELPER_MISSING;
    }
    char* slash = strrchr(paths->helper, '/');
    const size_t folder = slash != nullptr ? static_cast<size_t>(slash - paths->helper) + 1 : 0;
    paths->helper[folder] = '\0';
    if (folder + sizeof wire::kHelperName > kLongestPath) {
        *detail = ERROR_FILENAME_EXCED_RANGE;
        return ADDIN_ERROR_HELPER_MISSING;
    }
    memcpy(paths->helper + folder, wire::kHelperName, sizeof wire::kHelperName);
    if (access(paths->helper, X_OK) != 0) {
        *detail = errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
        return *detail == ERROR_FILE_NOT_FOUND ? ADDIN_ERROR_HELPER_MISSING : ADDIN_ERROR_HELPER_REFUSED;
    }
    // The library the add-in's own calls are bound to.
    Dl_info library = {};
    if (dladdr(reinterpret_cast<void*>(&QelConvertDocument), &library) == 0 || library.dli_fname == nullptr ||
        !CopyInto(paths->library, kLongestPath, library.dli_fname)) {
        *detail = ERROR_FILE_NOT_FOUND;
        return ADDIN_ERROR_HELPER_LIBRARY_NOT_LOADED;
    }
    return ERROR_SUCCESS;
}

DWORD Start(const Paths& paths, DWORD idleSeconds, Helper* helper, DWORD* detail) {
    memset(helper, 0, sizeof *helper);
    helper->channel = -1;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        *detail = ERROR_TOO_MANY_OPEN_FILES;
        return ADDIN_ERROR_HELPER_REFUSED;
    }
    // The helper's end goes to kChannelDescriptor by a dup2, which only clears close-on-exec for a
    // descriptor that is not already there.
    if (ends[1] == kChannelDescriptor) {
        const int moved = fcntl(ends[1], F_DUPFD_CLOEXEC, kChannelDescriptor + 1);
        close(ends[1]);
        ends[1] = moved;
        if (moved < 0) {
            close(ends[0]);
            *detail = ERROR_TOO_MANY_OPEN_FILES;
            return ADDIN_ERROR_HELPER_REFUSED;
        }
    }
    char channel[12];
    DecimalText(channel, kChannelDescriptor);
    char idle[12];
    DecimalText(idle, idleSeconds);
    const char* argv[] = {paths.helper,  wire::kChannelSwitch, channel, wire::kLibrarySwitch,
                          paths.library, wire::kIdleSwitch,    idle,    nullptr};
    // The helper keeps its end of the channel and nothing else of the host's: no other descriptor,
    // no blocked or ignored signal; and it leads a process group of its own, which End ends whole.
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
        *detail = ERROR_NOT_ENOUGH_MEMORY;
        return ADDIN_ERROR_HELPER_REFUSED;
    }
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, ends[1], kChannelDescriptor);
    if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&actions, kChannelDescriptor + 1);
    if (error == 0)
        error = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                          POSIX_SPAWN_SETSIGDEF);
    if (error == 0) error = posix_spawnattr_setpgroup(&attributes, 0);
    if (error == 0) error = posix_spawnattr_setsigmask(&attributes, &none);
    if (error == 0) error = posix_spawnattr_setsigdefault(&attributes, &all);
    pid_t child = -1;
    // The system says whether the program could be run: an exit code could be anyone's.
    if (error == 0)
        error = posix_spawn(&child, paths.helper, &actions, &attributes, const_cast<char* const*>(argv), environ);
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
    return ERROR_SUCCESS;
}

Transfer Send(Helper* helper, const void* bytes, size_t count, const Deadline& deadline) {
    const auto* from = static_cast<const unsigned char*>(bytes);
    return Move(helper, count, deadline, POLLOUT, [&](size_t done) {
        return send(helper->channel, from + done, count - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
}

Transfer Receive(Helper* helper, void* bytes, size_t count, const Deadline& deadline) {
    auto* to = static_cast<unsigned char*>(bytes);
    return Move(helper, count, deadline, POLLIN,
                [&](size_t done) { return recv(helper->channel, to + done, count - done, MSG_DONTWAIT); });
}

bool Quiet(const Helper& helper) {
    // An ended helper has closed its end: the channel reads as ended, or holds bytes nobody asked
    // for; a running idle one has nothing to read.
    pollfd watched = {helper.channel, POLLIN, 0};
    return poll(&watched, 1, 0) == 0;
}

Ending End(Helper* helper, DWORD ownMilliseconds) {
    const DWORD started = Now();
    Ending ending = {false, false, 0};
    if (helper->channel >= 0) close(helper->channel);
    helper->channel = -1;
    if (ownMilliseconds > kGraceMilliseconds) ownMilliseconds = kGraceMilliseconds;
    int status = 0;
    const bool endedItself = EndsWithin(helper->process, ownMilliseconds, &status);
    // Whatever is left of its process group goes with it.
    kill(-helper->process, SIGKILL);
    if (!endedItself) {
        ending.endedByUs = true;
        const DWORD spent = Now() - started;
        // SIGKILL is not refused: this wait ends within the grace but on a system that stalls.
        if (!EndsWithin(helper->process, spent < kGraceMilliseconds ? kGraceMilliseconds - spent : 0, &status))
            EndsWithin(helper->process, kGraceMilliseconds, &status);
        return ending;
    }
    if (WIFSIGNALED(status)) {
        ending.crashed = true;
        ending.code = static_cast<DWORD>(WTERMSIG(status));
    } else if (WIFEXITED(status)) {
        ending.code = static_cast<DWORD>(WEXITSTATUS(status));
    }
    return ending;
}

DWORD Now() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<DWORD>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                              static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

void Tell(const char* text) {
    char line[600];
    const size_t length = strnlen(text, sizeof line - 2);
    memcpy(line, text, length);
    line[length] = '\n';
    ssize_t written = write(STDERR_FILENO, line, length + 1);
    (void)written;
}

void LetOthersRun() {
    sched_yield();
}

}  // namespace isolation
