// The add-in's conversion helpers as isolation keeps them: a contained process (contained/process.h)
// with what isolation counts of it; where the helper and the library are found; and the lines
// isolation tells. The mechanism's names are isolation's own here.
#ifndef QELALTF_ISOLATION_HELPER_H
#define QELALTF_ISOLATION_HELPER_H

#include "contained/process.h"

namespace isolation {

using contained::ChannelClosed;
using contained::CloseChannel;
using contained::Deadline;
using contained::End;
using contained::Ending;
using contained::EndsWithin;
using contained::kChannelMark;
using contained::kCrashCodeInHex;
using contained::kCrashWord;
using contained::kGraceMilliseconds;
using contained::kLongestPath;
using contained::Now;
using contained::PathChar;
using contained::Program;
using contained::Receive;
using contained::Remaining;
using contained::Running;
using contained::Send;
using contained::StartProcess;
using contained::Transfer;
using contained::Unasked;

// Where helpers are started from: the helper beside the add-in's module, and the library file the
// add-in's own import resolved to. A helper's path longer than kLongestPath is told as a helper
// not found (ADDIN_ERROR_HELPER_MISSING, with ERROR_FILENAME_EXCED_RANGE, or on Windows with
// ERROR_INSUFFICIENT_BUFFER where the system cuts the module's own path short); a library's, as a
// library not loaded (ADDIN_ERROR_HELPER_LIBRARY_NOT_LOADED).
struct Paths {
    PathChar helper[kLongestPath];
    PathChar library[kLongestPath];
};

// A helper: its process, and what the add-in has had of it.
struct Helper : contained::Process {
    DWORD served;     // the library calls it has answered
    DWORD number;     // the number of the last request it was sent
    bool greeted;     // its Hello has been read
    DWORD memoryMiB;  // the most memory it may take, as it was started with; 0: no cap
};

// The helper's and the library's paths: ERROR_SUCCESS, or why there are none
// (ADDIN_ERROR_HELPER_MISSING, its cause in `detail`).
DWORD FindPaths(Paths* paths, DWORD* detail);

// Tells an administrator or a debugger what happened (a line of text, without its end): Windows:
// the debugger output and the Application event log, source QELALTF; natively standard error.
void Tell(const char* text);

// Gives the processor to other threads, while a lock is held elsewhere.
void LetOthersRun();

}  // namespace isolation

#endif
