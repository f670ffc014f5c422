// The helper natively: the channel is a descriptor of a connected stream socket; a fatal signal
// raised while the library runs ends the process by that signal, which the add-in reads. It
// confines itself (confine_posix.h) and says how before it loads the library. A thread of its own,
// started once it is confined, watches the channel for the add-in's end of it to close, and ends
// the helper then, also while the library converts: so a helper whose host was killed ends with
// it (on Windows the job does that).
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>

#include "confine_posix.h"
#include "helper.h"

namespace {

// The Win32 code the Hello gives for a library without both calls, as on Windows.
constexpr uint32_t kProcedureNotFound = 127;

int channel = -1;
int idleMilliseconds = -1;  // poll's "no limit"

// A command line the helper cannot use: said in a Hello when it names a stream socket, and on
// standard error.
[[noreturn]] void Refuse(const char* what, uint64_t named) {
    int type = 0;
    socklen_t length = sizeof type;
    if (named != 0 && named <= INT_MAX &&
        getsockopt(static_cast<int>(named), SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
        type == SOCK_STREAM) {
        channel = static_cast<int>(named);
        helper::SayUsage();
    }
    fprintf(stderr, "QELALTF-convert: %s; %s\n", what, helper::kUsage);
    _exit(wire::kExitUsage);
}

// Waits at most the idle time until the channel can be read (POLLIN) or written (POLLOUT): 1 when
// it can, 0 when the time ran out, -1 when it broke.
int Await(short events) {
    for (;;) {
        pollfd watched = {channel, events, 0};
        const int ready = poll(&watched, 1, idleMilliseconds);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return -1;
        return ready;
    }
}

// Loads the library by its path, with every symbol bound now, and finds both calls by their
// names. Gives 0, or why not: why the file cannot be opened, or ENOEXEC for a file that the loader
// refuses (no library, one of another machine, a library it needs that is missing); what dlerror
// says goes to standard error, which the add-in's host keeps.
uint32_t LoadLibraryCalls(const char* path, helper::Library* library) {
    void* module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* why = dlerror();
        const int file = open(path, O_RDONLY | O_CLOEXEC);
        const int error = file < 0 ? errno : ENOEXEC;
        if (file >= 0) close(file);
        fprintf(stderr, "QELALTF-convert: cannot load the conversion library: %s\n",
                why != nullptr ? why : path);
        return static_cast<uint32_t>(error);
    }
    void* convert = dlsym(module, "QelConvertDocument");
    void* recognize = dlsym(module, "QelRecognizeDocument");
    if (convert == nullptr || recognize == nullptr) return kProcedureNotFound;
    library->convert = reinterpret_cast<helper::ConvertCall>(convert);
    library->recognize = reinterpret_cast<helper::RecognizeCall>(recognize);
    return 0;
}

// Waits until the add-in's end of the channel closes, and ends the helper.
void* WatchChannel(void*) {
    for (;;) {
        pollfd watched = {channel, POLLRDHUP, 0};
        const int ready = poll(&watched, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0)
            _exit(wire::kExitChannelClosed);
    }
}

}  // namespace

namespace helper {

Received ReadChannel(void* record, size_t bytes) {
    auto* at = static_cast<char*>(record);
    while (bytes > 0) {
        const int ready = Await(POLLIN);
        if (ready == 0) return Received::kIdle;
        if (ready < 0) return Received::kClosed;
        const ssize_t got = recv(channel, at, bytes, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (got <= 0) return Received::kClosed;
        at += got;
        bytes -= static_cast<size_t>(got);
    }
    return Received::kRecord;
}

bool WriteChannel(const void* record, size_t bytes) {
    const auto* at = static_cast<const char*>(record);
    while (bytes > 0) {
        const ssize_t wrote = send(channel, at, bytes, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (Await(POLLOUT) <= 0) return false;
            continue;
        }
        if (wrote <= 0) return false;
        at += wrote;
        bytes -= static_cast<size_t>(wrote);
    }
    return true;
}

}  // namespace helper

// Under AddressSanitizer a fault in the library still ends the helper by its signal, as in any
// other build, rather than by the sanitizer's report and exit code.
#if defined(__SANITIZE_ADDRESS__)
#define QEL_HELPER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QEL_HELPER_ASAN 1
#endif
#endif
#ifdef QEL_HELPER_ASAN
extern "C" const char* __asan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0";
}
#endif

int main(int argc, char** argv) {
    // A write to an add-in that has gone is a closed channel, not a signal.
    signal(SIGPIPE, SIG_IGN);
    helper::Arguments<char> arguments = {};
    if (!helper::ParseArguments(argc, argv, &arguments))
        Refuse("this command line is not one it takes", helper::ChannelOf(argc, argv));
    int type = 0;
    socklen_t length = sizeof type;
    channel = arguments.channel <= INT_MAX ? static_cast<int>(arguments.channel) : -1;
    if (channel < 0 || getsockopt(channel, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        Refuse("the channel it was given is no stream socket it inherited", 0);
    // The channel is this process's alone: a program the library runs does not inherit it.
    fcntl(channel, F_SETFD, FD_CLOEXEC);
    if (arguments.idleSeconds != 0)
        idleMilliseconds =
            arguments.idleSeconds > INT_MAX / 1000 ? INT_MAX : static_cast<int>(arguments.idleSeconds * 1000);

    // Confined before any code of the library's runs, and said so while the helper alone speaks.
    char libraryFolder[PATH_MAX];
    const char* slash = strrchr(arguments.library, '/');
    const size_t folderLength = slash == nullptr ? 0 : static_cast<size_t>(slash - arguments.library);
    if (folderLength + 2 > sizeof libraryFolder) Refuse("the library's path is too long", 0);
    memcpy(libraryFolder, slash == nullptr ? "." : arguments.library, slash == nullptr ? 1 : folderLength);
    libraryFolder[slash == nullptr ? 1 : folderLength] = '\0';
    if (folderLength == 0 && slash != nullptr) memcpy(libraryFolder, "/", 2);
    const helper::Confining confining = {libraryFolder, arguments.workspace, arguments.memoryMiB,
                                         arguments.confine};
    wire::Confinement confinement;
    const bool confined = helper::Confine(confining, &confinement);
    if (!helper::SayConfinement(confinement)) _exit(wire::kExitChannelClosed);
    if (!confined) _exit(wire::kExitConfinementRefused);

    pthread_t watcher;
    if (pthread_create(&watcher, nullptr, WatchChannel, nullptr) != 0) _exit(wire::kExitChannelClosed);

    helper::Library library = {};
    const uint32_t loadError = LoadLibraryCalls(arguments.library, &library);
    // Ends without running the library's code at unload, so that the helper ends with its own code.
    _exit(static_cast<int>(helper::Serve(loadError, library)));
}
