#include "module_loader.h"

#include "system_message.h"
#include "wide_text.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>
#endif

namespace hostkit {

#if defined(_WIN32)
// A path for the loader that names exactly the file given, never one found on the search path.
static std::wstring FullPath(const std::wstring& path) {
    wchar_t full[32768];
    DWORD length = GetFullPathNameW(path.c_str(), 32768, full, nullptr);
    if (length == 0 || length >= 32768) return path;
    return std::wstring(full, length);
}

const char* const kAddinFileName = "QELALTF.dll";
const char* const kConversionLibraryName = "QELTEXT.dll";

std::string ProgramPath() {
    wchar_t path[32768];
    DWORD length = GetModuleFileNameW(nullptr, path, 32768);
    return Narrow(std::wstring(path, length < 32768 ? length : 0));
}

#ifndef LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#define LOAD_LIBRARY_SEARCH_USER_DIRS 0x00000400
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000
#endif

// A folder added to the loader's search for as long as the object lives (AddDllDirectory, looked
// up where it exists).
class AddedDllFolder : NonCopyable {
public:
    explicit AddedDllFolder(const std::wstring& folder) {
        if (folder.empty()) return;
        HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        auto add = reinterpret_cast<void*(WINAPI*)(const wchar_t*)>(
            reinterpret_cast<void (*)()>(GetProcAddress(kernel, "AddDllDirectory")));
        remove_ = reinterpret_cast<BOOL(WINAPI*)(void*)>(
            reinterpret_cast<void (*)()>(GetProcAddress(kernel, "RemoveDllDirectory")));
        if (add != nullptr && remove_ != nullptr) cookie_ = add(folder.c_str());
    }
    ~AddedDllFolder() {
        if (cookie_ != nullptr) remove_(cookie_);
    }
    bool added() const { return cookie_ != nullptr; }

private:
    BOOL(WINAPI* remove_)(void*) = nullptr;
    void* cookie_ = nullptr;
};

LoadMode ModeUsedFor(LoadMode mode) {
    // The flags came with AddDllDirectory: where the one exists, so do the others.
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const bool safeSearch = kernel != nullptr && GetProcAddress(kernel, "AddDllDirectory") != nullptr;
    return mode == LoadMode::kSafe && !safeSearch ? LoadMode::kAltered : mode;
}
#else
const char* const kAddinFileName = "libQELALTF.so";
const char* const kConversionLibraryName = "libQELTEXT.so";

std::string ProgramPath() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    return std::string(path, length > 0 ? static_cast<size_t>(length) : 0);
}

LoadMode ModeUsedFor(LoadMode mode) {
    return mode;
}
#endif

const char* LoadModeName(LoadMode mode) {
    switch (mode) {
        case LoadMode::kSafe: return "safe";
        case LoadMode::kAltered: return "altered";
        case LoadMode::kPlain: return "plain";
    }
    return "?";
}

std::string ProgramName() {
    const std::string program = ProgramPath();
    return program.substr(program.find_last_of("\\/") + 1);
}

std::string ProgramFolder() {
    const std::string program = ProgramPath();
    return program.substr(0, program.find_last_of("\\/") + 1);
}

