#include "crash_words.h"

#include <csignal>
#include <cstdio>

namespace hostkit {
namespace {

struct NamedCode {
    uint32_t code;
    const char* name;
};

// The codes a process that did not end by its own exit is likely to show: exceptions, the fast
// fail and heap corruption that never reach a handler, and the loader's failures at start.
constexpr NamedCode kExceptionCodes[] = {
    {0xC0000005, "an access violation"},
    {0xC00000FD, "a stack overflow"},
    {0xC0000409, "a stack buffer overrun detected (fast fail)"},
    {0xC0000374, "a corrupted heap"},
    {0xC0000602, "a fail-fast exception"},
    {0xC000001D, "an illegal instruction"},
    {0xC0000096, "a privileged instruction"},
    {0xC0000094, "an integer division by zero"},
    {0xC0000095, "an integer overflow"},
    {0xC0000006, "a page that could not be read in"},
    {0xC0000008, "an invalid handle"},
    {0xC0000017, "no memory left"},
    {0xC0000025, "a noncontinuable exception that was continued"},
    {0xC0000026, "an invalid exception disposition"},
    {0xC000008C, "an array bounds check failed"},
    {0xC000008D, "a denormal floating-point operand"},
    {0xC000008E, "a floating-point division by zero"},
    {0xC000008F, "an inexact floating-point result"},
    {0xC0000090, "an invalid floating-point operation"},
    {0xC0000091, "a floating-point overflow"},
    {0xC0000092, "a floating-point stack check failed"},
    {0xC0000093, "a floating-point underflow"},
    {0xC0000420, "an assertion failure"},
    {0xC000041D, "an exception in a callback from the system"},
    {0xC000013A, "a Ctrl+C"},
    {0xC0000135, "a DLL that was not found"},
    {0xC0000139, "an entry point missing from a DLL"},
    {0xC0000142, "a DLL whose initialization failed"},
    {0xC000007B, "a program or DLL of the wrong format or width"},
    {0x80000001, "a guard page touched"},
    {0x80000002, "a misaligned access"},
    {0x80000003, "a breakpoint"},
    {0x80000004, "a single step"},
    {0xE06D7363, "an uncaught C++ exception"},
    {0x40000015, "an abort (fatal application exit)"},
};

// An NTSTATUS of error severity that is the system's (not a customer's): an exception even when
// not named. A program's exit(-1), 0xFFFFFFFF, has the customer bit and is its own code.
bool ErrorStatus(uint32_t code) {
    return (code >> 30) == 3 && (code & 0x20000000u) == 0;
}

}  // namespace

const char* ExceptionCodeName(uint32_t code) {
    for (const NamedCode& named : kExceptionCodes) {
        if (named.code == code) return named.name;
    }
    return ErrorStatus(code) ? "an exception" : nullptr;
}

std::string HexText(uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

std::string ExceptionText(uint32_t code) {
    const char* name = ExceptionCodeName(code);
    if (name == nullptr) return "";
    const std::string words = name;
    // "words (aside)" takes the code into its parenthesis: "words (aside, 0x...)".
    if (!words.empty() && words.back() == ')')
        return words.substr(0, words.size() - 1) + ", " + HexText(code, 8) + ")";
    return words + " (" + HexText(code, 8) + ")";
}

bool BypassesHandlers(uint32_t code) {
    return code == 0xC0000409u || code == 0xC0000374u || code == 0xC0000602u;
}

std::string SignalText(int signal) {
    switch (signal) {
        case SIGSEGV: return "a segmentation fault (signal SIGSEGV)";
        case SIGILL: return "an illegal instruction (signal SIGILL)";
        case SIGFPE: return "an arithmetic fault (signal SIGFPE)";
        case SIGABRT: return "an abort (signal SIGABRT)";
        case SIGTERM: return "a request to terminate (signal SIGTERM)";
        case SIGINT: return "an interrupt (signal SIGINT)";
#if defined(SIGBUS)
        case SIGBUS: return "a bus error (signal SIGBUS)";
        case SIGKILL: return "a kill (signal SIGKILL)";
        case SIGHUP: return "a hangup (signal SIGHUP)";
        case SIGQUIT: return "a quit (signal SIGQUIT)";
        case SIGPIPE: return "a write to a closed pipe (signal SIGPIPE)";
        case SIGTRAP: return "a trap (signal SIGTRAP)";
        case SIGSYS: return "a bad system call (signal SIGSYS)";
        case SIGXCPU: return "the CPU time limit (signal SIGXCPU)";
        case SIGXFSZ: return "the file size limit (signal SIGXFSZ)";
        case SIGALRM: return "an alarm (signal SIGALRM)";
#endif
        default: return "signal " + std::to_string(signal);
    }
}

}  // namespace hostkit
