// One conversion helper process and its channel, as the platform keeps them: how one is started,
// spoken to within a time limit, and ended, and how it ended. Windows: a process in the instance's
// job object, spoken to over a duplex named pipe. Natively: a forked process in a process group of
// its own, spoken to over a socket pair. The rest of isolation (isolation.cpp) decides what an
// ending means; nothing here reads a reply.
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

// What holds an instance's helpers, so that they end when it does. Windows: a job object that
// ends every process in it when its last handle closes, the add-in's (so also when the host ends
// abruptly). Natively each helper's own process group, which End ends.
struct Containment {
    HANDLE job;
};

struct Helper {
#if defined(_WIN32)
    HANDLE process;
    HANDLE channel;  // the add-in's end of the pipe, overlapped
    HANDLE event;    // for the channel's overlapped I/O
#else
    int process;  // its process id, which is also its process group's
    int channel;
#endif
    DWORD id;  // the process id, for what is told
};

// How a helper ended: by an exception (Windows: its code) or a signal (natively: its number), or
// with an exit code.
struct Ending {
    bool crashed;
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
enum class Transfer { kDone, kEnded, kTimedOut };

// The helper's and the library's paths: ERROR_SUCCESS, or why there are none
// (ADDIN_ERROR_HELPER_MISSING, its cause in `detail`).
DWORD FindPaths(Paths* paths, DWORD* detail);

// A containment for helpers: ERROR_SUCCESS, or ADDIN_ERROR_HELPER_REFUSED with the system's code
// in `detail`. EndContainment ends every helper still in it.
DWORD MakeContainment(Containment* containment, DWORD* detail);
void EndContainment(Containment* containment);

// Starts a helper, which sends its Hello once it has loaded the library: ERROR_SUCCESS, or
// ADDIN_ERROR_HELPER_MISSING or ADDIN_ERROR_HELPER_REFUSED with the system's code in `detail`.
DWORD Start(const Paths& paths, const Containment& containment, DWORD idleSeconds, Helper* helper,
            DWORD* detail);

// Writes `count` bytes to the helper, or reads exactly `count` bytes from it, within `milliseconds`
// (a read waits for the helper as long as that). kEnded: the channel closed or broke, or the helper
// ended, before all of them went.
Transfer Send(Helper* helper, const void* bytes, size_t count, DWORD milliseconds);
Transfer Receive(Helper* helper, void* bytes, size_t count, DWORD milliseconds);

// Whether the helper runs still (an idle one may have ended by itself).
bool Running(const Helper& helper);

// Ends the helper, if it has not ended (natively with its process group; on Windows what it
// started ends with the instance's job), waits for it to be gone (on Windows 10 s at most: one
// that does not end even then is left to the job) and closes its handles. `lateMilliseconds`: how long a
// helper whose channel has closed is given to end by itself before it is ended, so that its own ending is the
// one told.
Ending End(Helper* helper, DWORD lateMilliseconds);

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

// Tells an administrator or a debugger what happened (a line of text, without its end): Windows:
// the debugger output and the Application event log, source QELALTF; natively standard error.
void Tell(const char* text);

// Gives the processor to other threads, while a lock is held elsewhere.
void LetOthersRun();

}  // namespace isolation

#endif
