#include "console.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "wide_text.h"
#endif

namespace qelhost {
namespace {

bool outputFailed = false;
int outputErrno = 0;
std::atomic<bool> interrupted{false};

#if defined(_WIN32)
// The console's own handle behind `stream`, or null when the stream is redirected.
HANDLE ConsoleOf(std::FILE* stream) {
    HANDLE handle = GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) ? handle : nullptr;
}

BOOL WINAPI OnControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    // The second ends qelhost as Windows would: the probe's job goes with it.
    if (interrupted.exchange(true)) return FALSE;
    return TRUE;
}
#else
void OnSignal(int) {
    interrupted.store(true);
}
#endif

bool Write(std::FILE* stream, const std::string& text) {
#if defined(_WIN32)
    if (HANDLE console = ConsoleOf(stream)) {
        std::fflush(stream);
        const std::wstring wide = hostkit::Widen(text);
        DWORD written = 0;
        return wide.empty() ||
               WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    }
#endif
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

// The length of the UTF-8 sequence at `text[at]` that is a character worth showing as it is (no
// control character of C0 or C1, no overlong form, no surrogate), or 0.
size_t ShowableAt(const std::string& text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char first = byte(at);
    if (first >= 0x20 && first < 0x7F) return 1;
    size_t length = 0;
    uint32_t code = 0;
    if (first >= 0xC2 && first <= 0xDF) {
        length = 2;
        code = first & 0x1F;
    } else if (first >= 0xE0 && first <= 0xEF) {
        length = 3;
        code = first & 0x0F;
    } else if (first >= 0xF0 && first <= 0xF4) {
        length = 4;
        code = first & 0x07;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        code = code << 6 | (byte(at + i) & 0x3F);
    }
    const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    if (overlong || code < 0xA0 || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
    return length;
}

}  // namespace

std::string Shown(const std::string& text) {
    std::string shown;
    shown.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        if (text[at] == '\n') {
            shown += '\n';
            ++at;
            continue;
        }
        const size_t length = ShowableAt(text, at);
        if (length != 0) {
            shown.append(text, at, length);
            at += length;
            continue;
        }
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[at]));
        shown += escaped;
        ++at;
    }
    return shown;
}

std::vector<std::string> Utf8Arguments(int argc, void* argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
#if defined(_WIN32)
        arguments.push_back(hostkit::Narrow(static_cast<wchar_t**>(argv)[i]));
#else
        arguments.push_back(static_cast<char**>(argv)[i]);
#endif
    }
    return arguments;
}

void Out(const std::string& text) {
    if (!Write(stdout, Shown(text)) && !outputFailed) {
        outputFailed = true;
        outputErrno = errno;
    }
}

void Err(const std::string& text) {
    Write(stderr, Shown(text));
}

bool FinishOutput(std::string* error) {
    if (std::fflush(stdout) != 0 && !outputFailed) {
        outputFailed = true;
        outputErrno = errno;
    }
    if (!outputFailed) return true;
    *error = std::string("cannot write to standard output: ") +
             (outputErrno != 0 ? std::strerror(outputErrno) : "the write failed");
    return false;
}

int Finished(int status, int trouble) {
    std::string error;
    if (FinishOutput(&error)) return status;
    Err("qelhost: " + error + "\n");
    return trouble;
}

void CatchInterrupt() {
#if defined(_WIN32)
    SetConsoleCtrlHandler(OnControl, TRUE);
#else
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    // The second ends qelhost as the signal would: the probe sees its channel close and ends.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // One that whoever started qelhost ignores (a job in the background, nohup) stays ignored.
        struct sigaction was = {};
        if (sigaction(signal, nullptr, &was) == 0 && was.sa_handler == SIG_IGN) continue;
        sigaction(signal, &action, nullptr);
    }
#endif
}

bool Interrupted() {
    return interrupted.load();
}

}  // namespace qelhost
