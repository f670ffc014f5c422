#include "temp_watch.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "extract/contract.h"
#include "host_platform.h"
#include "system_message.h"

#if defined(_WIN32)
#include "wide_text.h"
#endif

namespace qelhost {

namespace {

constexpr const char* kWhatToDo =
    "point TMP and TEMP of this user at a folder that exists and that the user may write to";

// The folder as the add-in asks for it: Windows' answer there, the add-in's own layer's natively.
bool TempFolderOfAddin(std::string* folder, std::string* error) {
    WCHAR buffer[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH) {
        *error = "the system gives no temporary folder for this user (" +
                 hostkit::SystemMessage(GetLastError()) + "); " + kWhatToDo;
        return false;
    }
    *folder = PathText(buffer);
    return true;
}

}  // namespace

#if defined(_WIN32)
std::string PathText(const WCHAR* path) {
    return hostkit::Narrow(path);
}
#else
std::string PathText(const WCHAR* path) {
    std::string text;
    for (; *path != 0; ++path) text.push_back(static_cast<char>(*path));
    return text;
}
#endif

bool IsAddinTempName(const std::string& name) {
    return contract::TempFileOf(name.c_str()) != contract::TempFile::kNone;
}

std::string TempFolderFault(const std::string& folder, std::string* todo) {
    std::string name = folder;
    while (name.size() > 1 && (name.back() == '\\' || name.back() == '/') && name[name.size() - 2] != ':')
        name.pop_back();
    switch (KindOf(name)) {
        case PathKind::kDirectory: return "";
        case PathKind::kMissing:
            *todo = "create it, or point TMP and TEMP of the host's user at a folder that exists";
            return folder + " does not exist";
        case PathKind::kFile:
            *todo =
                "point TMP and TEMP of the host's user at a folder: that name belongs to a file, where the "
                "add-in can make no files";
            return folder + " is a file, not a folder";
        case PathKind::kUnknown: break;
    }
    *todo =
        "check that the host's user may read the folder and each above it, or point TMP and TEMP at one it "
        "may";
    return folder + " cannot be examined";
}

bool TempWatch::Start(std::string* error) {
    if (!TempFolderOfAddin(&folder_, error)) return false;
    std::string todo;
    const std::string fault = TempFolderFault(folder_, &todo);
    if (!fault.empty()) {
        *error = "the temporary folder " + fault + ". To do: " + todo;
        return false;
    }
    return List(&before_, error);
}

#if defined(_WIN32)
bool TempWatch::List(std::set<std::string>* names, std::string* error) const {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((hostkit::Widen(folder_) + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // An empty folder; or none at all, which the add-in will find too and give as its reason.
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return true;
        *error = "cannot list the temporary folder " + folder_ + ": " + hostkit::SystemMessage(code) + "; " +
                 kWhatToDo;
        return false;
    }
    do {
        if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names->insert(hostkit::Narrow(found.cFileName));
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return true;
}
#else
bool TempWatch::List(std::set<std::string>* names, std::string* error) const {
    std::error_code failure;
    for (const auto& entry : std::filesystem::directory_iterator(folder_, failure)) {
        std::error_code ignored;
        if (!entry.is_directory(ignored)) names->insert(entry.path().filename().string());
    }
    if (!failure || failure == std::errc::no_such_file_or_directory || failure == std::errc::not_a_directory)
        return true;
    *error = "cannot list the temporary folder " + folder_ + ": " + failure.message() + "; " + kWhatToDo;
    return false;
}
#endif

std::vector<std::string> TempWatch::NewAddinFiles() {
    std::set<std::string> now;
    std::string ignored;
    List(&now, &ignored);
    std::vector<std::string> made;
    for (const std::string& name : now) {
        if (before_.count(name) != 0) continue;
        if (IsAddinTempName(name)) {
            made.push_back(name);
        } else {
            othersSeen_.insert(name);
        }
    }
    return made;
}

std::vector<std::string> TempWatch::OtherFilesSeen() const {
    return std::vector<std::string>(othersSeen_.begin(), othersSeen_.end());
}

}  // namespace qelhost