AddinModule::~AddinModule() {
    if (handle_ == nullptr) return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

std::string AddinModule::LoadedModulePath(const std::string& fileName) {
#if defined(_WIN32)
    HMODULE module = GetModuleHandleW(Widen(fileName).c_str());
    if (module == nullptr) return "";
    wchar_t path[32768];
    DWORD length = GetModuleFileNameW(module, path, 32768);
    return length == 0 || length >= 32768 ? "" : Narrow(std::wstring(path, length));
#else
    void* library = dlopen(fileName.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return "";
    struct link_map* map = nullptr;
    std::string path;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr)
        path = map->l_name;
    dlclose(library);
    return path;
#endif
}

#if defined(_WIN32)
// Why the loader refused the add-in at `fullPath`, loaded the way `mode` says.
static std::string LoadErrorText(DWORD code, const std::string& fullPath, LoadMode mode) {
    if (code == ERROR_MOD_NOT_FOUND) {
        return mode == LoadMode::kPlain
                   ? "a DLL that it or QELTEXT.dll needs was not found (error 126); QELTEXT.dll and what it "
                     "needs must be beside " +
                         ProgramName() +
                         ", on its search path or in the system folders when the add-in is "
                         "loaded plainly"
                   : "a DLL that it or QELTEXT.dll needs was not found (error 126); QELTEXT.dll and what it "
                     "needs must be beside the add-in, in " +
                         fullPath.substr(0, fullPath.find_last_of("\\/") + 1) + ", or in the system folders";
    }
    if (code == ERROR_BAD_EXE_FORMAT) {
        const std::string width = sizeof(void*) == 8 ? "64-bit" : "32-bit";
        return "it or a DLL it imports is not a " + width + " Windows DLL; this " + ProgramName() + " is " +
               width + " and loads only " + width + " DLLs";
    }
    if (code == ERROR_DLL_INIT_FAILED) {
        // Whose it was is for a caller that may load each suspect alone: WhoseInitializationFailed.
        return "the initialization (DllMain) of it or of a DLL it loads failed (error 1114)";
    }
    return SystemMessage(code, fullPath);
}
#endif

bool IsInitializationFailure(uint32_t code) {
    return code == kErrorDllInitFailed || code == kStatusDllInitFailed;
}

std::string InitializationFailedText(const std::string& module, uint32_t code) {
    char number[24];
    std::snprintf(number, sizeof number, code > 0xFFFF ? "0x%08X" : "error %u", static_cast<unsigned>(code));
    const std::string failed = "its initialization (DllMain) failed (" + std::string(number) + ")";
    if (module.empty()) {
        return "the initialization (DllMain) of a DLL that the add-in loads failed (" + std::string(number) +
               "), and loading each alone did not tell whose. To do: reinstall the maker's QELTEXT.dll and "
               "what "
               "it needs, and use the " +
               kAddinFileName + " of the package";
    }
    const auto same = [&module](const char* name) {
        if (module.size() != std::strlen(name)) return false;
        for (size_t i = 0; i < module.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(module[i])) !=
                std::tolower(static_cast<unsigned char>(name[i])))
                return false;
        }
        return true;
    };
    if (same(kAddinFileName)) {
        return module + " refused to load: " + failed + ". To do: use the " + kAddinFileName +
               " of the package; if that fails so too, report this with its version";
    }
    if (same("QELTEXT.dll")) {
        return module + " refused to load: " + failed +
               ". To do: reinstall the maker's library; if it fails again, ask its maker what its "
               "initialization needs on this machine";
    }
    return module + ", which QELTEXT.dll needs, refused to load: " + failed +
           ". To do: reinstall what the maker's library needs; if it fails again, ask the maker of "
           "QELTEXT.dll";
}

