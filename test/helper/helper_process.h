// The conversion helper started as the add-in starts it, with a channel of the platform's kind
// (a duplex named pipe opened for overlapped I/O on Windows, a stream socket natively) whose end is
// the helper's only inherited handle of ours, and watched until it ends. One file per platform.
#ifndef QELALTF_TEST_HELPER_HELPER_PROCESS_H
#define QELALTF_TEST_HELPER_HELPER_PROCESS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "contained/process.h"
#include "non_copyable.h"

// How the helper ended, as the system tells it.
struct Ending {
    enum class Kind { kRunning, kExited, kSignaled } kind = Kind::kRunning;
    uint32_t code = 0;  // the exit code (on Windows an exception's code too), or the signal

    static Ending Exited(uint32_t code) { return {Kind::kExited, code}; }
    static Ending Signaled(uint32_t signal) { return {Kind::kSignaled, signal}; }
    bool operator==(const Ending& other) const { return kind == other.kind && code == other.code; }
};
// "exited with code 4", "ended by an access violation (0xC0000005)", "still running".
std::string Describe(const Ending& ending);

// The folder of this program, where the build puts the helper, the add-in and the stand-in, with
// its trailing separator.
std::string ProgramFolder();

class HelperProcess : hostkit::NonCopyable {
public:
    HelperProcess();
    // Ends the helper if it still runs.
    ~HelperProcess();

    // Starts the helper beside this program with `arguments` after its name, where "{channel}"
    // stands for the value of the helper's end of the channel, in the working folder `folder`
    // (empty: this program's). False with a reason.
    bool Start(const std::vector<std::string>& arguments, std::string* error, const std::string& folder = "");

#if defined(_WIN32)
    // Starts `program` beside this program confined as the add-in confines its helper: a workspace
    // of its own made inside `parent` with the add-in's security for it, a token, a job that
    // keeps to `memoryMiB` and an environment of the add-in's making. False with a reason.
    bool StartConfined(const std::string& program, const std::vector<std::string>& arguments,
                       const std::string& parent, DWORD memoryMiB, std::string* error);
    // The confined start's workspace, in UTF-8.
    std::string workspace() const;
#endif

    // Writes all of `bytes`; false when the channel is closed.
    bool Send(const void* bytes, size_t count);
    // Reads exactly `count` bytes within `milliseconds`; false when the channel closed first or the
    // time ran out.
    bool Receive(void* bytes, size_t count, int milliseconds);
    // Closes this end of the channel, as an add-in that lets a helper go.
    void CloseChannel();
    // How the helper ended, waiting at most `milliseconds`; kRunning when it still runs then.
    Ending Wait(int milliseconds);

    // The add-in's record of the helper, for a test of the mechanism itself.
    contained::Process* record();

    struct Platform;

private:
    std::unique_ptr<Platform> platform_;
};

#endif
