#include "module_loader.h"

#include "system_message.h"

#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace hostkit {

#if defined(_WIN32)
// A path for the loader that names exactly the file given, never one found on the search path.
static std::string FullPath(const std::string& path) {
    char full[MAX_PATH];
    DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
    if (length == 0 || length >= MAX_PATH) return path;
    return std::string(full, length);
}
#endif

#if defined(_WIN32)
const char* const kAddinFileName = "QELALTF.dll";

static std::string ProgramPath() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::string(path, length < MAX_PATH ? length : 0);
}
#else
const char* const kAddinFileName = "libQELALTF.so";

static std::string ProgramPath() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    return std::string(path, length > 0 ? static_cast<size_t>(length) : 0);
}
#endif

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

bool AddinModule::Load(const std::string& path, std::string* error) {
    path_ = path;
    std::error_code ignored;
    const std::filesystem::file_status status = std::filesystem::status(path, ignored);
    if (!std::filesystem::exists(status)) {
        failure_ = Failure::kMissing;
        *error = "there is no add-in at " + path;
        return false;
    }
    if (std::filesystem::is_directory(status)) {
        failure_ = Failure::kDirectory;
        *error = path + " is a directory";
        return false;
    }

    void* entry = nullptr;
#if defined(_WIN32)
    // A module that cannot be loaded is reported here, not in a dialog box.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // By its full path, with the loader looking for the DLLs it imports (QELTEXT.dll) in the
    // add-in's own folder first, not in the program's.
    const std::string fullPath = FullPath(path);
    HMODULE module = LoadLibraryExA(fullPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        const DWORD code = GetLastError();
        failure_ = Failure::kNotLoaded;
        *error = "cannot load the add-in " + path + ": ";
        if (code == ERROR_MOD_NOT_FOUND) {
            const std::string folder = fullPath.substr(0, fullPath.find_last_of("\\/") + 1);
            *error += "a DLL it imports was not found; QELTEXT.dll must be beside the add-in, in " + folder;
        } else if (code == ERROR_BAD_EXE_FORMAT) {
            const std::string width = sizeof(void*) == 8 ? "64-bit" : "32-bit";
            *error += "it is not a " + width + " Windows DLL; this " + ProgramName() + " is " + width +
                      " and loads only a " + width + " add-in";
        } else {
            *error += SystemMessage(code);
        }
        return false;
    }
    handle_ = module;
    entry = reinterpret_cast<void*>(GetProcAddress(module, ADDIN_EXPORT_NAME));
#else
    // dlopen searches the library path for a bare name; a host names the file itself.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        failure_ = Failure::kNotLoaded;
        *error = "cannot load the add-in " + path + ": " + (why != nullptr ? why : "unknown error");
        return false;
    }
    entry = dlsym(handle_, ADDIN_EXPORT_NAME);
    getLastError_ = reinterpret_cast<uint32_t (*)()>(dlsym(handle_, "GetLastError"));
    setLastError_ = reinterpret_cast<void (*)(uint32_t)>(dlsym(handle_, "SetLastError"));
#endif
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
