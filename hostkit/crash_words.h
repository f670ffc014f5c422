// What ended a process that did not end by its own exit, in words: the exception codes of
// Windows and the signals of POSIX systems. Known on every platform, since a report may be read
// anywhere; qelhost's reports and the helper's tests say an ending in these words.
#ifndef QELALTF_HOSTKIT_CRASH_WORDS_H
#define QELALTF_HOSTKIT_CRASH_WORDS_H

#include <cstdint>
#include <string>

namespace hostkit {

// Words for an exit code that is an exception's or a status code of the system rather than a
// program's own (0xC0000005 "an access violation", 0xC00000FD "a stack overflow", 0xC0000409 "a
// stack buffer overrun detected (fast fail)", 0xC0000374 "a corrupted heap", ...; "an exception"
// for a system status of error severity not named); nullptr for a code that is none (a program's
// own exit code, 0xFFFFFFFF for exit(-1) among them).
const char* ExceptionCodeName(uint32_t code);
// The same with its code: "a stack overflow (0xC00000FD)", "a stack buffer overrun detected (fast
// fail, 0xC0000409)", "an exception (0xC0000123)" for an exception not named; "" for a program's
// own exit code.
std::string ExceptionText(uint32_t code);
// Whether an exception of `code` ends its process before any handler of the process's own runs:
// a fast fail, a corrupted heap; nobody is told which module it came from.
bool BypassesHandlers(uint32_t code);
// Words for a signal: "a segmentation fault (signal SIGSEGV)"; "signal N" for one not named.
std::string SignalText(int signal);
// "0x" and `value` in upper-case hexadecimal, at least `digits` digits.
std::string HexText(uint64_t value, int digits = 1);

}  // namespace hostkit

#endif
