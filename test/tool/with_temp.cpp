// with_temp FOLDER PROGRAM [ARGUMENT]...: runs PROGRAM, named by its full path, with TMP and TEMP
// set to FOLDER, as a user's profile sets them, for the suites under Wine, which takes both from its
// registry rather than from the environment it is started in. PROGRAM is started directly, not
// through a command interpreter (which under load at times fails to find it), with the rest of this
// command line as it came and the same standard handles, and started again where the add-in's own
// starts would be. The exit status is PROGRAM's, or 125 when it could not be started.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "contained/process.h"

namespace {

// The command line after its first argument, as the C runtime splits arguments: blanks outside
// quotes end one; 2n backslashes before a quote are n and the quote counts, 2n+1 are n and a quote.
const wchar_t* AfterArgument(const wchar_t* line) {
    while (*line == L' ' || *line == L'\t') ++line;
    bool quoted = false;
    while (*line != L'\0' && (quoted || (*line != L' ' && *line != L'\t'))) {
        if (*line == L'\\') {
            size_t backslashes = 0;
            while (line[backslashes] == L'\\') ++backslashes;
            line += backslashes;
            if (*line == L'"' && backslashes % 2 == 1) ++line;
            continue;
        }
        if (*line == L'"') quoted = !quoted;
        ++line;
    }
    while (*line == L' ' || *line == L'\t') ++line;
    return line;
}

int Fail(const char* what) {
    std::fprintf(stderr, "with_temp: %s (error %lu)\n", what, GetLastError());
    return 125;
}

}  // namespace

int main() {
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr || count < 3) {
        std::fprintf(stderr, "usage: with_temp FOLDER PROGRAM [ARGUMENT]...\n");
        return 125;
    }
    if (!SetEnvironmentVariableW(L"TMP", arguments[1]) || !SetEnvironmentVariableW(L"TEMP", arguments[1]))
        return Fail("cannot set TMP and TEMP");
    std::wstring command = AfterArgument(AfterArgument(GetCommandLineW()));

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
        SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    PROCESS_INFORMATION process = {};
    for (int tries = 1;; ++tries) {
        if (CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                           &process))
            break;
        if (!contained::PauseBeforeAnotherStart(GetLastError(), tries))
            return Fail("cannot start the program");
    }
    CloseHandle(process.hThread);
    DWORD status = 125;
    if (WaitForSingleObject(process.hProcess, INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process.hProcess, &status))
        return Fail("cannot wait for the program");
    return static_cast<int>(status);
}
