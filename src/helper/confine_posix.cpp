// The helper's confinement natively, set up by the helper itself before it loads the library, each
// layer with the kernel's own means and each reported as the kernel answered (wire::Confinement):
//   - the memory limit: the address space held to --memory-mib (RLIMIT_AS);
//   - no new privileges (PR_SET_NO_NEW_PRIVS): nothing it runs gains a right, and Landlock and
//     seccomp may be set up without any;
//   - not dumpable (PR_SET_DUMPABLE 0): no other process of the user's attaches to it or reads its
//     memory, and it leaves no core;
//   - file access (Landlock, at the ABI the kernel has): the library's folder and the system's
//     libraries, the loader's cache and the locale files read and executed, the workspace read and
//     written (regular files only), nothing else; from ABI 4 no TCP bind or connect, from ABI 6 no
//     signal to a process outside it and no abstract socket of another's;
//   - system calls (seccomp): no ptrace, no other process's memory or descriptors, no new process
//     (fork, vfork, clone without CLONE_THREAD; clone3 answers ENOSYS so that the C library falls
//     back to clone for its threads), no program run, no socket, no signal to another process, no
//     System V object, no io_uring (which would carry calls past the filter), no namespace. A call
//     refused answers EPERM: what the library makes of that is its own answer.
// Each is applied to the process before any other thread of the helper's exists.
#include "confine_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace helper {
namespace {

// Landlock's interface, as the kernel has it (linux/landlock.h). Debian 12's headers know the
// first two ABIs: what later ones added is written here, with the ABI that added it.
constexpr unsigned kLandlockCreateVersion = 1u << 0;  // LANDLOCK_CREATE_RULESET_VERSION
constexpr int kLandlockRulePathBeneath = 1;           // LANDLOCK_RULE_PATH_BENEATH
constexpr uint64_t kExecute = 1ull << 0;
constexpr uint64_t kWriteFile = 1ull << 1;
constexpr uint64_t kReadFile = 1ull << 2;
constexpr uint64_t kReadDir = 1ull << 3;
constexpr uint64_t kRemoveFile = 1ull << 5;
constexpr uint64_t kMakeRegular = 1ull << 8;
constexpr uint64_t kTruncate = 1ull << 14;            // ABI 3
constexpr uint64_t kNetBindTcp = 1ull << 0;           // ABI 4
constexpr uint64_t kNetConnectTcp = 1ull << 1;        // ABI 4
constexpr uint64_t kScopeAbstractSocket = 1ull << 0;  // ABI 6
constexpr uint64_t kScopeSignal = 1ull << 1;          // ABI 6

// Every file access right of an ABI: rights a ruleset handles are denied where no rule grants them.
uint64_t FileRights(long abi) {
    uint64_t rights = (1ull << 13) - 1;  // ABI 1: execute to make a symbolic link
    if (abi >= 2) rights |= 1ull << 13;  // refer: a link or rename across folders
    if (abi >= 3) rights |= kTruncate;
    if (abi >= 5) rights |= 1ull << 15;  // ioctl on a device
    return rights;
}

// The ruleset's attributes, the longest the helper knows; the kernel is given the part its ABI has.
struct RulesetAttributes {
    uint64_t handledFileAccess;
    uint64_t handledNetAccess;  // ABI 4
    uint64_t scoped;            // ABI 6
};

struct __attribute__((packed)) PathBeneath {
    uint64_t allowed;
    int32_t parent;
};

// The system's files that the loader, the C library and a library's runtime read: read and run.
constexpr const char* kSystemFolders[] = {
    "/usr",
    "/lib",
    "/lib64",
    "/lib32",
    "/etc/ld.so.cache",
    "/etc/ld.so.preload",
    "/etc/localtime",
    "/etc/locale.alias",
    "/etc/gconv",
    "/etc/nsswitch.conf",
    // Its own process's files, which a sanitizer's runtime reads (its own maps).
    "/proc/self",
};

LayerResult Refused(int error) {
    return {wire::kRefused, static_cast<uint32_t>(error)};
}

// Grants `rights` beneath `path`; a path the system does not have is passed over.
int Grant(int ruleset, const char* path, uint64_t rights, uint64_t handled) {
    const int opened = open(path, O_PATH | O_CLOEXEC);
    if (opened < 0) return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
    // A file is granted what a file can be granted: no right on a folder's entries.
    struct stat status;
    uint64_t granted = rights & handled;
    if (fstat(opened, &status) == 0 && !S_ISDIR(status.st_mode))
        granted &= kExecute | kReadFile | kWriteFile | kTruncate;
    const PathBeneath rule = {granted, opened};
    const long added = syscall(__NR_landlock_add_rule, ruleset, kLandlockRulePathBeneath, &rule, 0);
    const int error = errno;
    close(opened);
    return added == 0 ? 0 : error;
}

LayerResult FileAccess(const Confining& confining) {
    const long abi = syscall(__NR_landlock_create_ruleset, nullptr, 0, kLandlockCreateVersion);
    // A kernel built without Landlock, or that has it turned off, has no such layer.
    if (abi < 0)
        return errno == ENOSYS || errno == EOPNOTSUPP
                   ? LayerResult{wire::kAbsent, static_cast<uint32_t>(errno)}
                   : Refused(errno);
    RulesetAttributes attributes = {FileRights(abi), 0, 0};
    size_t size = sizeof attributes.handledFileAccess;
    if (abi >= 4) {
        attributes.handledNetAccess = kNetBindTcp | kNetConnectTcp;
        size = offsetof(RulesetAttributes, scoped);
    }
    if (abi >= 6) {
        attributes.scoped = kScopeAbstractSocket | kScopeSignal;
        size = sizeof attributes;
    }
    const int ruleset = static_cast<int>(syscall(__NR_landlock_create_ruleset, &attributes, size, 0));
    if (ruleset < 0) return Refused(errno);
    const uint64_t readAndRun = kExecute | kReadFile | kReadDir;
    int error = 0;
    for (const char* folder : kSystemFolders) {
        if (error == 0) error = Grant(ruleset, folder, readAndRun, attributes.handledFileAccess);
    }
    if (error == 0) error = Grant(ruleset, confining.libraryFolder, readAndRun, attributes.handledFileAccess);
    // The workspace: its files read, made, written, truncated and removed; no folder, link or
    // special file made in it.
    if (error == 0 && confining.workspace != nullptr)
        error = Grant(ruleset, confining.workspace,
                      kReadFile | kReadDir | kWriteFile | kMakeRegular | kRemoveFile | kTruncate,
                      attributes.handledFileAccess);
    if (error == 0 && syscall(__NR_landlock_restrict_self, ruleset, 0) != 0) error = errno;
    close(ruleset);
    return error == 0 ? LayerResult{wire::kApplied, 0} : Refused(error);
}

// The architecture the helper was built for, as seccomp names it.
#if defined(__x86_64__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr uint32_t kArchitecture = AUDIT_ARCH_I386;
#else
#error "the helper's system call filter knows no architecture of this build"
#endif

#define QEL_ANSWER(value) BPF_STMT(BPF_RET | BPF_K, (value))
constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr uint32_t kDenied = SECCOMP_RET_ERRNO | EPERM;
constexpr uint32_t kNoSuchCall = SECCOMP_RET_ERRNO | ENOSYS;
constexpr uint32_t kCloneThread = CLONE_THREAD;

// The calls refused whatever their arguments.
constexpr long kRefusedCalls[] = {
    __NR_ptrace,
    __NR_process_vm_readv,
    __NR_process_vm_writev,
    __NR_execve,
    __NR_execveat,
    __NR_socket,
    __NR_socketpair,
    __NR_tkill,
    __NR_rt_sigqueueinfo,
    __NR_pidfd_send_signal,
    __NR_pidfd_open,
    __NR_pidfd_getfd,
    __NR_kcmp,
    __NR_shmget,
    __NR_msgget,
    __NR_semget,
    __NR_io_uring_setup,
    __NR_io_uring_enter,
    __NR_io_uring_register,
    __NR_unshare,
    __NR_setns,
    __NR_userfaultfd,
    __NR_perf_event_open,
    __NR_bpf,
    __NR_keyctl,
    __NR_add_key,
    __NR_request_key,
#if defined(__NR_fork)
    __NR_fork,
#endif
#if defined(__NR_vfork)
    __NR_vfork,
#endif
};
constexpr int kRefusedCount = static_cast<int>(sizeof kRefusedCalls / sizeof kRefusedCalls[0]);

LayerResult SystemCalls() {
    const uint32_t self = static_cast<uint32_t>(getpid());
    constexpr int kMostInstructions = 96;
    sock_filter program[kMostInstructions];
    int at = 0;
    // A call of another architecture (32-bit calls into a 64-bit kernel) is refused whole.
    program[at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    program[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0);
    program[at++] = QEL_ANSWER(kDenied);
    program[at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
#if defined(__x86_64__)
    // The x32 calls share the architecture and carry this bit.
    program[at++] = BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 0, 1);
    program[at++] = QEL_ANSWER(kDenied);
#endif
    for (int i = 0; i < kRefusedCount; ++i) {
        program[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(kRefusedCalls[i]), 0, 1);
        program[at++] = QEL_ANSWER(kDenied);
    }
    program[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1);
    program[at++] = QEL_ANSWER(kNoSuchCall);
    // clone: a thread of this process, never a process.
    program[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 4);
    program[at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]));
    program[at++] = BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kCloneThread, 1, 0);
    program[at++] = QEL_ANSWER(kDenied);
    program[at++] = QEL_ANSWER(kAllow);
    // A signal: only to this process (kill, tgkill, rt_tgsigqueueinfo name it first).
    program[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_kill, 2, 0);
    program[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_tgkill, 1, 0);
    program[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_tgsigqueueinfo, 0, 4);
    program[at++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0]));
    program[at++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, self, 0, 1);
    program[at++] = QEL_ANSWER(kAllow);
    program[at++] = QEL_ANSWER(kDenied);
    program[at++] = QEL_ANSWER(kAllow);
    const sock_fprog filter = {static_cast<unsigned short>(at), program};
    // Every thread of the process, should one exist.
    if (syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) == 0)
        return {wire::kApplied, 0};
    if (errno == ENOSYS || errno == EINVAL) return {wire::kAbsent, static_cast<uint32_t>(errno)};
    return Refused(errno);
}

