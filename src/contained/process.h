// A contained process and its channel, as the platform keeps them: how one is started, spoken to
// before a deadline, and ended with everything it started, and how it ended. Windows: a process in
// a job object of its own, spoken to over a duplex named pipe. Natively: a process in a process
// group of its own, spoken to over a socket pair. It serves the add-in's conversion helpers
// (isolation/) and qelhost's probe alike; what an ending means is its user's to decide, and nothing
// here reads a message.
//
// It keeps the add-in's rules: nothing allocated, buffers in the caller's block or on the stack,
// and on Windows only functions Windows XP's KERNEL32 and ADVAPI32 have (the newer ones looked up
// at run time).
#ifndef QELALTF_CONTAINED_PROCESS_H
#define QELALTF_CONTAINED_PROCESS_H

#include <stddef.h>
#include <stdint.h>

#include "platform/win32.h"

namespace contained {

// The longest path of a program or of an argument that is a path, in characters with the zero:
// twice the classic limit, for a host that takes long paths.
constexpr size_t kLongestPath = 2 * MAX_PATH;

#if defined(_WIN32)
typedef WCHAR PathChar;
#else
typedef char PathChar;
#endif

// The grace for ending a process, beyond a call's time limit: how long one whose channel closed is
// given to end by itself (so that its own ending, an exception's code say, is the one told), and
// then how long one that was ended is waited for.
constexpr DWORD kGraceMilliseconds = 1000;

// A point in time that a call's every step must keep: the start of a process, its first message,
// a request and its reply share one.
struct Deadline {
    DWORD start;  // Now() when the call began
    DWORD limit;  // milliseconds from `start`
};

struct Process {
#if defined(_WIN32)
    HANDLE process;
    HANDLE job;       // the process's own: ending it ends everything the process started
    HANDLE port;      // the job's messages, where its memory is capped: whether it went over
    bool overMemory;  // the job said it asked past its cap (told in its Ending)
    HANDLE channel;   // the add-in's end of the pipe, overlapped
    HANDLE event;     // for the channel's overlapped I/O
    void* pending;    // a transfer that has not ended, kept where it can do no harm (see Move)
#else
    int process;  // its process id, which is also its process group's
    int channel;
    int ended;    // readable once the process has ended (a pidfd), or -1 where the system has none
    bool waited;  // its end has been taken from the system, with `status`
    int status;
    DWORD peakKiB;  // the most memory it held resident, as the system says once its end is taken
#endif
    DWORD failure;  // the system's code of the last transfer that answered kFailed
    DWORD id;       // the process id, for what is told
};

// How a process ended: by an exception (Windows: its code) or a signal (natively: its number), or
// with an exit code; or the add-in ended it because it did not end by itself within the grace.
struct Ending {
    bool crashed;
    bool endedByUs;
    DWORD code;
    // Windows: its job said it asked for memory past the cap it was started with. Natively the
    // caller judges that from `peakKiB`.
    bool overMemory = false;
};

// What the platform calls what a crash ended with, and whether its number is told in hexadecimal:
// an exception's code on Windows, a signal's number natively.
#if defined(_WIN32)
constexpr char kCrashWord[] = "exception";
constexpr bool kCrashCodeInHex = true;
#else
constexpr char kCrashWord[] = "signal";
constexpr bool kCrashCodeInHex = false;
#endif

// What became of a transfer on the channel.
// kFailed: a call of our own on the channel failed (the system's code in the process's
// `failure`), which says nothing of the process.
enum class Transfer { kDone, kEnded, kTimedOut, kFailed };

// What stands in an argument for the value of the channel the process is given (on Windows its
// inherited handle's, natively its descriptor's).
#if defined(_WIN32)
constexpr PathChar kChannelMark[] = L"{channel}";
#else
constexpr PathChar kChannelMark[] = "{channel}";
#endif

#if defined(_WIN32)
struct HelperIdentity;
#endif

// A program to start, contained.
struct Program {
    const PathChar* path;              // the program's full path
    const PathChar* const* arguments;  // after its name
    int argumentCount;
    const PathChar* folder;  // the working folder; nullptr: the host's
    // Windows: an exception nobody handles is left to the program's own last-chance handler rather
    // than ending the process at once (its job's DIE_ON_UNHANDLED_EXCEPTION).
    bool handlesOwnCrashes;
    // Where the process's standard output and error go, for a caller that captures them. Windows:
    // inheritable handles, inherited beside the channel (nullptr: none, and what it prints goes
    // nowhere); natively descriptors (-1: the host's own). Its standard input is empty whenever
    // either is given.
#if defined(_WIN32)
    HANDLE standardOutput = nullptr;
    HANDLE standardError = nullptr;
#else
    int standardOutput = -1;
    int standardError = -1;
#endif
    // The conversion helper's confinement; a process that is not confined (qelhost's probe) keeps
    // the host's rights and environment. Windows: a restricted token of the host's, a low integrity
    // level, a job that allows no child process and keeps to `memoryMiB`, with the UI restrictions;
    // natively the helper confines itself, and the process gets no standard handle of the host's.
    // Both: an environment of the add-in's making, its TEMP and TMP naming `workspace`.
    bool confined = false;
    const PathChar* workspace = nullptr;  // the one folder the process may write; its own
    DWORD memoryMiB = 0;                  // the most memory the process may commit; 0: no cap
#if defined(_WIN32)
    // Windows: the helper's own SID (contained/confinement_windows.h), which its workspace was made
    // to grant; none: the start makes one that no folder grants, for a process that writes nowhere.
    const HelperIdentity* identity = nullptr;
#endif
};

#if defined(_WIN32)
// After a start the system refused with `error` at its `tries`th try: true, after a pause, when the
// same start is worth another try. Under load Wine now and then answers ERROR_INTERNAL_ERROR when
// the process it started did not come up, and the same start goes through a moment later. At most
// 5 tries, the pauses 50 ms a try.
inline bool PauseBeforeAnotherStart(DWORD error, int tries) {
    if (error != ERROR_INTERNAL_ERROR || tries >= 5) return false;
    Sleep(50 * static_cast<DWORD>(tries));
    return true;
}
#endif

// Starts a process with exactly one handle of ours, its end of a channel, and nothing else:
// ERROR_SUCCESS, or ADDIN_ERROR_HELPER_MISSING, _MISMATCHED or _REFUSED with the system's code in
// `detail`. Windows: started suspended in a job object of its own, then let run (a host in a job
// of its own gets a nested job from Windows 8 on; before that, a host in a job that allows no
// breakaway is refused with ERROR_ACCESS_DENIED); no window, no standard handles; one start at a
// time in the process, so that no process started on another thread inherits this one's handles.
// Natively: spawned in a process group of its own with every signal at its default and none
// blocked.
DWORD StartProcess(const Program& program, Process* process, DWORD* detail);

// Writes `count` bytes to the process, or reads exactly `count` bytes from it, before `deadline`.
// kEnded: the channel closed or broke, or the process ended, before all of them went. A transfer
// that did not end leaves the process to be ended.
Transfer Send(Process* process, const void* bytes, size_t count, const Deadline& deadline);
Transfer Receive(Process* process, void* bytes, size_t count, const Deadline& deadline);

// Whether the process runs still (an idle one may have ended by itself).
bool Running(const Process& process);

// Whether bytes wait on the process's channel that we have not read: written while we asked
// nothing, or after the reply we read.
bool Unasked(const Process& process);

// Whether the process's end of the channel has closed, with nothing left on it to read: it ended,
// or it closed its end while it runs (code in it that closes handles it does not own).
bool ChannelClosed(const Process& process);

// Waits at most `milliseconds` for the process to end by itself, ending nothing: true with how it
// ended in `ending` (and its handles kept until End).
bool EndsWithin(Process* process, DWORD milliseconds, Ending* ending);

// Closes our end of the channel, as when a process is let go.
void CloseChannel(Process* process);

// Ends the process and everything it started (on Windows its job, natively its process group),
// within kGraceMilliseconds: it is first given `ownMilliseconds` of that to end by itself once its
// channel is closed. Closes its handles.
Ending End(Process* process, DWORD ownMilliseconds);

// A clock in milliseconds, which wraps: compare only differences.
DWORD Now();

// What is left of `deadline`, in milliseconds; 0 once it has passed.
inline DWORD Remaining(const Deadline& deadline) {
    const DWORD spent = Now() - deadline.start;
    return spent < deadline.limit ? deadline.limit - spent : 0;
}

}  // namespace contained

#endif
