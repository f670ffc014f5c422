#include "host_side.h"

#include <cstdio>
#include <cstdlib>

#include "addin_platform.h"
#include "temp_folder.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include "wide_text.h"
#else
#include <dirent.h>
#include <unistd.h>

#include <climits>
#endif

namespace qelhost {
namespace probe {
namespace {

void* ADDIN_CALL PlainAllocate(HostServices* /*services*/, uint32_t size) {
    return std::malloc(size != 0 ? size : 1);
}

void ADDIN_CALL PlainRelease(HostServices* /*services*/, void* block) {
    std::free(block);
}

#if defined(_WIN32)
std::string Variable(const wchar_t* name) {
    std::wstring value(32768, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, &value[0], static_cast<DWORD>(value.size()));
    return length == 0 || length >= value.size() ? std::string() : hostkit::Narrow(value.substr(0, length));
}

std::string CurrentFolder() {
    std::wstring folder(32768, L'\0');
    const DWORD length = GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), &folder[0]);
    return length == 0 || length >= folder.size() ? std::string() : hostkit::Narrow(folder.substr(0, length));
}

// SetDllDirectory's folder, which Windows XP before its second service pack lacks: looked up.
std::string DllFolder() {
    typedef DWORD(WINAPI * GetDllDirectoryFunction)(DWORD, LPWSTR);
    const auto get = reinterpret_cast<GetDllDirectoryFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetDllDirectoryW")));
    if (get == nullptr) return "";
    std::wstring folder(32768, L'\0');
    const DWORD length = get(static_cast<DWORD>(folder.size()), &folder[0]);
    return length == 0 || length >= folder.size() ? std::string() : hostkit::Narrow(folder.substr(0, length));
}
#else
std::string Variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::string CurrentFolder() {
    char folder[PATH_MAX];
    return getcwd(folder, sizeof folder) != nullptr ? folder : "";
}
#endif

}  // namespace

HostServices PlainServices() {
    HostServices services = {};
    services.Allocate = PlainAllocate;
    services.Release = PlainRelease;
    return services;
}

void FreeChunk(void* block) {
    std::free(block);
}

Surroundings CurrentSurroundings() {
#if defined(_WIN32)
    return {{"current folder", CurrentFolder()}, {"TMP", Variable(L"TMP")},
            {"TEMP", Variable(L"TEMP")},         {"temp folder", hostkit::AddinTempFolder()},
            {"DLL folder", DllFolder()},         {"PATH", Variable(L"PATH")}};
#else
    return {{"current folder", CurrentFolder()},
            {"TMPDIR", Variable("TMPDIR")},
            {"temp folder", hostkit::AddinTempFolder()}};
#endif
}

bool NewFiles::Since(const std::string& folder, std::vector<std::string>* names, std::string* error) {
    std::vector<hostkit::FileEntry> files;
    if (!hostkit::FilesIn(folder, &files, error)) return false;
    const auto known = before_.find(folder);
    if (known == before_.end()) {
        std::set<std::string>& before = before_[folder];
        for (const hostkit::FileEntry& file : files) before.insert(file.name);
        return true;
    }
    std::set<std::string> sorted;
    for (const hostkit::FileEntry& file : files) {
        if (known->second.count(file.name) == 0) sorted.insert(file.name);
    }
    names->assign(sorted.begin(), sorted.end());
    return true;
}

#if defined(_WIN32)
std::vector<int> ChildProcessesNamed(const std::string& name) {
    std::vector<int> found;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    const std::wstring wanted = hostkit::Widen(name);
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == GetCurrentProcessId() &&
            lstrcmpiW(entry.szExeFile, wanted.c_str()) == 0)
            found.push_back(static_cast<int>(entry.th32ProcessID));
    }
    CloseHandle(snapshot);
    return found;
}
#else
std::vector<int> ChildProcessesNamed(const std::string& name) {
    std::vector<int> found;
    DIR* processes = opendir("/proc");
    if (processes == nullptr) return found;
    const std::string parent = std::to_string(getpid());
    while (const dirent* entry = readdir(processes)) {
        const std::string id = entry->d_name;
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read from the last ')'.
        std::FILE* stat = std::fopen(("/proc/" + id + "/stat").c_str(), "r");
        if (stat == nullptr) continue;
        char line[512];
        const size_t length = std::fread(line, 1, sizeof line - 1, stat);
        std::fclose(stat);
        line[length] = '\0';
        const std::string text(line, length);
        const size_t open = text.find('(');
        const size_t close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
        if (std::to_string(ppid) != parent || state == 'Z') continue;
        // The program's file, or, where it cannot be read, the name the system keeps (cut to 15).
        char exe[4096];
        const ssize_t size = readlink(("/proc/" + id + "/exe").c_str(), exe, sizeof exe - 1);
        std::string program = size > 0 ? std::string(exe, static_cast<size_t>(size)) : "";
        program = program.substr(program.find_last_of('/') + 1);
        const std::string comm = text.substr(open + 1, close - open - 1);
        if (program == name || (program.empty() && comm == name.substr(0, 15)))
            found.push_back(std::atoi(id.c_str()));
    }
    closedir(processes);
    return found;
}
#endif

}  // namespace probe
}  // namespace qelhost
