// One conversion helper process and its channel, as the platform keeps them: how one is started,
// spoken to before a deadline, and ended with everything it started, and how it ended. Windows: a
// process in a job object of its own, spoken to over a duplex named pipe. Natively: a process in a
// process group of its own, spoken to over a socket pair. The rest of isolation (isolation.cpp) decides what
// an ending means; nothing here reads a reply.
//
// It keeps the add-in's rules: nothing allocated, buffers in the caller's block or on the stack,
// and on Windows only functions Windows XP's KERNEL32 and ADVAPI32 have (the newer ones looked up
// at run time).
#ifndef QELALTF_ISOLATION_HELPER_PROCESS_H
#define QELALTF_ISOLATION_HELPER_PROCESS_H

#include <stddef.h>
#include <stdint.h>

#include "platform/win32.h"

namespace isolation {

// The longest path of the helper or of the library taken, in characters with the zero: twice the
// classic limit, for a host that takes long paths. A longer one is told as a helper not found,
// with ERROR_FILENAME_EXCED_RANGE.
constexpr size_t kLongestPath = 2 * MAX_PATH;

#if defined(_WIN32)
typedef WCHAR PathChar;
#else
typedef char PathChar;
#endif

// Where helpers are started from: the helper beside the add-in's module, and the library file the
// add-in's own import resolved to.
struct Paths {
    PathChar helper[kLongestPath];
    PathChar library[kLongestPath];
};

// The grace for ending a helper, beyond a call's time limit: how long one whose channel closed is
// given to end by itself (so that its own ending, an exception's code say, is the one told), and
// then how long one that was ended is waited for. A call of the library never takes longer than
// its limit and this.
constexpr DWORD kGraceMilliseconds = 1000;

// A point in time that a call's every step must keep: the start of a helper, its Hello, the
// request and the reply share one.
struct Deadline {
    DWORD start;  // Now() when the call began
    DWORD limit;  // milliseconds from `start`
};

struct Helper {
#if defined(_WIN32)
    HANDLE process;
    HANDLE job;      // the helper's own: ending it ends everything the helper started
    HANDLE channel;  // the add-in's end of the pipe, overlapped
    HANDLE event;    // for the channel's overlapped I/O
    void* pending;   // a transfer that has not ended, kept where it can do no harm (see Move)
#else
    int process;  // its process id, which is also its process group's
    int channel;
    int ended;    // readable once the process has ended (a pidfd), or -1 where the system has none
    bool waited;  // its end has been taken from the system, with `status`
    int status;
    DWORD peakKiB;  // the most memory it held resident, as the system says once its end is taken
#endif
    DWORD failure;    // the system's code of the last transfer that answered kFailed
    DWORD id;         // the process id, for what is told
    DWORD served;     // the library calls it has answered
    DWORD number;     // the number of the last request it was sent
    bool greeted;     // its Hello has been read
    DWORD memoryMiB;  // the most memory it may take, as it was started with; 0: no cap
};

// How a helper ended: by an exception (Windows: its code) or a signal (natively: its number), or
// with an exit code; or the add-in ended it because it did not end by itself within the grace.
struct Ending {
    bool crashed;
    bool endedByUs;
    DWORD code;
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
// kFailed: a call of the add-in's own on the channel failed (the system's code in the helper's
// `failure`), which says nothing of the helper or its library.
enum class Transfer { kDone, kEnded, kTimedOut, kFailed };

// The helper's and the library's paths: ERROR_SUCCESS, or why there are none
// (ADDIN_ERROR_HELPER_MISSING, its cause in `detail`).
DWORD FindPaths(Paths* paths, DWORD* detail);

// What stands in an argument for the value of the channel the process is given (on Windows its
// inherited handle's, natively its descriptor's).
#if defined(_WIN32)
constexpr PathChar kChannelMark[] = L"{channel}";
#else
constexpr PathChar kChannelMark[] = "{channel}";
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

// Starts a process with exactly one handle of the host's, its end of a channel, and nothing else:
// ERROR_SUCCESS, or ADDIN_ERROR_HELPER_MISSING, _MISMATCHED or _REFUSED with the system's code in
// `detail`. Windows: started suspended in a job object of its own, then let run (a host in a job
// of its own gets a nested job from Windows 8 on; before that, a host in a job that allows no
// breakaway is refused with ERROR_ACCESS_DENIED); no window, no standard handles; one start at a
// time in the process, so that no process started on another thread inherits this one's handles.
// Natively: spawned in a process group of its own with every signal at its default and none
// blocked.
DWORD StartProcess(const Program& program, Helper* process, DWORD* detail);

// Writes `count` bytes to the helper, or reads exactly `count` bytes from it, before `deadline`.
// kEnded: the channel closed or broke, or the helper ended, before all of them went. A transfer
// that did not end leaves the helper to be ended.
Transfer Send(Helper* helper, const void* bytes, size_t count, const Deadline& deadline);
Transfer Receive(Helper* helper, void* bytes, size_t count, const Deadline& deadline);

// Whether the helper runs still (an idle one may have ended by itself).
bool Running(const Helper& helper);

// Whether bytes wait on the helper's channel that the add-in has not read: written while it asked
// nothing, or after the reply it read.
bool Unasked(const Helper& helper);

// Whether the process's end of the channel has closed, with nothing left on it to read: it ended,
// or it closed its end while it runs (a library in it that closes handles it does not own).
bool ChannelClosed(const Helper& process);

// Waits at most `milliseconds` for the process to end by itself, ending nothing: true with how it
// ended in `ending` (and its handles kept until End).
bool EndsWithin(Helper* process, DWORD milliseconds, Ending* ending);

// Closes the add-in's end of the channel, as when a helper is let go.
void CloseChannel(Helper* process);

// Ends the helper and everything it started (on Windows its job, natively its process group),
// within kGraceMilliseconds: it is first given `ownMilliseconds` of that to end by itself once its
// channel is closed. Closes its handles.
Ending End(Helper* helper, DWORD ownMilliseconds);

// `value` in decimal digits into `out` (at least 11 bytes), terminated.
inline void DecimalText(char* out, DWORD value) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (int i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
    out[count] = '\0';
}

// A clock in milliseconds, which wraps: compare only differences.
DWORD Now();

// What is left of `deadline`, in milliseconds; 0 once it has passed.
inline DWORD Remaining(const Deadline& deadline) {
    const DWORD spent = Now() - deadline.start;
    return spent < deadline.limit ? deadline.limit - spent : 0;
}

// Tells an administrator or a debugger what happened (a line of text, without its end): Windows:
// the debugger output and the Application event log, source QELALTF; natively standard error.
void Tell(const char* text);

// Gives the processor to other threads, while a lock is held elsewhere.
void LetOthersRun();

}  // namespace isolation

#endif