// Under a sanitizer the helper's address space holds the sanitizer's shadow, terabytes reserved
// before main: no cap on the address space can hold it, so those builds have no such layer.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEL_CONFINE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QEL_CONFINE_SANITIZED 1
#endif
#endif

LayerResult MemoryLimit(uint32_t mebibytes) {
#if defined(QEL_CONFINE_SANITIZED)
    (void)mebibytes;
    return {wire::kAbsent, 0};
#else
    const rlim_t bytes = static_cast<rlim_t>(mebibytes) << 20;
    const rlimit limit = {bytes, bytes};
    return setrlimit(RLIMIT_AS, &limit) == 0 ? LayerResult{wire::kApplied, 0} : Refused(errno);
#endif
}

void Report(wire::Confinement* confinement, int* count, wire::Layer layer, LayerResult result) {
    confinement->layers[(*count)++] = {layer, result.state, result.code};
}

}  // namespace

bool Confine(const Confining& confining, wire::Confinement* confinement) {
    memset(confinement, 0, sizeof *confinement);
    confinement->magic = wire::kMagic;
    confinement->version = wire::kVersion;
    int count = 0;
    if (confining.memoryMiB != 0)
        Report(confinement, &count, wire::kLayerMemoryLimit, MemoryLimit(confining.memoryMiB));
    if (!confining.confine) {
        const wire::Layer turnedOff[] = {wire::kLayerNoNewPrivileges, wire::kLayerNotDumpable,
                                         wire::kLayerFileAccess, wire::kLayerSystemCalls};
        for (const wire::Layer layer : turnedOff) Report(confinement, &count, layer, {wire::kTurnedOff, 0});
    } else {
        const bool noNewPrivileges = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
        Report(confinement, &count, wire::kLayerNoNewPrivileges,
               noNewPrivileges ? LayerResult{wire::kApplied, 0} : Refused(errno));
        Report(confinement, &count, wire::kLayerNotDumpable,
               prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? LayerResult{wire::kApplied, 0} : Refused(errno));
        // Landlock and seccomp need no privilege only once no new one can be had.
        Report(confinement, &count, wire::kLayerFileAccess,
               noNewPrivileges ? FileAccess(confining) : Refused(EPERM));
        Report(confinement, &count, wire::kLayerSystemCalls,
               noNewPrivileges ? SystemCalls() : Refused(EPERM));
    }
    for (int i = 0; i < count; ++i) {
        if (confinement->layers[i].state == wire::kRefused) return false;
    }
    return true;
}

}  // namespace helper
