// A stand-in for the conversion helper on Windows that reports, over the channel it is started
// with (--channel N, as the helper's), what a confined helper reads of its own token, integrity
// level and job before its library loads (the helper's own reading, helper/confinement_windows.h),
// the Confinement the helper would send from it, whether it can start a process, and the
// environment it was given. The suite starts it by the add-in's own mechanism.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "confinement_probe.h"
#include "helper/confinement_windows.h"

namespace {

// Writes all of `bytes` to the overlapped channel.
bool WriteAll(HANDLE channel, const void* bytes, DWORD count) {
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD wrote = 0;
    const bool done =
        (WriteFile(channel, bytes, count, nullptr, &overlapped) || GetLastError() == ERROR_IO_PENDING) &&
        GetOverlappedResult(channel, &overlapped, &wrote, TRUE) && wrote == count;
    CloseHandle(overlapped.hEvent);
    return done;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 2 && wcscmp(argv[1], L"--exit") == 0) return 0;
    if (argc != 3) return 2;
    const HANDLE channel = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(wcstoull(argv[2], nullptr, 10)));
    static ProbeReport report;
    helper::ReadWindowsConfinement(&report.facts);
    helper::JudgeWindowsConfinement(report.facts, &report.confinement);

    // A second process: the job is to refuse it.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    wchar_t line[MAX_PATH + 16];
    swprintf(line, MAX_PATH + 16, L"\"%ls\" --exit", self);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started = {};
    if (CreateProcessW(self, line, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                       &started)) {
        report.childStarted = 1;
        WaitForSingleObject(started.hProcess, 10000);
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
    } else {
        report.childError = GetLastError();
    }

    const wchar_t* block = GetEnvironmentStringsW();
    size_t used = 0;
    for (const wchar_t* at = block; *at != 0 && used + 1 < kProbeEnvironment; at += wcslen(at) + 1) {
        const size_t length = wcslen(at);
        if (used + length + 2 >= kProbeEnvironment) break;
        memcpy(report.environment + used, at, (length + 1) * sizeof(wchar_t));
        used += length + 1;
    }
    report.standardHandles = (GetStdHandle(STD_INPUT_HANDLE) != nullptr ? 1u : 0u) |
                             (GetStdHandle(STD_OUTPUT_HANDLE) != nullptr ? 2u : 0u) |
                             (GetStdHandle(STD_ERROR_HANDLE) != nullptr ? 4u : 0u);
    return WriteAll(channel, &report, sizeof report) ? 0 : 1;
}
