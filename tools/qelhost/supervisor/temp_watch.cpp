#include "temp_watch.h"

#include <cstdlib>
#include <map>

#include "addin_platform.h"
#include "extract/contract.h"
#include "host_platform.h"
#include "system_message.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "wide_text.h"
#else
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace qelhost {
namespace {

constexpr const char kMarkPrefix[] = "~qelhost-run-";

std::string WithSeparator(const std::string& folder) {
    if (folder.empty() || folder.back() == '/' || folder.back() == '\\') return folder;
#if defined(_WIN32)
    return folder + "\\";
#else
    return folder + "/";
#endif
}

// The process a mark names, or 0 for no mark.
int MarkProcess(const std::string& name) {
    const size_t prefix = sizeof kMarkPrefix - 1;
    if (name.compare(0, prefix, kMarkPrefix) != 0 || name.size() == prefix || name.size() > prefix + 10 ||
        name.find_first_not_of("0123456789", prefix) != std::string::npos)
        return 0;
    return std::atoi(name.c_str() + prefix);
}

#if defined(_WIN32)
// Open until this process ends, and deleted by the system when it does, however it ends: a mark
// that exists is a run that lives.
bool MakeMark(const std::string& path) {
    const HANDLE mark = CreateFileW(
        hostkit::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    return mark != INVALID_HANDLE_VALUE;
}

// A mark outlives its run only where the system stopped before it could delete it: its process
// is then gone.
bool MarkAlive(int process, const std::string& /*path*/) {
    const HANDLE running = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(process));
    if (running == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
    const bool alive = WaitForSingleObject(running, 0) == WAIT_TIMEOUT;
    CloseHandle(running);
    return alive;
}

int OwnProcess() {
    return static_cast<int>(GetCurrentProcessId());
}
#else
std::vector<std::string> marksMade;

void RemoveMarks() {
    for (const std::string& path : marksMade) unlink(path.c_str());
}

// Locked until this process ends, which the system does however it ends; removed at a normal end.
// A mark nobody holds locked is a run that ended without removing it.
bool MakeMark(const std::string& path) {
    const int mark = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (mark < 0) return false;
    if (flock(mark, LOCK_EX | LOCK_NB) != 0) {
        close(mark);
        return false;
    }
    if (marksMade.empty()) std::atexit(RemoveMarks);
    marksMade.push_back(path);
    return true;
}

bool MarkAlive(int /*process*/, const std::string& path) {
    const int mark = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (mark < 0) return false;
    const bool alive = flock(mark, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(mark);
    return alive;
}

int OwnProcess() {
    return static_cast<int>(getpid());
}
#endif

}  // namespace

bool IsAddinTempName(const std::string& name) {
    return contract::TempFileOf(name.c_str()) != contract::TempFile::kNone;
}

bool IsRunMark(const std::string& name) {
    return MarkProcess(name) != 0;
}

std::string ProcessesText(const std::set<int>& processes) {
    std::string text = processes.size() == 1 ? "process " : "processes ";
    size_t i = 0;
    for (const int process : processes) {
        text += (i == 0 ? "" : i + 1 == processes.size() ? " and " : ", ") + std::to_string(process);
        ++i;
    }
    return text;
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

bool UsableTempFolder(std::string* folder, std::string* error) {
    WCHAR buffer[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    if (length == 0 || length > MAX_PATH) {
        *error = "the system gives no temporary folder for this user (" +
                 hostkit::SystemMessage(GetLastError()) +
                 "). To do: point TMP and TEMP of this user at a folder that exists and that the user may "
                 "write to";
        return false;
    }
    *folder = hostkit::PathText(buffer);
    std::string todo;
    const std::string fault = TempFolderFault(*folder, &todo);
    if (fault.empty()) return true;
    *error = "the temporary folder " + fault + ". To do: " + todo;
    return false;
}

void MarkFolder(const std::string& folder) {
    static std::set<std::string> marked;
    const std::string at = WithSeparator(folder);
    if (at.empty() || !marked.insert(at).second) return;
    MakeMark(at + kMarkPrefix + std::to_string(OwnProcess()));
}

std::vector<OtherRun> OtherRunsIn(const std::string& folder) {
    std::vector<OtherRun> others;
    std::vector<hostkit::FileEntry> files;
    std::string ignored;
    if (folder.empty() || !hostkit::FilesIn(folder, &files, &ignored)) return others;
    for (const hostkit::FileEntry& file : files) {
        const int process = MarkProcess(file.name);
        if (process == 0 || process == OwnProcess() || !MarkAlive(process, WithSeparator(folder) + file.name))
            continue;
        others.push_back({process, file.writtenAt});
    }
    return others;
}

void TempWatch::Start(const std::string& folder) {
    folder_ = folder;
    started_ = hostkit::SecondsNow();
    MarkFolder(folder);
    LookForOthers(folder);
    std::vector<hostkit::FileEntry> files;
    std::string ignored;
    if (!folder.empty() && hostkit::FilesIn(folder, &files, &ignored)) {
        for (const hostkit::FileEntry& file : files) before_.insert(file.name);
    }
}

void TempWatch::LookForOthers(const std::string& folder) {
    for (const OtherRun& other : OtherRunsIn(folder)) othersSeen_.insert(other.process);
}

std::vector<std::string> TempWatch::NewAddinFiles(const std::string& folder) {
    LookForOthers(folder);
    std::vector<hostkit::FileEntry> files;
    std::string ignored;
    std::vector<std::string> made;
    if (folder.empty() || !hostkit::FilesIn(folder, &files, &ignored)) return made;
    const bool watched = folder == folder_;
    std::map<std::string, int64_t> sorted;
    for (const hostkit::FileEntry& file : files) {
        if (!IsAddinTempName(file.name)) continue;
        // A file system keeps times to the second or two: a file written in the second Start
        // looked is taken as written since.
        if (watched ? before_.count(file.name) == 0 : file.writtenAt >= started_ - 2) sorted[file.name] = 0;
    }
    for (const auto& file : sorted) {
        int64_t size = 0;
        made.push_back(file.first + (FileSize(WithSeparator(folder) + file.first, &size)
                                         ? " (" + SizeText(static_cast<uint64_t>(size)) + ")"
                                         : ""));
    }
    return made;
}

}  // namespace qelhost
