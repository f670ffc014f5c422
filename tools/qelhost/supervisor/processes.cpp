#include "processes.h"

#include <chrono>
#include <thread>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h.
#include <aclapi.h>
#include <tlhelp32.h>

#include "wide_text.h"
#else
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#endif

namespace qelhost {
namespace {

// How long a process whose parent has ended is given to end by itself (the add-in's helper does,
// once its channel closes), and how many times the list is looked at again for the processes
// that those ended leave behind.
constexpr int kGraceMilliseconds = 1000;
constexpr int kRounds = 4;
constexpr int kPollMilliseconds = 20;

// A process that may have escaped: its id, its name, and what the system keeps of it.
struct Found {
    int process;
    std::string name;
#if defined(_WIN32)
    HANDLE handle;
#endif
};

std::string Told(const Found& found) {
    return found.name + " (process " + std::to_string(found.process) + ")";
}

#if defined(_WIN32)
uint64_t Count(const FILETIME& time) {
    return static_cast<uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

std::vector<Found> Look(int probe, uint64_t since) {
    std::vector<Found> found;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    const DWORD own = GetCurrentProcessId();
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        const DWORD id = entry.th32ProcessID;
        const DWORD parent = entry.th32ParentProcessID;
        if (id == own || id == static_cast<DWORD>(probe) ||
            (parent != own && parent != static_cast<DWORD>(probe)))
            continue;
        // A process id used again: an older process named as a child of a process that had this id.
        ProcessFacts facts;
        if (!FactsOf(static_cast<int>(id), &facts) || facts.start < since) continue;
        const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
        if (process == nullptr) continue;
        found.push_back({static_cast<int>(id), facts.program, process});
    }
    CloseHandle(snapshot);
    return found;
}

bool StillRuns(const Found& found) {
    return WaitForSingleObject(found.handle, 0) == WAIT_TIMEOUT;
}

void End(const Found& found) {
    TerminateProcess(found.handle, 1);
    WaitForSingleObject(found.handle, kGraceMilliseconds);
}

void Release(const Found& found) {
    CloseHandle(found.handle);
}
#else
// A process's facts and its state ('Z' for one that ended and is not yet reaped), from the
// system's list; false when there is no such process.
bool StatOf(int process, ProcessFacts* facts, char* state) {
    std::ifstream stat("/proc/" + std::to_string(process) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The name is in parentheses and may hold anything; the fields after it are plain.
    const size_t opened = line.find('(');
    const size_t named = line.rfind(')');
    if (opened == std::string::npos || named == std::string::npos || named < opened) return false;
    facts->program = line.substr(opened + 1, named - opened - 1);
    std::istringstream fields(line.substr(named + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 3) *state = field[0];
        if (i == 4) facts->parent = std::atoi(field.c_str());
        if (i == 22) facts->start = std::strtoull(field.c_str(), nullptr, 10);
    }
    return static_cast<bool>(fields);
}

bool Ended(char state) {
    return state == 'Z' || state == 'X';
}

std::vector<Found> Look(int probe, uint64_t since) {
    std::vector<Found> found;
    const int own = static_cast<int>(getpid());
    DIR* list = opendir("/proc");
    if (list == nullptr) return found;
    while (const dirent* entry = readdir(list)) {
        const int process = std::atoi(entry->d_name);
        if (process <= 0 || process == own || process == probe) continue;
        ProcessFacts facts;
        char state = 0;
        if (!StatOf(process, &facts, &state) || (facts.parent != own && facts.parent != probe)) continue;
        // An orphan that ended comes back to be reaped.
        if (Ended(state)) {
            if (facts.parent == own) waitpid(process, nullptr, WNOHANG);
            continue;
        }
        if (facts.start >= since) found.push_back({process, facts.program});
    }
    closedir(list);
    return found;
}

bool StillRuns(const Found& found) {
    ProcessFacts facts;
    char state = 0;
    if (!StatOf(found.process, &facts, &state)) return false;
    if (!Ended(state)) return true;
    waitpid(found.process, nullptr, WNOHANG);
    return false;
}

void End(const Found& found) {
    kill(found.process, SIGKILL);
    waitpid(found.process, nullptr, 0);
}

void Release(const Found&) {}
#endif

}  // namespace

#if defined(_WIN32)
bool FactsOf(int process, ProcessFacts* facts) {
    const HANDLE running =
        OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(process));
    if (running == nullptr) return false;
    FILETIME created;
    FILETIME exited;
    FILETIME kernel;
    FILETIME user;
    wchar_t image[32768];
    DWORD length = 32768;
    const bool known = WaitForSingleObject(running, 0) == WAIT_TIMEOUT &&
                       GetProcessTimes(running, &created, &exited, &kernel, &user) &&
                       QueryFullProcessImageNameW(running, 0, image, &length);
    CloseHandle(running);
    if (!known) return false;
    facts->start = Count(created);
    const std::string path = hostkit::Narrow(std::wstring(image, length));
    facts->program = path.substr(path.find_last_of("\\/") + 1);
    return true;
}

void GuardOwnProcess() {
    PACL current = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                        &current, nullptr, &descriptor) != ERROR_SUCCESS)
        return;
    BYTE world[SECURITY_MAX_SID_SIZE];
    DWORD worldSize = sizeof world;
    PACL guarded = nullptr;
    if (CreateWellKnownSid(WinWorldSid, nullptr, world, &worldSize)) {
        EXPLICIT_ACCESS_W deny = {};
        deny.grfAccessPermissions = PROCESS_CREATE_PROCESS | PROCESS_DUP_HANDLE;
        deny.grfAccessMode = DENY_ACCESS;
        deny.grfInheritance = NO_INHERITANCE;
        deny.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        deny.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
        deny.Trustee.ptstrName = reinterpret_cast<LPWSTR>(world);
        if (SetEntriesInAclW(1, &deny, current, &guarded) == ERROR_SUCCESS) {
            SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, guarded, nullptr);
            LocalFree(guarded);
        }
    }
    LocalFree(descriptor);
}

uint64_t ProcessClock() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return Count(now);
}
#else
bool FactsOf(int process, ProcessFacts* facts) {
    char state = 0;
    return StatOf(process, facts, &state) && !Ended(state);
}

void GuardOwnProcess() {
    prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    // A sanitizer's leak check traces the process as it ends, which it may not once it is not
    // dumpable (unless it runs as root).
#if !defined(__SANITIZE_ADDRESS__)
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

uint64_t ProcessClock() {
    timespec now = {};
    clock_gettime(CLOCK_BOOTTIME, &now);
    const uint64_t ticks = static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
    return static_cast<uint64_t>(now.tv_sec) * ticks +
           static_cast<uint64_t>(now.tv_nsec) * ticks / 1000000000u;
}
#endif

std::vector<std::string> EndEscapees(int probe, uint64_t since) {
    std::vector<std::string> ended;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Found> found = Look(probe, since);
        if (found.empty()) break;
        // Those that end by themselves within the grace are no escape.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGraceMilliseconds);
        for (;;) {
            bool anyRuns = false;
            for (const Found& process : found) anyRuns = anyRuns || StillRuns(process);
            if (!anyRuns || std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMilliseconds));
        }
        for (const Found& process : found) {
            if (StillRuns(process)) {
                End(process);
                ended.push_back(Told(process));
            }
            Release(process);
        }
    }
    return ended;
}

}  // namespace qelhost
