// A child for the child process's tests: as a child of hostkit::ChildProcess it does what its
// first argument says, the way an untrusted library might behave inside a probe.
//   say M...          sends each M as a message, then exits 0
//   exit N            exits with N, saying nothing
//   print OUT ERR     writes OUT on standard output and ERR on standard error, exactly
//   stdin             reads standard input to its end and says how many bytes came
//   inherited V       says whether the handle or descriptor V (the test's, made inheritable) is
//                     open here; on Windows signals it, an event, when it is
//   threads           sends numbered messages of many lengths from several threads at once
//   flood N           writes N bytes on standard output and N on standard error, a block on each
//                     in turn, then says "done"
//   reserved          sends a message that begins with byte 0, then says whether Send refused it
//   raw HEX           writes the bytes HEX straight on the channel, past its framing, and exits 0
//   null-write        writes through a null pointer
//   overflow          recurses until the stack is gone
//   abort             calls abort()
//   fast-fail         ends by a fast fail (Windows)
//   hang              says "hanging", then sleeps for ever
//   grandchild        starts a process that sleeps for ever holding standard output and error,
//                     says its id, then exits 0
//   parent            starts itself as a child that hangs, says that child's id, then waits for
//                     ever
//   sleep             (not as a child) sleeps for ever
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "wide_text.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

void SleepForEver() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// The faults themselves, out of the sanitizers' sight in a sanitized build: the crash must reach
// the last-chance handler as it would in a released one.
#if defined(__GNUC__) && !defined(_WIN32)
#define UNSANITIZED __attribute__((no_sanitize("address", "undefined")))
#else
#define UNSANITIZED
#endif

UNSANITIZED void WriteThroughNull() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// Deep enough to pass any stack; the volatile frame keeps each call a real call.
UNSANITIZED int Recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (depth < 0) return 0;
    return Recurse(depth + 1) + frame[0];
}

void WriteAll(FILE* stream, const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

std::string ProgramPath(const std::vector<std::string>& arguments) {
#if defined(_WIN32)
    (void)arguments;
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return path;
#else
    return arguments[0];
#endif
}

// Messages of many lengths, some longer than a pipe's buffer, from four threads at once: each
// message is its thread's letter repeated (once more than its length), then '#' and its number.
void SendFromThreads() {
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread) {
        threads.emplace_back([thread] {
            for (int number = 0; number < 100; ++number) {
                const size_t length = static_cast<size_t>((number * 7919 + thread * 104729) % 70000);
                hostkit::child::Send(std::string(length + 1, static_cast<char>('a' + thread)) + "#" +
                                     std::to_string(number));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
}

int StartGrandchild(const std::vector<std::string>& arguments) {
#if defined(_WIN32)
    std::string line = "\"" + ProgramPath(arguments) + "\" sleep";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessA(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        std::fprintf(stderr, "cannot start the grandchild: error %lu\n", GetLastError());
        return 2;
    }
    hostkit::child::Send(std::to_string(process.dwProcessId));
    return 0;
#else
    (void)arguments;
    const pid_t grandchild = fork();
    if (grandchild < 0) return 2;
    if (grandchild == 0) SleepForEver();  // holds the channel, standard output and error
    hostkit::child::Send(std::to_string(grandchild));
    return 0;
#endif
}

int StartHangingChild(const std::vector<std::string>& arguments) {
    hostkit::ChildProcess child;
    std::string error;
    if (!child.Start({ProgramPath(arguments), {"hang"}}, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    const hostkit::ChildEvent first = child.Next(60000);
    if (first.kind != hostkit::ChildEvent::Kind::kMessage) return 2;
    hostkit::child::Send(std::to_string(child.id()));
    for (;;) child.Next(-1);
}

std::string Inherited(const std::string& value) {
#if defined(_WIN32)
    auto* handle =
        reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(value.c_str(), nullptr, 10)));
    return SetEvent(handle) ? "open" : "closed";
#else
    return fcntl(std::atoi(value.c_str()), F_GETFD) >= 0 ? "open" : "closed";
#endif
}

}  // namespace

// Writes `bytes` on the channel whose handle or descriptor is `value`, unframed.
void WriteRaw(const std::string& value, const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
#if defined(_WIN32)
    DWORD wrote = 0;
    WriteFile(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(value))), bytes.data(),
              static_cast<DWORD>(bytes.size()), &wrote, nullptr);
#else
    (void)!write(std::stoi(value), bytes.data(), bytes.size());
#endif
}

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
#if defined(_WIN32)
    // The arguments in UTF-8 whatever the code page, as a program with wmain has them.
    int count = 0;
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        arguments.clear();
        for (int i = 0; i < count; ++i) arguments.push_back(hostkit::Narrow(wide[i]));
        LocalFree(wide);
    }
