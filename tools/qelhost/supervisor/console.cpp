#include "console.h"

#include <cerrno>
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

#if defined(_WIN32)
// The console's own handle behind `stream`, or null when the stream is redirected.
HANDLE ConsoleOf(std::FILE* stream) {
    HANDLE handle = GetStdHandle(stream == stdout ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) ? handle : nullptr;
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

}  // namespace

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
    if (!Write(stdout, text) && !outputFailed) {
        outputFailed = true;
        outputErrno = errno;
    }
}

void Err(const std::string& text) {
    Write(stderr, text);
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

}  // namespace qelhost
