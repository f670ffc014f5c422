#include "temp_folder.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "system_message.h"

#if defined(_WIN32)
#include "extract/temp_folder.h"
#include "wide_text.h"
#else
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace hostkit {
namespace {

#if defined(_WIN32)
constexpr const wchar_t* kTempVariable = L"TMP";
#else
constexpr const char* kTempVariable = "TMPDIR";
#endif

#if defined(_WIN32)
// The temporary directory by the name the add-in takes: its own, or else its short form (a user
// named in another script than the system's, a long path); as it stands where the add-in has none.
fs::path AddinNamed(std::error_code* failure) {
    WCHAR folder[MAX_PATH + 1];
    WCHAR shortFolder[MAX_PATH + 1];
    char ansiName[MAX_PATH];
    temp_folder::Resolution resolution;
    temp_folder::Resolve(folder, shortFolder, ansiName, &resolution);
    if (resolution.form == temp_folder::Form::kShort) return fs::path(shortFolder);
    if (folder[0] != 0) return fs::path(folder);
    *failure = std::error_code(static_cast<int>(resolution.longReason), std::system_category());
    return fs::path();
}
#else
// Natively a folder has one name, which the add-in takes as it is; the kit points TMPDIR, where the
// add-in looks, at each folder it makes.
fs::path AddinNamed(std::error_code* failure) {
    return fs::temp_directory_path(*failure);
}
#endif

// Where folders are made: the platform's temporary directory as the process found it, before any
// folder of ours became it.
const fs::path& Root(std::error_code* failure) {
    static std::error_code rootFailure;
    static const fs::path root = AddinNamed(&rootFailure);
    *failure = rootFailure;
    return root;
}

}  // namespace

int ProcessId() {
#if defined(_WIN32)
    return static_cast<int>(GetCurrentProcessId());
#else
    return static_cast<int>(getpid());
#endif
}

void SetTempVariable(const std::string& value, bool unset) {
#if defined(_WIN32)
    SetEnvironmentVariableW(kTempVariable, unset ? nullptr : Widen(value).c_str());
#else
    if (unset) {
        unsetenv(kTempVariable);
    } else {
        setenv(kTempVariable, value.c_str(), 1);
    }
#endif
}

bool GetTempVariable(std::string* value) {
#if defined(_WIN32)
    std::wstring buffer(32768, L'\0');
    const DWORD length =
        GetEnvironmentVariableW(kTempVariable, &buffer[0], static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size()) return false;
    *value = Narrow(buffer.substr(0, length));
    return true;
#else
    const char* current = std::getenv(kTempVariable);
    if (current == nullptr) return false;
    *value = current;
    return true;
#endif
}

bool TempFolder::Create(const std::string& prefix, std::string* error) {
    static std::atomic<int> counter{0};
    std::error_code failure;
    const fs::path root = Root(&failure);
    if (failure) {
        *error = "no temporary directory to make a folder in: " + failure.message();
        return false;
    }
    for (int attempt = 1; attempt < 1000; ++attempt) {
        const fs::path candidate =
            root / (prefix + "-" + std::to_string(ProcessId()) + "-" + std::to_string(++counter));
        if (fs::create_directory(candidate, failure)) {
            path_ = candidate.u8string();
            hadPrevious_ = GetTempVariable(&previous_);
            SetTempVariable(path_);
            return true;
        }
        if (failure) break;
    }
    *error = "cannot make a temporary folder of its own in " + root.u8string() +
             (failure ? ": " + failure.message() : std::string());
    return false;
}

TempFolder::~TempFolder() {
    if (path_.empty()) return;
    SetTempVariable(previous_, !hadPrevious_);
    std::error_code ignored;
    fs::remove_all(fs::u8path(path_), ignored);
}

void TempFolder::PointAt(const std::string& path) {
    SetTempVariable(path);
}

std::vector<std::string> TempFolder::Files() const {
    return FilesStartingWith("");
}

std::vector<std::string> TempFolder::FilesStartingWith(const std::string& prefix) const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(fs::u8path(path_), error)) {
        std::string name = entry.path().filename().u8string();
        if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

#if defined(_WIN32)
bool FilesIn(const std::string& folder, std::vector<FileEntry>* files, std::string* error) {
    std::wstring pattern = Widen(folder);
    if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((pattern + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return true;
        *error = SystemMessage(code);
        return false;
    }
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const int64_t ticks = static_cast<int64_t>(found.ftLastWriteTime.dwHighDateTime) << 32 |
                              found.ftLastWriteTime.dwLowDateTime;
        // FILETIME counts 100 ns from 1601.
        files->push_back({Narrow(found.cFileName), (ticks - 116444736000000000LL) / 10000000});
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return true;
}

int64_t SecondsNow() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const int64_t ticks = static_cast<int64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
    return (ticks - 116444736000000000LL) / 10000000;
}
#else
bool FilesIn(const std::string& folder, std::vector<FileEntry>* files, std::string* error) {
    DIR* listing = opendir(folder.empty() ? "." : folder.c_str());
    if (listing == nullptr) {
        if (errno == ENOENT || errno == ENOTDIR) return true;
        *error = SystemMessage(errno);
        return false;
    }
    while (const dirent* entry = readdir(listing)) {
        struct stat status = {};
        if (fstatat(dirfd(listing), entry->d_name, &status, 0) != 0 || S_ISDIR(status.st_mode)) continue;
        files->push_back({entry->d_name, static_cast<int64_t>(status.st_mtime)});
    }
    closedir(listing);
    return true;
}

int64_t SecondsNow() {
    return static_cast<int64_t>(time(nullptr));
}
#endif

std::string TempFolder::WriteFile(const std::string& name, const std::string& bytes) const {
    const fs::path path = fs::u8path(path_) / fs::u8path(name);
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return out ? path.u8string() : std::string();
}

}  // namespace hostkit
