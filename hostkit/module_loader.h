// An add-in module loaded as a host loads one, and the folders a host looks in.
#ifndef QELALTF_HOSTKIT_MODULE_LOADER_H
#define QELALTF_HOSTKIT_MODULE_LOADER_H

#include <string>

#include "addin_interface.h"
#include "non_copyable.h"

namespace hostkit {

// The add-in module's file name on this platform.
extern const char* const kAddinFileName;

// The running program's file name, and its folder with the trailing separator.
std::string ProgramName();
std::string ProgramFolder();

// An add-in module loaded as a careful host loads one: on Windows by its full path with
// LoadLibraryExA(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH), so that the loader looks for the
// conversion library in the add-in's own folder first; natively with dlopen, a bare name taken as
// one in the working folder. Then GetAddinInterface fills the table of seven entries.
class AddinModule : hostkit::NonCopyable {
public:
    ~AddinModule();

    enum class Failure { kNone, kMissing, kDirectory, kNotLoaded, kNoExport, kNoTable };

    // False with a one-line reason, saying what to do where that helps. A program that knows
    // where it looked may say more for kMissing and kDirectory.
    bool Load(const std::string& path, std::string* error);
    Failure failure() const { return failure_; }

    const std::string& path() const { return path_; }
    const AddinInterface& table() const { return table_; }
    GetAddinInterfaceFunction entry() const { return entry_; }

    // The calling thread's last error, where a failing entry leaves its reason: the system's on
    // Windows; natively the one the module's POSIX layer keeps (kNoLastError from a module that
    // keeps none). Read it right after the entry, before anything else can change it.
    uint32_t LastError() const;
    void SetLastError(uint32_t code) const;
    static constexpr uint32_t kNoLastError = 0xFFFFFFFFu;

private:
    std::string path_;
    Failure failure_ = Failure::kNone;
    void* handle_ = nullptr;
    GetAddinInterfaceFunction entry_ = nullptr;
    AddinInterface table_ = {};
    uint32_t (*getLastError_)() = nullptr;  // natively, the module's own
    void (*setLastError_)(uint32_t) = nullptr;
};

}  // namespace hostkit

#endif
