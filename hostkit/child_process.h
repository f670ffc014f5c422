// A child process that runs code its parent does not trust, and the parent that watches it: one
// small interface, one file per platform (child_process_windows.cpp, child_process_posix.cpp).
//
// The parent starts the child with a channel (framed messages from child to parent), the child's
// standard output and error captured apart, and standard input empty. The child and every process
// it starts are contained: on Windows in a job object that ends them all when the parent's handle
// to it closes (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE), the child started suspended and given only the
// handles it needs; natively in a process group of its own, ended whole, and the child ended when
// its parent dies (by PR_SET_PDEATHSIG, which follows the thread that called Start: start a child
// from a thread that outlives it). The parent takes what the child says, prints and how it ended
// one event at a time, each wait bounded by a limit of the caller's (a time limit per call is a
// deadline the caller keeps between two messages).
//
// How the child ended is read from the system (exit code, exception code, signal), never taken
// from the child's word; what its last-chance handler managed to say (which exception, in which
// module, where) is added to that when it came.
//
// What the child says and what the parent makes of it belong to the caller: the mechanism gives
// no advice and decides no verdict.
#ifndef QELALTF_HOSTKIT_CHILD_PROCESS_H
#define QELALTF_HOSTKIT_CHILD_PROCESS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "non_copyable.h"

namespace hostkit {

// How a child process ended, as the system tells it.
struct ChildEnd {
    enum class Kind {
        kRunning,     // not ended yet
        kNotStarted,  // it could not be started: `error` says why
        kExited,      // it ended: `code` is its exit code (on Windows an exception's code when an
                      // exception, a fast fail or heap corruption ended it)
        kSignaled,    // natively: a signal ended it; `code` is the signal's number
        kKilled,      // the parent ended it (Kill), for a time limit or any other reason
    };
    Kind kind = Kind::kRunning;
    uint32_t code = 0;
    // Why it could not be started (kNotStarted); for the other ends, what went wrong on the channel
    // when something did ("its last message was cut off after 3 of its 10 bytes"; for kKilled, a
    // channel so garbled that the parent ended the child); usually "".
    std::string error;
    // What the child's last-chance handler said before the end, when it said it: the exception in
    // words with its code ("an access violation (0xC0000005) writing address 0x0"), the
    // module it came from (a full path, "" when in none) and the place ("QELTEXT.dll+0x1A2B").
    bool crashReported = false;
    std::string crash;
    std::string crashModule;
    std::string crashPlace;
};

// Words for an exit code that is an exception's or a status code of the system rather than a
// program's own (0xC0000005 "an access violation", 0xC00000FD "a stack overflow", 0xC0000409 "a
// stack buffer overrun detected (fast fail)", 0xC0000374 "a corrupted heap", ...; "an exception"
// for a system status of error severity not named); nullptr for a code that is none (a program's
// own exit code, 0xFFFFFFFF for exit(-1) among them). Known on every platform, since a report may
// be read anywhere.
const char* ExceptionCodeName(uint32_t code);
// The same with its code, for a report: "a stack overflow (0xC00000FD)", "a stack buffer overrun
// detected (fast fail, 0xC0000409)", "an exception (0xC0000123)" for an exception not named; ""
// for a program's own exit code.
std::string ExceptionText(uint32_t code);
// Words for a signal: "a segmentation fault (signal SIGSEGV)"; "signal N" for one not named.
std::string SignalText(int signal);
// How the child ended, in a few words, from the system's answer alone: "it exited with code 3",
// "a stack overflow (0xC00000FD) ended it", "a segmentation fault (signal SIGSEGV) ended it",
// "it was ended by its parent", "it could not be started: ...".
std::string EndText(const ChildEnd& end);

struct ChildOptions {
    std::string program;                 // the program to run, a full path (UTF-8)
    std::vector<std::string> arguments;  // its arguments after its name (UTF-8)
    // How often a start that the system refused with an answer that is known to pass (Wine's
    // ERROR_INTERNAL_ERROR from CreateProcess under load) is tried again before giving up.
    int startTries = 5;
};

// One thing that happened, in the order it happened.
struct ChildEvent {
    enum class Kind {
        kMessage,      // the child sent a message: `bytes` is it, whole
        kOutput,       // the child wrote `bytes` on its standard output
        kErrorOutput,  // the child wrote `bytes` on its standard error
        kEnded,        // the child has ended (end() tells how); nothing follows
        kWaited,       // nothing happened within the limit given to Next; the child goes on
    };
    Kind kind = Kind::kWaited;
    std::string bytes;
};

class ChildProcess : NonCopyable {
public:
    ChildProcess();
    // Ends the child and every process it started, if any still runs.
    ~ChildProcess();

    // Starts the child. False when it could not be started, with end() saying why (kNotStarted)
    // and `error` the same in a sentence.
    bool Start(const ChildOptions& options, std::string* error);

    // Waits at most `milliseconds` (negative: without limit) for the next event. Messages and
    // output come in the order the child made them, as far as the system keeps it; kEnded comes
    // once, after everything the child sent and printed before it ended.
    ChildEvent Next(double milliseconds);

    // Ends the child and every process it started, and waits for them; end() then says kKilled
    // (unless it had ended already).
    void Kill();

    const ChildEnd& end() const;
    // The child's process id; 0 before it started.
    int id() const;

    // How many tries Start needed (1 when the first start went through).
    int startTries() const;

    struct Platform;

private:
    std::unique_ptr<Platform> platform_;
};

// The child's side.
namespace child {

// When `arguments` (argv[0] first) begin with the mark Start gives a child, takes the channel from
// them, removes it, and arms the last-chance handler (no error dialogs; an exception, a stack
// overflow included, or a fatal signal is told to the parent with its module and place, then the
// process ends with the exception's code or the signal); answers whether this process is such a
// child.
bool Enter(std::vector<std::string>* arguments);
bool InChild();
// Sends one message, whole, from any thread; false when it could not be sent (the parent is gone)
// and for a message whose first byte is 0, which the channel keeps for the mechanism's own.
bool Send(const void* bytes, size_t count);
inline bool Send(const std::string& message) {
    return Send(message.data(), message.size());
}

}  // namespace child

}  // namespace hostkit

#endif
