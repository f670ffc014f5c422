#include "host.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "addin_reason.h"
#include "extract/contract.h"
#include "isolation/settings.h"
#include "isolation/wire.h"
#include "module_loader.h"
#include "non_copyable.h"
#include "temp_folder.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace bench {
namespace {

// The library's calling convention is __cdecl, the compiler's own.
typedef int32_t (*ConvertFunction)(const char* documentPath, const char* textPath);

HostServices hostServices = {nullptr, &HostAllocate, &HostRelease, nullptr, nullptr};

// Loaded once and kept for the life of the program.
struct Loaded {
    std::unique_ptr<hostkit::AddinModule> addin;
    std::unique_ptr<hostkit::TempFolder> tmp;
    HostServices* instance = nullptr;
    ConvertFunction convert = nullptr;
    std::vector<uint32_t> keptHelpers;
};

Loaded& Modules() {
    static Loaded loaded;
    return loaded;
}

ConvertFunction LoadConversion(const std::string& addinPath) {
    const std::string directory = addinPath.substr(0, addinPath.find_last_of("\\/") + 1);
#if defined(_WIN32)
    HMODULE library = LoadLibraryA((directory + "QELTEXT.dll").c_str());
    if (library == nullptr) return nullptr;
    return reinterpret_cast<ConvertFunction>(
        reinterpret_cast<void*>(GetProcAddress(library, MAKEINTRESOURCEA(1))));
#else
    void* library = dlopen((directory + "libQELTEXT.so").c_str(), RTLD_NOW);
    if (library == nullptr) return nullptr;
    return reinterpret_cast<ConvertFunction>(dlsym(library, "QelConvertDocument"));
#endif
}

// An environment variable set to a value (nullptr: unset) for as long as this lives, then put
// back as it was.
class ScopedVariable : hostkit::NonCopyable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        const char* previous = std::getenv(name);
        wasSet_ = previous != nullptr;
        if (wasSet_) previous_ = previous;
        Set(value);
    }
    ~ScopedVariable() { Set(wasSet_ ? previous_.c_str() : nullptr); }

private:
    void Set(const char* value) {
#if defined(_WIN32)
        // The environment the add-in reads is the process's, which _putenv keeps in step.
        _putenv((name_ + "=" + (value != nullptr ? value : "")).c_str());
        SetEnvironmentVariableA(name_.c_str(), value);
#else
        if (value != nullptr)
            setenv(name_.c_str(), value, 1);
        else
            unsetenv(name_.c_str());
#endif
    }

    std::string name_;
    std::string previous_;
    bool wasSet_ = false;
};

std::string IdList(const std::vector<uint32_t>& ids) {
    std::string list;
    for (uint32_t id : ids) list += (list.empty() ? "" : ", ") + std::to_string(id);
    return list;
}

}  // namespace

