// The probe's channel natively: a stream socket, descriptor 3 as the supervisor's mechanism gives
// it; a thread that ends the probe's process group when the supervisor's end closes; and the
// last-chance handler, which tells the supervisor of a fatal signal before it ends the process.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <ucontext.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "channel.h"

namespace qelhost {
namespace probe {
namespace {

int channel = -1;
// The program as the loader names it in dladdr's answer, and its full path.
char programName[PATH_MAX];
char programPath[PATH_MAX];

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

// The last chance: which signal and where, to the supervisor; then the signal again, now with its
// default action, which ends the process as the supervisor will read it.
void LastChance(int signal, siginfo_t* info, void* context) {
    const int saved = errno;
    const uintptr_t pc = FaultingInstruction(context);
    Dl_info where = {};
    const char* module = "";
    uintptr_t base = 0;
    if (pc != 0 && dladdr(reinterpret_cast<void*>(pc), &where) != 0 && where.dli_fname != nullptr) {
        module = where.dli_fname;
        if (*module == '\0' || std::strcmp(module, programName) == 0) module = programPath;
        base = reinterpret_cast<uintptr_t>(where.dli_fbase);
    }
    const bool touched = signal == SIGSEGV || signal == SIGBUS;
    char payload[4096];
    protocol::FixedFields fields(payload, sizeof payload);
    fields.Add(protocol::message::kCrash)
        .Add(static_cast<uint64_t>(signal))
        .Add(static_cast<uint64_t>(pc))
        .Add(touched ? "touch" : "")
        .Add(touched ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info->si_addr)) : uint64_t{0})
        .Add(module)
        .Add(static_cast<uint64_t>(base));
    if (fields.fits()) SayFromHandler(payload, fields.length());
    errno = saved;
    raise(signal);
}

}  // namespace

bool OpenChannel(const std::string& value) {
    if (value.empty() || value.size() > 7 || value.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const int descriptor = std::atoi(value.c_str());
    if (fcntl(descriptor, F_GETFD) < 0) return false;
    fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    channel = descriptor;
    return true;
}

bool WriteChannel(const void* bytes, size_t count, bool /*crashing*/) {
    const auto* at = static_cast<const char*>(bytes);
    while (channel >= 0 && count > 0) {
        const ssize_t wrote = send(channel, at, count, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        at += wrote;
        count -= static_cast<size_t>(wrote);
    }
    return count == 0;
}

bool ReadChannel(void* bytes, size_t count) {
    auto* at = static_cast<char*>(bytes);
    while (channel >= 0 && count > 0) {
        const ssize_t got = recv(channel, at, count, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += got;
        count -= static_cast<size_t>(got);
    }
    return count == 0;
}

void ArmLastChance() {
    const ssize_t length = readlink("/proc/self/exe", programPath, sizeof programPath - 1);
    programPath[length > 0 ? length : 0] = '\0';
    Dl_info self = {};
    if (dladdr(reinterpret_cast<void*>(&ArmLastChance), &self) != 0 && self.dli_fname != nullptr)
        std::strncpy(programName, self.dli_fname, sizeof programName - 1);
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

void WatchSupervisor() {
    const int watched = channel;
    std::thread([watched] {
        // The supervisor writes nothing after the task: anything readable is its end closing. A
        // descriptor closed under the probe is no word of the supervisor's: the next message the
        // probe sends finds it gone.
        pollfd end = {watched, POLLIN, 0};
        while (poll(&end, 1, -1) < 0 && errno == EINTR) {
        }
        if ((end.revents & POLLNVAL) == 0) kill(0, SIGKILL);
    }).detach();
}

void EndNow(uint32_t code) {
    _exit(static_cast<int>(code));
}

}  // namespace probe
}  // namespace qelhost