std::string WhoseInitializationFailed(const std::vector<std::string>& modules) {
#if defined(_WIN32)
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    const LoadMode mode = ModeUsedFor(LoadMode::kSafe);
    for (const std::string& path : modules) {
        const std::wstring full = FullPath(Widen(path));
        HMODULE module =
            mode == LoadMode::kSafe
                ? LoadLibraryExW(full.c_str(), nullptr,
                                 LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS)
                : LoadLibraryExW(full.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (module != nullptr) {
            FreeLibrary(module);
            continue;
        }
        if (GetLastError() == ERROR_DLL_INIT_FAILED) return path.substr(path.find_last_of("\\/") + 1);
    }
    return kAddinFileName;
#else
    (void)modules;
    return "";
#endif
}

bool AddinModule::Load(const std::string& path, std::string* error, LoadMode mode,
                       const std::string& programFolder) {
    path_ = path;
    modeUsed_ = mode;
    void* entry = OpenModule(programFolder, error);
    if (failure_ != Failure::kNone) return false;
    if (entry == nullptr) {
        failure_ = Failure::kNoExport;
        *error = path + " is not a QEL add-in: it does not export " ADDIN_EXPORT_NAME;
        return false;
    }
    entry_ = reinterpret_cast<GetAddinInterfaceFunction>(entry);
    AddinInterface* filled = entry_(&table_);
    const bool complete = table_.CreateInstance != nullptr && table_.Recognize != nullptr &&
                          table_.OpenDocument != nullptr && table_.CloseDocument != nullptr &&
                          table_.ReadText != nullptr && table_.DestroyInstance != nullptr &&
                          table_.Noop != nullptr;
    if (filled != &table_ || !complete) {
        failure_ = Failure::kNoTable;
        *error = path + " is not a working QEL add-in: " ADDIN_EXPORT_NAME
                        " did not fill and return the table of seven entries";
        return false;
    }
    return true;
}

void* AddinModule::OpenModule(const std::string& programFolder, std::string* error) {
    const std::string& path = path_;
    void* entry = nullptr;
#if defined(_WIN32)
    const std::wstring widePath = Widen(path);
    const DWORD attributes = GetFileAttributesW(widePath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        failure_ = Failure::kMissing;
        *error = "there is no add-in at " + path;
        return nullptr;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        failure_ = Failure::kDirectory;
        *error = path + " is a directory";
        return nullptr;
    }
    // A module that cannot be loaded is reported here, not in a dialog box.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    const std::wstring fullPath = FullPath(widePath);
    modeUsed_ = ModeUsedFor(modeUsed_);
    HMODULE module = nullptr;
    // A host program's folder in place of this program's: the loader is sent there, and only
    // there, where it would look in the program's folder.
    const AddedDllFolder hostFolder(programFolder.empty() ? std::wstring() : Widen(programFolder));
    const bool asHost = !programFolder.empty() && modeUsed_ != LoadMode::kAltered && hostFolder.added();
    switch (modeUsed_) {
        case LoadMode::kSafe:
            module =
                LoadLibraryExW(fullPath.c_str(), nullptr,
                               asHost ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS |
                                            LOAD_LIBRARY_SEARCH_SYSTEM32
                                      : LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
            break;
        case LoadMode::kAltered:
            module = LoadLibraryExW(fullPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
            break;
        case LoadMode::kPlain:
            module = asHost ? LoadLibraryExW(fullPath.c_str(), nullptr,
                                             LOAD_LIBRARY_SEARCH_USER_DIRS | LOAD_LIBRARY_SEARCH_SYSTEM32)
                            : LoadLibraryW(fullPath.c_str());
            break;
    }
    if (module == nullptr) {
        const DWORD code = GetLastError();
        failure_ = Failure::kNotLoaded;
        loadError_ = code;
        *error = "cannot load the add-in " + path + ": " + LoadErrorText(code, Narrow(fullPath), modeUsed_);
        return nullptr;
    }
    handle_ = module;
    entry = reinterpret_cast<void*>(GetProcAddress(module, ADDIN_EXPORT_NAME));
#else
    std::error_code ignored;
    const std::filesystem::file_status status = std::filesystem::status(path, ignored);
    if (!std::filesystem::exists(status)) {
        failure_ = Failure::kMissing;
        *error = "there is no add-in at " + path;
        return nullptr;
    }
    if (std::filesystem::is_directory(status)) {
        failure_ = Failure::kDirectory;
        *error = path + " is a directory";
        return nullptr;
    }
    (void)programFolder;
    // dlopen searches the library path for a bare name; a host names the file itself.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        failure_ = Failure::kNotLoaded;
        *error = "cannot load the add-in " + path + ": " + (why != nullptr ? why : "unknown error");
        return nullptr;
    }
    entry = dlsym(handle_, ADDIN_EXPORT_NAME);
    getLastError_ = reinterpret_cast<uint32_t (*)()>(dlsym(handle_, "GetLastError"));
    setLastError_ = reinterpret_cast<void (*)(uint32_t)>(dlsym(handle_, "SetLastError"));
#endif
    return entry;
}

uint32_t AddinModule::LastError() const {
#if defined(_WIN32)
    return ::GetLastError();
#else
    return getLastError_ != nullptr ? getLastError_() : kNoLastError;
#endif
}

void AddinModule::SetLastError(uint32_t code) const {
#if defined(_WIN32)
    ::SetLastError(code);
#else
    if (setLastError_ != nullptr) setLastError_(code);
#endif
}

}  // namespace hostkit