void Fail(const std::string& what) {
    std::fprintf(stderr, "benchmark: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

void FailEntry(const std::string& what) {
    Fail(what + ": " + hostkit::ReasonText(Modules().addin->LastError()));
}

void Prepare() {
    Loaded& loaded = Modules();
    if (loaded.addin != nullptr) return;
    loaded.addin = std::make_unique<hostkit::AddinModule>();
    std::string error;
    if (!loaded.addin->Load(hostkit::ProgramFolder() + hostkit::kAddinFileName, &error)) Fail(error);
    loaded.convert = LoadConversion(loaded.addin->path());
    if (loaded.convert == nullptr) {
        Fail("the stand-in conversion library is not beside " + loaded.addin->path());
    }
    loaded.tmp = std::make_unique<hostkit::TempFolder>();
    if (!loaded.tmp->Create("qelaltf-bench", &error)) Fail(error);
    loaded.instance = CreateInstance(Mode::kInProcess);
}

const AddinInterface& Addin() {
    return Modules().addin->table();
}

HostServices* Instance() {
    return Modules().instance;
}

HostServices* CreateInstance(Mode mode) {
    HostServices* instance = nullptr;
    {
        const ScopedVariable isolate(isolation::kIsolateVariable, mode == Mode::kInProcess ? "0" : "1");
        // The pooled instance keeps its helper for the whole run, so that CheckHelpers can tell
        // a helper left running from it: the default's replacement every thousand documents costs
        // a thousandth of the fresh side's start.
        const ScopedVariable documents(isolation::kHelperDocumentsVariable,
                                       mode == Mode::kIsolatedFresh ? "1" : "4294967295");
        instance = Addin().CreateInstance(&hostServices, nullptr);
    }
    if (instance == nullptr) FailEntry("add-in: CreateInstance answered null");
    return instance;
}

void DestroyInstance(HostServices* instance) {
    if (Addin().DestroyInstance(instance) != 1) FailEntry("add-in: DestroyInstance failed");
}

std::vector<uint32_t> RunningHelpers() {
    std::vector<uint32_t> helpers;
#if defined(_WIN32)
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        Fail("cannot list the processes: error " + std::to_string(GetLastError()));
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == GetCurrentProcessId() &&
            _wcsicmp(entry.szExeFile, wire::kHelperName) == 0)
            helpers.push_back(entry.th32ProcessID);
    }
    CloseHandle(snapshot);
#else
    // /proc/PID/stat: "PID (NAME) STATE PARENT ...", the name cut to 15 bytes.
    const std::string helperName = std::string(wire::kHelperName).substr(0, 15);
    const std::string self = std::to_string(getpid());
    DIR* processes = opendir("/proc");
    if (processes == nullptr) Fail("cannot list the processes in /proc");
    while (const dirent* process = readdir(processes)) {
        const std::string id = process->d_name;
        if (id.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat("/proc/" + id + "/stat");
        std::string line;
        std::getline(stat, line);
        const size_t open = line.find('(');
        const size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state, parent;
        rest >> state >> parent;
        if (parent == self && state != "Z" && line.compare(open + 1, close - open - 1, helperName) == 0)
            helpers.push_back(static_cast<uint32_t>(std::stoul(id)));
    }
    closedir(processes);
#endif
    return helpers;
}

void KeepHelpers(const std::vector<uint32_t>& pooled) {
    Modules().keptHelpers = pooled;
}

void CheckHelpers(const std::string& after) {
    const std::vector<uint32_t>& kept = Modules().keptHelpers;
    std::vector<uint32_t> others;
    // A helper ended at DestroyInstance may take a moment to be gone.
    for (int look = 0; look < 100; ++look) {
        others = RunningHelpers();
        others.erase(
            std::remove_if(others.begin(), others.end(),
                           [&kept](uint32_t id) { return std::count(kept.begin(), kept.end(), id) > 0; }),
            others.end());
        if (others.empty()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string keptOnes =
        kept.empty() ? "none is kept" : "the isolated instance keeps " + IdList(kept);
    Fail(after + ": helper process " + IdList(others) + " still running, where " + keptOnes +
         ": the add-in started a helper in place of its kept one, or left one running after DestroyInstance, "
         "so figures said to be of a kept helper would include a helper's start");
}

void* ADDIN_CALL HostAllocate(HostServices*, uint32_t size) {
    return std::malloc(size < ADDIN_MAX_CHUNK ? ADDIN_MAX_CHUNK : size);
}

void ADDIN_CALL HostRelease(HostServices*, void* block) {
    std::free(block);
}

int32_t Convert(const std::string& documentPath, const std::string& textPath) {
    return Modules().convert(documentPath.c_str(), textPath.c_str());
}

void CheckNoFilesLeft(const std::string& after) {
    // The workspace of an idle helper that an isolated instance, which lives through the run, keeps
    // is the instance's; every other file is a document's.
    std::vector<std::string> left;
    for (const std::string& name : Modules().tmp->Files()) {
        if (contract::TempFileOf(name.c_str()) != contract::TempFile::kWorkspace) left.push_back(name);
    }
    if (left.empty()) return;
    std::string names;
    for (size_t i = 0; i < left.size() && i < 5; ++i) names += " " + left[i];
    Fail(after + ": " + std::to_string(left.size()) + " files left in " + Modules().tmp->path() + ":" +
         names + (left.size() > 5 ? " ..." : ""));
}

}  // namespace bench