#endif
    const std::string channel = arguments.size() > 2 ? arguments[2] : "";
    if (arguments.size() == 2 && arguments[1] == "sleep") SleepForEver();
    if (!hostkit::child::Enter(&arguments)) {
        std::fprintf(stderr, "child_fixture: run me through hostkit::ChildProcess\n");
        return 2;
    }
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    const std::string role = arguments.size() > 1 ? arguments[1] : "";
    if (role == "say") {
        for (size_t i = 2; i < arguments.size(); ++i) hostkit::child::Send(arguments[i]);
        return 0;
    }
    if (role == "exit" && arguments.size() == 3) return std::atoi(arguments[2].c_str());
    if (role == "print" && arguments.size() == 4) {
        WriteAll(stdout, arguments[2]);
        WriteAll(stderr, arguments[3]);
        return 0;
    }
    if (role == "stdin") {
        size_t count = 0;
        char bytes[256];
        for (size_t got; (got = std::fread(bytes, 1, sizeof bytes, stdin)) > 0;) count += got;
        hostkit::child::Send(std::to_string(count));
        return 0;
    }
    if (role == "inherited" && arguments.size() == 3) {
        hostkit::child::Send(Inherited(arguments[2]));
        return 0;
    }
    if (role == "flood" && arguments.size() == 3) {
        const size_t size = std::stoul(arguments[2]);
        for (size_t done = 0; done < size; done += 4096) {
            const size_t block = size - done < 4096 ? size - done : 4096;
            WriteAll(stdout, std::string(block, static_cast<char>('a' + done / 4096 % 26)));
            WriteAll(stderr, std::string(block, static_cast<char>('A' + done / 4096 % 26)));
        }
        hostkit::child::Send("done");
        return 0;
    }
    if (role == "reserved") {
        hostkit::child::Send(hostkit::child::Send(std::string("\0abc", 4)) ? "sent" : "refused");
        return 0;
    }
    if (role == "raw" && arguments.size() == 3) {
        WriteRaw(channel, arguments[2]);
        return 0;
    }
    if (role == "threads") {
        SendFromThreads();
        return 0;
    }
    if (role == "null-write") {
        WriteThroughNull();
        return 0;
    }
    if (role == "overflow") return Recurse(1);
    if (role == "abort") std::abort();
    if (role == "fast-fail") {
#if defined(_WIN32)
        // As the add-in's stack guard ends a process: FAST_FAIL_STACK_COOKIE_CHECK_FAILURE.
        if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE))
            __asm__ volatile("int $0x29" : : "c"(2) : "memory");
        TerminateProcess(GetCurrentProcess(), 0xC0000409);
#endif
        return 2;
    }
    if (role == "hang") {
        hostkit::child::Send("hanging");
        SleepForEver();
    }
    if (role == "grandchild") return StartGrandchild(arguments);
    if (role == "parent") return StartHangingChild(arguments);
    std::fprintf(stderr, "child_fixture: unknown role\n");
    return 2;
}
