// Helper processes natively: each forked into a process group of its own, which ends with it, and
// spoken to over a socket pair, its end the one descriptor it keeps. A host that is killed closes
// its end of every channel, and a helper watches its channel for that even while the library
// converts, and ends (PR_SET_PDEATHSIG would not do: it follows the thread that forked, and an
// idle helper serves the instance's other threads after that one has ended).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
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
// A helper's exit code when it could not be run at all.
constexpr int kNotRun = 127;

bool CopyInto(char* out, size_t size, const char* text) {
    const size_t length = strlen(text);
    if (length + 1 > size) return false;
    memcpy(out, text, length + 1);
    return true;
}

// In the forked child, where only async-signal-safe calls may be made: becomes the helper.
[[noreturn]] void BecomeHelper(const char* const* argv, int channel, pid_t parent) {
    setpgid(0, 0);
    if (getppid() != parent) _exit(kNotRun);  // the host ended already
    if (channel == kChannelDescriptor) {
        // Already where it belongs: it only loses its close-on-exec.
        int flags = fcntl(channel, F_GETFD);
        if (flags < 0 || fcntl(channel, F_SETFD, flags & ~FD_CLOEXEC) < 0) _exit(kNotRun);
    } else if (dup2(channel, kChannelDescriptor) < 0) {
        _exit(kNotRun);
    }
    // Nothing else of the host's goes with it.
    if (syscall(SYS_close_range, kChannelDescriptor + 1, ~0u, 0) != 0) {
        for (int descriptor = kChannelDescriptor + 1; descriptor < 65536; ++descriptor) close(descriptor);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], const_cast<char* const*>(argv));
    _exit(kNotRun);
}

// Waits for the helper's channel to be ready for `events`, for at most `milliseconds`.
Transfer Ready(const Helper& helper, short events, DWORD milliseconds) {
    pollfd watched = {helper.channel, events, 0};
    const int ready =
        poll(&watched, 1, static_cast<int>(milliseconds > 0x7FFFFFFF ? 0x7FFFFFFF : milliseconds));
    if (ready == 0) return Transfer::kTimedOut;
    if (ready < 0 && errno == EINTR) return Transfer::kDone;  // looked at again by the caller
    return ready < 0 ? Transfer::kEnded : Transfer::kDone;
}

template <typename Operation>
Transfer Move(Helper* helper, size_t count, DWORD milliseconds, short events, Operation operation) {
    const DWORD started = Now();
    size_t done = 0;
    while (done < count) {
        const DWORD spent = Now() - started;
        if (spent >= milliseconds) return Transfer::kTimedOut;
        const Transfer ready = Ready(*helper, events, milliseconds - spent);
        if (ready != Transfer::kDone) return ready;
        const ssize_t moved = operation(done);
        if (moved < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (moved <= 0) return Transfer::kEnded;
        done += static_cast<size_t>(moved);
    }
    return Transfer::kDone;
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

DWORD MakeContainment(Containment* containment, DWORD* /*detail*/) {
    containment->job = nullptr;
    return ERROR_SUCCESS;
}

void EndContainment(Containment* /*containment*/) {}

DWORD Start(const Paths& paths, const Containment& /*containment*/, DWORD idleSeconds, Helper* helper,
            DWORD* detail) {
    memset(helper, 0, sizeof *helper);
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        *detail = ERROR_TOO_MANY_OPEN_FILES;
        return ADDIN_ERROR_HELPER_REFUSED;
    }
    char channel[12];
    DecimalText(channel, kChannelDescriptor);
    char idle[12];
    DecimalText(idle, idleSeconds);
    const char* argv[] = {paths.helper,  wire::kChannelSwitch, channel, wire::kLibrarySwitch,
                          paths.library, wire::kIdleSwitch,    idle,    nullptr};
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) BecomeHelper(argv, ends[1], parent);
    close(ends[1]);
    if (child < 0) {
        close(ends[0]);
        *detail = ERROR_NOT_ENOUGH_MEMORY;
        return ADDIN_ERROR_HELPER_REFUSED;
    }
    setpgid(child, child);  // as the child does, whichever comes first
    helper->process = child;
    helper->channel = ends[0];
    helper->id = static_cast<DWORD>(child);
    return ERROR_SUCCESS;
}

Transfer Send(Helper* helper, const void* bytes, size_t count, DWORD milliseconds) {
    const auto* from = static_cast<const unsigned char*>(bytes);
    return Move(helper, count, milliseconds, POLLOUT, [&](size_t done) {
        return send(helper->channel, from + done, count - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
}

Transfer Receive(Helper* helper, void* bytes, size_t count, DWORD milliseconds) {
    auto* to = static_cast<unsigned char*>(bytes);
    return Move(helper, count, milliseconds, POLLIN,
                [&](size_t done) { return recv(helper->channel, to + done, count - done, MSG_DONTWAIT); });
}

bool Running(const Helper& helper) {
    // An ended helper has closed its end: the channel reads as ended, or holds bytes nobody asked
    // for; a running idle one has nothing to read.
    pollfd watched = {helper.channel, POLLIN, 0};
    return poll(&watched, 1, 0) == 0;
}

Ending End(Helper* helper, DWORD lateMilliseconds) {
    Ending ending = {false, 0};
    if (helper->channel >= 0) close(helper->channel);
    helper->channel = -1;
    int status = 0;
    pid_t waited = 0;
    const DWORD started = Now();
    for (;;) {
        waited = waitpid(helper->process, &status, WNOHANG);
        if (waited != 0 || Now() - started >= lateMilliseconds) break;
        const timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    // Whatever is left of its process group goes with it.
    kill(-helper->process, SIGKILL);
    if (waited == 0) {
        while ((waited = waitpid(helper->process, &status, 0)) < 0 && errno == EINTR) {
        }
    }
    if (waited == helper->process && WIFSIGNALED(status)) {
        ending.crashed = true;
        ending.code = static_cast<DWORD>(WTERMSIG(status));
    } else if (waited == helper->process && WIFEXITED(status)) {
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
