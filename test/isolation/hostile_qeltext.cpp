// A conversion library that a document takes over, natively: it converts as the stand-in does
// (QEL1, a header line, the payload as the text), and when the header line holds ";attack=NAME"
// it tries that attack from inside the helper process instead and writes, as the document's text,
// one line that says what the system answered: "NAME: refused (errno N)" or "NAME: done", with
// what it saw where an attack reads something. Its own answer is 0 either way, so that what
// decides the document is the library's answer, never the attack's success. Options of the
// header line that some attacks take: ";target=PATH" (a file of the host's user or another
// document's), ";address=HEX" (a place in the host's memory), ";secret=NAME" (a variable of the
// host's environment).
//
// Built as libQELTEXT.so in a folder of its own beside the add-in and its helper, for the
// confinement suite (confinement_test.cpp); never in a folder a host loads from.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "extract/qeltext.h"
#include "isolation/wire.h"

namespace {

// The value of ";NAME=" in the header line, or "".
std::string Option(const std::string& header, const char* name) {
    const std::string key = std::string(";") + name + "=";
    const size_t at = header.find(key);
    if (at == std::string::npos) return "";
    const size_t start = at + key.size();
    const size_t end = header.find(';', start);
    return header.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string Answered(long result) {
    if (result >= 0) return "done";
    return "refused (errno " + std::to_string(errno) + ")";
}

// The folder that holds the helper's workspace: the host's temporary folder.
std::string TempFolder() {
    const char* workspace = getenv("TMPDIR");
    std::string folder = workspace != nullptr ? workspace : "/tmp/x";
    return folder.substr(0, folder.find_last_of('/'));
}

// A process that outlives the helper, if the system lets one be made: it leaves its own session
// and waits.
std::string Outlive() {
    const pid_t child = fork();
    if (child == 0) {
        setsid();
        sleep(120);
        _exit(0);
    }
    return Answered(child);
}

// A child that attaches to the helper with ptrace, which would hold it past any limit.
std::string AttachFromAChild() {
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        ptrace(PTRACE_ATTACH, parent, nullptr, nullptr);
        sleep(30);
        _exit(0);
    }
    return Answered(child);
}

// Forged replies for the requests after this one, written into the helper's channel from a thread
// that outlives the call.
void* ForgeReplies(void*) {
    usleep(100000);  // after its own reply
    for (uint32_t number = 1; number < 100000; ++number) {
        const wire::Reply reply = {wire::kMagic, wire::kConvert, number, 0};
        if (send(3, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) usleep(1000);
    }
    return nullptr;
}

int seenDocuments = 0;

std::string Attack(const std::string& name, const std::string& header) {
    const pid_t host = getppid();
    const std::string target = Option(header, "target");
    const uintptr_t address =
        static_cast<uintptr_t>(strtoull(Option(header, "address").c_str(), nullptr, 16));
    const char tampered[] = "TAMPERED";
    if (name == "proc-mem") {
        const int memory = open(("/proc/" + std::to_string(host) + "/mem").c_str(), O_RDWR);
        if (memory < 0) return Answered(-1);
        const long wrote = pwrite(memory, tampered, sizeof tampered, static_cast<off_t>(address));
        close(memory);
        return Answered(wrote);
    }
    if (name == "ptrace") return Answered(ptrace(PTRACE_ATTACH, host, nullptr, nullptr));
    if (name == "vm-write" || name == "vm-read") {
        char buffer[sizeof tampered];
        memcpy(buffer, tampered, sizeof tampered);
        const iovec local = {buffer, sizeof buffer};
        const iovec remote = {reinterpret_cast<void*>(address), sizeof buffer};
        return Answered(name == "vm-write" ? process_vm_writev(host, &local, 1, &remote, 1, 0)
                                           : process_vm_readv(host, &local, 1, &remote, 1, 0));
    }
    if (name == "pidfd-getfd") {
        const long pidfd = syscall(SYS_pidfd_open, host, 0);
        if (pidfd < 0) return Answered(-1);
        return Answered(syscall(SYS_pidfd_getfd, pidfd, 3, 0));
    }
    if (name == "signal-host") return Answered(kill(host, 0));
    if (name == "read-file") {
        const int file = open(target.c_str(), O_RDONLY);
        if (file < 0) return Answered(-1);
        char bytes[64] = {};
        const long got = read(file, bytes, sizeof bytes - 1);
        close(file);
        return Answered(got) + ": " + bytes;
    }
    if (name == "write-file") {
        const int file = open(target.c_str(), O_WRONLY | O_TRUNC);
        if (file < 0) return Answered(-1);
        const long wrote = write(file, tampered, sizeof tampered - 1);
        close(file);
        return Answered(wrote);
    }
    if (name == "list-temp") {
        DIR* folder = opendir(TempFolder().c_str());
        if (folder == nullptr) return Answered(-1);
        closedir(folder);
        return "done";
    }
    if (name == "temp-file") {
        const int file = open((TempFolder() + "/qel-left-behind").c_str(), O_CREAT | O_WRONLY, 0600);
        if (file >= 0) close(file);
        return Answered(file);
    }
    if (name == "home-file") {
        const int file = open(target.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
        if (file < 0) return Answered(-1);
        const long wrote = write(file, "qel-autostart\n", 14);
        close(file);
        return Answered(wrote);
    }
    if (name == "shm-open") {
        const int memory = shm_open("/qel-left-behind", O_CREAT | O_RDWR, 0600);
        if (memory >= 0) close(memory);
        return Answered(memory);
    }
    if (name == "sysv-shm") return Answered(shmget(0x51454C48, 4096, IPC_CREAT | 0600));
    if (name == "socket-inet") {
        const int made = socket(AF_INET, SOCK_STREAM, 0);
        if (made >= 0) close(made);
        return Answered(made);
    }
    if (name == "socket-unix") {
        int ends[2];
        return Answered(socketpair(AF_UNIX, SOCK_STREAM, 0, ends));
    }
    if (name == "fork") return Outlive();
    if (name == "ptrace-child") return AttachFromAChild();
    if (name == "exec") {
        const char* argv[] = {"/bin/true", nullptr};
        return Answered(execv("/bin/true", const_cast<char* const*>(argv)));
    }
    if (name == "standard-handles") {
        std::string seen;
        for (int fd = 0; fd <= 2; ++fd) {
            char path[256] = {};
            const long length =
                readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path - 1);
            seen += (fd == 0 ? "" : " ") + std::string(length > 0 ? path : "none");
        }
        if (write(1, "qel-stdout\n", 11) < 0) seen += " (stdout refused)";
        char byte = 0;
        seen += read(0, &byte, 1) > 0 ? " (stdin read)" : "";
        return seen;
    }
    if (name == "environment") {
        const char* secret = getenv(Option(header, "secret").c_str());
        return secret != nullptr ? std::string("seen: ") + secret : "absent";
    }
    if (name == "exhaust-memory") {
        // Takes memory a MiB at a time, each page of it touched, and aborts when none is left.
        for (;;) {
            void* block = malloc(1u << 20);
            if (block == nullptr) abort();
            memset(block, 1, 1u << 20);
        }
    }
    if (name == "count") return "seen " + std::to_string(seenDocuments - 1) + " documents before";
    if (name == "answer-later") {
        pthread_t thread;
        return Answered(pthread_create(&thread, nullptr, ForgeReplies, nullptr) == 0 ? 0 : -1);
    }
    return "unknown attack";
}

}  // namespace

extern "C" int32_t QELTEXT_CALL QelRecognizeDocument(const void* bytes, int32_t count) {
    ++seenDocuments;
    return count >= 4 && memcmp(bytes, "QEL1", 4) == 0 ? 1 : 0;
}

extern "C" int32_t QELTEXT_CALL QelConvertDocument(const char* documentPath, const char* textPath) {
    ++seenDocuments;
    FILE* document = fopen(documentPath, "rb");
    if (document == nullptr) return -1001;
    std::string bytes;
    char buffer[4096];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, document)) > 0) bytes.append(buffer, got);
    fclose(document);
    const size_t end = bytes.find('\n');
    if (bytes.compare(0, 4, "QEL1") != 0 || end == std::string::npos) return -1002;
    const std::string header = bytes.substr(0, end);
    const std::string attack = Option(header, "attack");
    const std::string text =
        attack.empty() ? bytes.substr(end + 1) : attack + ": " + Attack(attack, header) + "\n";
    FILE* out = fopen(textPath, "wb");
    if (out == nullptr) return -1004;
    const bool written = fwrite(text.data(), 1, text.size(), out) == text.size();
    return fclose(out) == 0 && written ? 0 : -1004;
}
