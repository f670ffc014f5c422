// The helper natively: a socket pair, the helper's end kept across exec, fork and exec.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "child_process.h"
#include "helper_process.h"
#include "isolation/wire.h"

std::string Describe(const Ending& ending) {
    switch (ending.kind) {
        case Ending::Kind::kRunning: return "still running";
        case Ending::Kind::kExited: return "exited with code " + std::to_string(ending.code);
        // The trailing "" is reached only by a value outside the enum.
        case Ending::Kind::kSignaled: return "ended by " + hostkit::SignalText(static_cast<int>(ending.code));
    }
    return "";
}

std::string ProgramFolder() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "./";
    const std::string program(path, static_cast<size_t>(length));
    // Keeps everything through the last '/': "/opt/q/bin/tests" gives "/opt/q/bin/".
    return program.substr(0, program.rfind('/') + 1);
}

// channel is -1 and pid 0 when there is none; ending caches the reaped status, because waitpid
// reports a child's end only once.
struct HelperProcess::Platform {
    int channel = -1;
    pid_t pid = 0;
    Ending ending;
};

HelperProcess::HelperProcess() : platform_(new Platform) {}

HelperProcess::~HelperProcess() {
    CloseChannel();
    // Only a child not yet reaped is killed and then reaped, so no zombie is left and a reaped
    // pid, which may be reused, is never signalled.
    if (platform_->pid > 0 && platform_->ending.kind == Ending::Kind::kRunning) {
        kill(platform_->pid, SIGKILL);
        waitpid(platform_->pid, nullptr, 0);
    }
}

bool HelperProcess::Start(const std::vector<std::string>& arguments, std::string* error,
                          const std::string& folder) {
    int ends[2];
    // Both ends close on exec, so neither leaks into any other child; only the forked child clears
    // the flag on its own end.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        *error = std::string("socketpair: ") + strerror(errno);
        return false;
    }
    const std::string program = ProgramFolder() + wire::kHelperName;
    std::vector<std::string> words = {program};
    for (std::string argument : arguments) {
        const size_t mark = argument.find("{channel}");
        // Only the first "{channel}" (nine characters) is replaced: with the helper's end at 5,
        // "x{channel}" becomes "x5".
        if (mark != std::string::npos) argument.replace(mark, 9, std::to_string(ends[1]));
        words.push_back(argument);
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // In the child, only the helper's end survives execv; this process's end still closes on
        // exec.
        fcntl(ends[1], F_SETFD, 0);
        // Distinct exit codes tell a failed chdir (126) from a failed execv (127).
        if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // Closing this process's copy of the helper's end means that once the helper ends, reads here
    // see end of stream.
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        *error = std::string("fork: ") + strerror(errno);
        return false;
    }
    platform_->channel = ends[0];
    platform_->pid = pid;
    return true;
}

bool HelperProcess::Send(const void* bytes, size_t count) {
    const auto* at = static_cast<const char*>(bytes);
    while (count > 0) {
        // With MSG_NOSIGNAL, a closed peer yields an error rather than SIGPIPE; an interrupted
        // send is retried, and an error or 0 is false.
        const ssize_t wrote = send(platform_->channel, at, count, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        at += wrote;
        count -= static_cast<size_t>(wrote);
    }
    return true;
}

bool HelperProcess::Receive(void* bytes, size_t count, int milliseconds) {
    auto* at = static_cast<char*>(bytes);
    while (count > 0) {
        pollfd watched = {platform_->channel, POLLIN, 0};
        // Each wait for data gets the full `milliseconds`, so a reply that arrives in pieces may
        // take longer in total; a timeout or a poll error is false.
        if (poll(&watched, 1, milliseconds) <= 0) return false;
        const ssize_t got = recv(platform_->channel, at, count, 0);
        if (got < 0 && errno == EINTR) continue;
        // recv returning 0 means the helper closed its end.
        if (got <= 0) return false;
        at += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}

void HelperProcess::CloseChannel() {
    if (platform_->channel >= 0) close(platform_->channel);
    platform_->channel = -1;
}

Ending HelperProcess::Wait(int milliseconds) {
    Platform& p = *platform_;
    // The child is checked every 10 ms, and `waited` counts only the pauses: with 25 ms the checks
    // come at 0, 10, 20 and 30, about 30 ms in all. Once an ending is cached, the loop is skipped.
    for (int waited = 0; p.pid > 0 && p.ending.kind == Ending::Kind::kRunning; waited += 10) {
        int status = 0;
        if (waitpid(p.pid, &status, WNOHANG) == p.pid) {
            p.ending = WIFSIGNALED(status) ? Ending::Signaled(static_cast<uint32_t>(WTERMSIG(status)))
                                           : Ending::Exited(static_cast<uint32_t>(WEXITSTATUS(status)));
            break;
        }
        if (waited >= milliseconds) break;
        const timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return p.ending;
}
