// An add-in module loaded as a host loads one, and the folders a host looks in.
#ifndef QELALTF_HOSTKIT_MODULE_LOADER_H
#define QELALTF_HOSTKIT_MODULE_LOADER_H

#include <cstdint>
#include <string>
#include <vector>

#include "addin_interface.h"
#include "non_copyable.h"

namespace hostkit {

// The add-in module's file name on this platform, and its conversion library's.
extern const char* const kAddinFileName;
extern const char* const kConversionLibraryName;

// The running program's full path, its file name, and its folder with the trailing separator
// (UTF-8 on Windows, as every path the kit takes and gives).
std::string ProgramPath();
std::string ProgramName();
std::string ProgramFolder();

// How a host has Windows load the add-in, which decides where the loader looks for the DLLs the
// add-in imports (QELTEXT.dll). Natively every way is dlopen of the named file.
enum class LoadMode {
    // The way hosts are told to load it: by full path with LoadLibraryExW(LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
    // LOAD_LIBRARY_SEARCH_DEFAULT_DIRS): the add-in's own folder, the program's folder, the folders
    // added with AddDllDirectory, System32; never the current folder or PATH.
    // LOAD_WITH_ALTERED_SEARCH_PATH where the system lacks those flags.
    kSafe,
    // By full path with LOAD_WITH_ALTERED_SEARCH_PATH: the add-in's folder, the system folders,
    // the Windows folder, the current folder, PATH.
    kAltered,
    // Plain LoadLibraryW of the full path: the program's folder, the system folders, the Windows
    // folder, the current folder, PATH; never the add-in's folder.
    kPlain,
};
const char* LoadModeName(LoadMode mode);  // "safe", "altered", "plain"
// The way a load asked as `mode` is made here: kAltered for kSafe where this Windows lacks the
// LOAD_LIBRARY_SEARCH_* flags (it has them from Windows 8, and on Windows 7 and Vista with
// KB2533623); `mode` itself otherwise, and always natively.
LoadMode ModeUsedFor(LoadMode mode);

// An add-in module loaded as a careful host loads one: on Windows by its full path, as `mode`
// says (kSafe unless told); natively with dlopen, a bare name taken as one in the working folder.
// Then GetAddinInterface fills the table of seven entries.
class AddinModule : hostkit::NonCopyable {
public:
    ~AddinModule();

    enum class Failure { kNone, kMissing, kDirectory, kNotLoaded, kNoExport, kNoTable };

    // False with a one-line reason, saying what to do where that helps. A program that knows
    // where it looked, or can read the files, may say more (failure()).
    // `programFolder`, when given, is the folder a host program would load from in place of this
    // program's own: on Windows the loader looks there (AddDllDirectory) and not in this program's
    // folder, for kSafe and kPlain, which look in the program's folder.
    bool Load(const std::string& path, std::string* error, LoadMode mode = LoadMode::kSafe,
              const std::string& programFolder = "");
    Failure failure() const { return failure_; }
    // The way the module was loaded: `mode`, or kAltered where kSafe had to fall back.
    LoadMode modeUsed() const { return modeUsed_; }
    // The full path of a module the process has loaded, found by its file name ("QELTEXT.dll",
    // "libQELTEXT.so"), or "" when none is loaded.
    static std::string LoadedModulePath(const std::string& fileName);

    const std::string& path() const { return path_; }
    const AddinInterface& table() const { return table_; }
    GetAddinInterfaceFunction entry() const { return entry_; }

    // The calling thread's last error, where a failing entry leaves its reason: the system's on
    // Windows; natively the one the module's POSIX layer keeps (kNoLastError from a module that
    // keeps none). Read it right after the entry, before anything else can change it.
    uint32_t LastError() const;
    void SetLastError(uint32_t code) const;
    static constexpr uint32_t kNoLastError = 0xFFFFFFFFu;
    // The system's code for a load that failed (failure() kNotLoaded): GetLastError after the
    // load on Windows; 0 natively, where dlerror gives words only.
    uint32_t loadError() const { return loadError_; }

private:
    // Loads the module at path_ the way modeUsed_ says (falling back where the system lacks it)
    // and finds its export: the entry, or null with failure_ and `error` set when the module could
    // not be loaded (failure_ stays kNone when it loaded without the export).
    void* OpenModule(const std::string& programFolder, std::string* error);

    std::string path_;
    Failure failure_ = Failure::kNone;
    LoadMode modeUsed_ = LoadMode::kSafe;
    void* handle_ = nullptr;
    GetAddinInterfaceFunction entry_ = nullptr;
    AddinInterface table_ = {};
    uint32_t loadError_ = 0;
#ifndef _WIN32
    uint32_t (*getLastError_)() = nullptr;  // the module's own
    void (*setLastError_)(uint32_t) = nullptr;
#endif
};

// A load that failed because a module's initialization failed: ERROR_DLL_INIT_FAILED (1114) from
// the loader, or STATUS_DLL_INIT_FAILED (0xC0000142) as a process's exit code. The loader does not
// say whose DllMain it was; WhoseInitializationFailed finds out.
constexpr uint32_t kErrorDllInitFailed = 1114;
constexpr uint32_t kStatusDllInitFailed = 0xC0000142u;
bool IsInitializationFailure(uint32_t code);

// The words for such a load, given whose initialization failed: `module` is that module's file name
// (the add-in's, "QELTEXT.dll", or a DLL the conversion library needs), or "" when it is not known.
// "QELTEXT.dll refused to load: its initialization (DllMain) failed (error 1114). To do: ...".
std::string InitializationFailedText(const std::string& module, uint32_t code);

// Whose initialization failed, when loading the add-in failed so: loads each of `modules` (full
// paths, each after the DLLs it needs: the conversion library's own DLLs outside the system folders,
// then the conversion library) by itself, as the add-in's load would load it, and unloads it again;
// the file name of the first whose load fails with ERROR_DLL_INIT_FAILED, or, when none does, the
// add-in's own. This runs each module's DllMain, code that may crash or hang: call it only in a
// process made to run such code (a probe), never in the one that reports. Windows only; natively
// it returns "".
std::string WhoseInitializationFailed(const std::vector<std::string>& modules);

}  // namespace hostkit

#endif
