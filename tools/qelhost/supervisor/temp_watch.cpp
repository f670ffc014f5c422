#include "temp_watch.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>

#include "addin_platform.h"
#include "extract/contract.h"
#include "host_platform.h"
#include "processes.h"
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

// What a mark's name claims: "~qelhost-run-PID-START-TOKEN", the run's process, when the system
// started it (in the system's own count), and a number the run drew for itself.
struct MarkName {
    int process = 0;
    uint64_t start = 0;
    std::string token;
};

bool Digits(const std::string& text, const char* allowed, size_t longest) {
    return !text.empty() && text.size() <= longest && text.find_first_not_of(allowed) == std::string::npos;
}

// False for a name that is no mark of this form (an earlier form included).
bool ParseMark(const std::string& name, MarkName* mark) {
    const size_t prefix = sizeof kMarkPrefix - 1;
    if (name.compare(0, prefix, kMarkPrefix) != 0) return false;
    const size_t first = name.find('-', prefix);
    const size_t second = first == std::string::npos ? first : name.find('-', first + 1);
    if (second == std::string::npos) return false;
    const std::string process = name.substr(prefix, first - prefix);
    const std::string start = name.substr(first + 1, second - first - 1);
    mark->token = name.substr(second + 1);
    if (!Digits(process, "0123456789", 10) || !Digits(start, "0123456789", 20) ||
        !Digits(mark->token, "0123456789abcdef", 16))
        return false;
    mark->process = std::atoi(process.c_str());
    mark->start = std::strtoull(start.c_str(), nullptr, 10);
    return mark->process > 0;
}

// A number nobody else knows before the mark is made.
std::string DrawToken() {
    std::random_device device;
    const uint64_t drawn = (static_cast<uint64_t>(device()) << 32) ^ device() ^
                           static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(drawn));
    return text;
}

bool SameProgramName(const std::string& a, const std::string& b) {
#if defined(_WIN32)
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
#else
    return a == b;
#endif
}

#if defined(_WIN32)
// Open until this process ends, and deleted by the system when it does, however it ends; held for
// writing, which a look at another's mark tells from a file nobody holds.
bool MakeMark(const std::string& path) {
    const HANDLE mark = CreateFileW(
        hostkit::Widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    return mark != INVALID_HANDLE_VALUE;
}

// Whether some process holds the mark open for writing: an open that will not share writing fails.
bool MarkHeld(const std::string& path) {
    const HANDLE mark = CreateFileW(hostkit::Widen(path).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (mark != INVALID_HANDLE_VALUE) {
        CloseHandle(mark);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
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

bool MarkHeld(const std::string& path) {
    const int mark = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (mark < 0) return false;
    const bool held = flock(mark, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(mark);
    return held;
}

int OwnProcess() {
    return static_cast<int>(getpid());
}
#endif

// This process's own facts, as another run finds them.
const ProcessFacts& OwnFacts() {
    static const ProcessFacts facts = [] {
        ProcessFacts own;
        FactsOf(OwnProcess(), &own);
        return own;
    }();
    return facts;
}

// This run's own mark's name, the same in every folder it marks.
const std::string& OwnMarkName() {
    static const std::string name = kMarkPrefix + std::to_string(OwnProcess()) + "-" +
                                    std::to_string(OwnFacts().start) + "-" + DrawToken();
    return name;
}

// Whether the mark `name` in `folder` is another live run's: a process that runs now, started when
// the mark says, of qelhost's program, holding the mark. A mark of this process's that is not its
// own, or one of an earlier form, is none.
bool LiveOtherRun(const std::string& folder, const std::string& name, int* process) {
    MarkName mark;
    if (!ParseMark(name, &mark) || mark.process == OwnProcess()) return false;
    ProcessFacts facts;
    if (!FactsOf(mark.process, &facts) || facts.start != mark.start) return false;
    if (!SameProgramName(facts.program, OwnFacts().program)) return false;
    if (!MarkHeld(WithSeparator(folder) + name)) return false;
    *process = mark.process;
    return true;
}

}  // namespace

bool IsAddinTempName(const std::string& name) {
    return contract::TempFileOf(name.c_str()) != contract::TempFile::kNone;
}

bool IsRunMark(const std::string& name) {
    return name.compare(0, sizeof kMarkPrefix - 1, kMarkPrefix) == 0;
}

bool IsOwnMark(const std::string& name) {
    return name == OwnMarkName();
}

bool TrustedMark(const std::string& folder, const std::string& name) {
    int process = 0;
    return IsOwnMark(name) || LiveOtherRun(folder, name, &process);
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
    MakeMark(at + OwnMarkName());
}

std::vector<OtherRun> OtherRunsIn(const std::string& folder, std::vector<std::string>* untrusted) {
    std::vector<OtherRun> others;
    std::vector<hostkit::FileEntry> files;
    std::string ignored;
    if (folder.empty() || !hostkit::FilesIn(folder, &files, &ignored)) return others;
    for (const hostkit::FileEntry& file : files) {
        if (!IsRunMark(file.name) || IsOwnMark(file.name)) continue;
        int process = 0;
        if (LiveOtherRun(folder, file.name, &process)) {
            others.push_back({process, file.writtenAt});
        } else if (untrusted != nullptr) {
            untrusted->push_back(file.name);
        }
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
