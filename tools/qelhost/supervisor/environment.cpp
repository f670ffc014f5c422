#include "environment.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <system_error>

#include "addin_interface.h"
#include "addin_platform.h"
#include "addin_reason.h"
#include "host_platform.h"
#include "system_message.h"
#include "temp_folder.h"
#include "temp_watch.h"

#include "extract/contract.h"
#include "extract/temp_folder.h"

#if defined(_WIN32)
#include "wide_text.h"
#else
#include <unistd.h>
#endif

namespace qelhost {
namespace {

// Less free space than this in the temporary folder is worth a warning: a document needs room for
// its spooled copy and its text at once. Less than kFullSpace is a full volume: no document but the
// smallest would fit.
constexpr uint64_t kLowSpace = uint64_t{256} << 20;
constexpr uint64_t kFullSpace = uint64_t{1} << 20;
constexpr size_t kLeftoversNamed = 10;

// The temporary folder as the add-in resolves it (the same code), and what is in it.
struct TempFacts {
    struct Names {
        WCHAR folder[MAX_PATH + 1];
        WCHAR shortFolder[MAX_PATH + 1];
        char ansiName[MAX_PATH];
    };
    std::string path;       // the folder as the system names it; "" when it names none
    std::string shortPath;  // its short form, where the add-in asked for one and the system gave it
    temp_folder::Resolution resolution = {};
    uint32_t reason = 0;    // why the add-in has no name for it, 0 when it has one
    size_t ansiLength = 0;  // the length of the name the add-in takes
    std::string fault;      // what keeps the folder from holding files (TempFolderFault); "" for none
    std::string faultTodo;
    std::string writeError;  // "" when a file could be made, written and removed
    bool writeFull = false;  // the system said the volume was full
    bool spaceKnown = false;
    uint64_t freeBytes = 0;
    struct Leftover {
        std::string name;
        int64_t ageSeconds;
    };
    std::vector<Leftover> leftovers;
    // The add-in's files that other runs of qelhost going on there now may be using.
    size_t inUse = 0;
    std::set<int> otherRuns;
    // Files named as runs' marks that no live run of qelhost holds.
    std::vector<std::string> untrustedMarks;
};

// The folder and its names, as the add-in resolves them.
void ResolveTempFolder(TempFacts* facts) {
    auto names = std::make_unique<TempFacts::Names>();
    facts->reason =
        temp_folder::Resolve(names->folder, names->shortFolder, names->ansiName, &facts->resolution);
    facts->path = hostkit::PathText(names->folder);
    facts->shortPath = hostkit::PathText(names->shortFolder);
    facts->ansiLength = std::strlen(names->ansiName);
    std::string todo;
    if (!facts->path.empty()) {
        facts->fault = TempFolderFault(facts->path, &todo);
        facts->faultTodo = todo;
    }
}

// The add-in's files in the folder, with their ages; those another run of qelhost going on in the
// folder may be using (written since it began) are counted apart.
void GatherLeftovers(TempFacts* facts) {
    std::vector<hostkit::FileEntry> files;
    std::string ignored;
    if (!hostkit::FilesIn(facts->path, &files, &ignored)) return;
    const std::vector<OtherRun> others = OtherRunsIn(facts->path, &facts->untrustedMarks);
    const int64_t now = hostkit::SecondsNow();
    for (const hostkit::FileEntry& file : files) {
        if (!IsAddinTempName(file.name)) continue;
        bool theirs = false;
        for (const OtherRun& other : others) theirs = theirs || file.writtenAt >= other.since - 2;
        if (theirs) {
            for (const OtherRun& other : others) facts->otherRuns.insert(other.process);
            ++facts->inUse;
            continue;
        }
        facts->leftovers.push_back({file.name, now - file.writtenAt});
    }
}

#if defined(_WIN32)
void GatherTempContents(TempFacts* facts) {
    TempFacts& f = *facts;
    const std::wstring wide = hostkit::Widen(f.path);
    const std::wstring probe = wide + L"qelhost-doctor-" + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    HANDLE file =
        CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        f.writeFull = code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
        f.writeError = "cannot make a file there: " + hostkit::SystemMessage(code);
    } else {
        DWORD written = 0;
        const bool called = WriteFile(file, "q", 1, &written, nullptr) != 0;
        // A write that returns short has run out of room.
        const DWORD writeCode = called ? ERROR_DISK_FULL : GetLastError();
        const bool wrote = called && written == 1;
        const bool flushed = wrote && FlushFileBuffers(file) != 0;
        const DWORD flushCode = GetLastError();
        CloseHandle(file);
        const DWORD code = !wrote ? writeCode : flushCode;
        if (!wrote || !flushed) {
            f.writeFull = code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL;
            f.writeError = "cannot write a file there: " + hostkit::SystemMessage(code);
        }
        if (!DeleteFileW(probe.c_str())) {
            f.writeError = "cannot remove the file it made there (" + hostkit::Narrow(probe) +
                           "): " + hostkit::SystemMessage(GetLastError());
        }
    }
    ULARGE_INTEGER available = {};
    f.spaceKnown = GetDiskFreeSpaceExW(wide.c_str(), &available, nullptr, nullptr) != 0;
    f.freeBytes = available.QuadPart;

    GatherLeftovers(facts);
}
#else
void GatherTempContents(TempFacts* facts) {
    namespace fs = std::filesystem;
    TempFacts& f = *facts;
    const std::string probe = f.path + "qelhost-doctor-" + std::to_string(hostkit::ProcessId()) + ".tmp";
    std::FILE* file = std::fopen(probe.c_str(), "wbx");
    if (file == nullptr) {
        f.writeFull = errno == ENOSPC || errno == EDQUOT;
        f.writeError = "cannot make a file there: " + hostkit::SystemMessage(errno);
    } else {
        const bool wrote = std::fputc('q', file) != EOF && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
        const int code = errno;
        if (std::fclose(file) != 0 || !wrote) {
            const int reported = wrote ? errno : code;
            f.writeFull = reported == ENOSPC || reported == EDQUOT;
            f.writeError = "cannot write a file there: " + hostkit::SystemMessage(reported);
        }
        if (std::remove(probe.c_str()) != 0)
            f.writeError =
                "cannot remove the file it made there (" + probe + "): " + hostkit::SystemMessage(errno);
    }
    std::error_code failure;
    const fs::space_info space = fs::space(f.path, failure);
    f.spaceKnown = !failure;
    f.freeBytes = space.available;
    GatherLeftovers(facts);
}
#endif

TempFacts GatherTempFacts() {
    TempFacts facts;
    ResolveTempFolder(&facts);
    if (facts.fault.empty() && !facts.path.empty()) GatherTempContents(&facts);
    return facts;
}

std::string AgeText(int64_t seconds) {
    if (seconds < 120) return std::to_string(seconds < 0 ? 0 : seconds) + " seconds";
    if (seconds < 2 * 3600) return std::to_string(seconds / 60) + " minutes";
    if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " hours";
    return std::to_string(seconds / 86400) + " days";
}

// Splits one of the add-in's reason texts, "what: what to do", into its two halves.
Finding ReasonFinding(const char* subject, uint32_t reason) {
    const std::string text = AddinErrorText(reason);
    const size_t cut = text.rfind(": ");
    return {Finding::kFail, subject, text.substr(0, cut),
            cut == std::string::npos ? "" : text.substr(cut + 2)};
}

std::string CodePageText() {
    return "ANSI code page " + std::to_string(hostkit::AnsiCodePage().number);
}

// A name's length, as the resolution measured it in the ANSI code page.
std::string LengthText(DWORD length) {
    return length != 0 ? std::to_string(length) + " characters"
                       : "more than " + std::to_string(MAX_PATH) + " characters";
}

// Why the add-in does not take the folder's own name, when it takes the short one.
std::string WhyNotLong(const temp_folder::Resolution& resolution) {
    switch (resolution.longReason) {
        case ADDIN_ERROR_TEMP_FOLDER_NOT_ANSI: return "has characters " + CodePageText() + " lacks";
        case ADDIN_ERROR_TEMP_FOLDER_TOO_LONG: return "is " + LengthText(resolution.longLength) + " long";
        default:
            return "cannot be put in " + CodePageText() + ": " + hostkit::ReasonText(resolution.longReason);
    }
}

// The name the add-in takes for the folder, or why it has none: what the add-in's own resolution
// decided.
Finding TempNameFinding(const TempFacts& facts) {
    const temp_folder::Resolution& resolution = facts.resolution;
    const std::string limit = " of at most " + std::to_string(contract::kLongestTempFolder) + " characters)";
    if (resolution.form == temp_folder::Form::kLong) {
        return {Finding::kOk, "temp name",
                "the add-in reaches it by this name, which " + CodePageText() + " holds exactly (" +
                    std::to_string(facts.ansiLength) + limit,
                ""};
    }
    if (resolution.form == temp_folder::Form::kShort) {
        return {Finding::kOk, "temp name",
                "its name " + WhyNotLong(resolution) + "; the add-in reaches it by its short name " +
                    facts.shortPath + " (" + std::to_string(facts.ansiLength) + limit,
                ""};
    }
    if (facts.reason == ADDIN_ERROR_TEMP_FOLDER_NOT_ANSI) {
        Finding finding = ReasonFinding("temp name", facts.reason);
        finding.seen += " (" + CodePageText() +
                        (facts.shortPath.empty() ? "; no short name" : "; short name " + facts.shortPath) +
                        ")";
        return finding;
    }
    if (facts.reason == ADDIN_ERROR_TEMP_FOLDER_TOO_LONG) {
        const bool longTooLong = resolution.longReason == ADDIN_ERROR_TEMP_FOLDER_TOO_LONG;
        Finding finding = ReasonFinding("temp name", facts.reason);
        finding.seen += " (" + LengthText(longTooLong ? resolution.longLength : resolution.shortLength) + ")";
        return finding;
    }
    return {Finding::kFail, "temp name",
            "the add-in finds no name for it: " + hostkit::ReasonText(facts.reason),
            "check that the host's user may read the folder, or point TMP and TEMP at one it may"};
}

}  // namespace

void TempFindings(std::vector<Finding>* findings) {
    const TempFacts facts = GatherTempFacts();
    if (facts.path.empty() && facts.reason == ADDIN_ERROR_TEMP_FOLDER_TOO_LONG) {
        Finding finding = ReasonFinding("temp folder", facts.reason);
        finding.seen += " (" + LengthText(0) + ")";
        findings->push_back(finding);
        return;
    }
    if (facts.path.empty()) {
        findings->push_back(
            {Finding::kFail, "temp folder", "the system names none: " + hostkit::ReasonText(facts.reason),
             "point TMP and TEMP of the host's user at a folder that exists, such as C:\\Temp"});
        return;
    }
    if (!facts.fault.empty()) {
        findings->push_back({Finding::kFail, "temp folder", facts.fault, facts.faultTodo});
        return;
    }
    findings->push_back({Finding::kOk, "temp folder", facts.path, ""});
    findings->push_back(TempNameFinding(facts));
    // A full volume, whether the system said so or the space left says it: no right to grant.
    const bool full = facts.writeFull || (facts.spaceKnown && facts.freeBytes < kFullSpace);
    const std::string freeSpace = facts.spaceKnown ? SizeText(facts.freeBytes) + " free" : "";
    const std::string makeRoom =
        "free space on that volume, or point TMP and TEMP of the host's user at a folder on another volume";
    if (!facts.writeError.empty() && full) {
        findings->push_back({Finding::kFail, "temp files",
                             "the volume is full" + (freeSpace.empty() ? "" : " (" + freeSpace + ")") + ": " +
                                 facts.writeError,
                             makeRoom});
    } else if (!facts.writeError.empty()) {
        findings->push_back(
            {Finding::kFail, "temp files", facts.writeError,
             "give the host's user the right to create and delete files there, or point TMP and TEMP of "
             "the host's user at a folder where it has"});
    } else {
        findings->push_back(
            {Finding::kOk, "temp files", "a file can be made, written and removed there", ""});
    }
    if (!facts.spaceKnown || (full && !facts.writeError.empty())) {
    } else if (full) {
        findings->push_back(
            {Finding::kFail, "temp space",
             "the volume is full: only " + freeSpace + ", too little for a document's copy and its text",
             makeRoom});
    } else if (facts.freeBytes < kLowSpace) {
        findings->push_back(
            {Finding::kWarn, "temp space", "only " + freeSpace,
             "free space on that volume: a document needs room for its copy and its text at once"});
    } else {
        findings->push_back({Finding::kOk, "temp space", freeSpace, ""});
    }
    const std::string inUse = facts.inUse == 0
                                  ? ""
                                  : " (" + std::to_string(facts.inUse) +
                                        " more that another run of qelhost going on there now, " +
                                        ProcessesText(facts.otherRuns) + ", may be using: not counted)";
    if (!facts.untrustedMarks.empty()) {
        findings->push_back({Finding::kWarn, "temp leftovers",
                             Joined(facts.untrustedMarks, ", ") +
                                 (facts.untrustedMarks.size() == 1 ? " is" : " are") +
                                 " named as a mark of a run of qelhost, but no live run of qelhost holds " +
                                 (facts.untrustedMarks.size() == 1 ? "it" : "them") +
                                 ": left by a run that ended, or made by another program, and no reason to "
                                 "pass over any file",
                             "delete " + std::string(facts.untrustedMarks.size() == 1 ? "it" : "them") +
                                 " while no qelhost runs"});
    }
    if (facts.leftovers.empty()) {
        findings->push_back({Finding::kOk, "temp leftovers",
                             "none of the add-in's files (qel*.tmp, txt*.tmp, txt*.txt)" + inUse, ""});
        return;
    }
    std::vector<TempFacts::Leftover> sorted = facts.leftovers;
    std::sort(sorted.begin(), sorted.end(), [](const TempFacts::Leftover& a, const TempFacts::Leftover& b) {
        return a.ageSeconds != b.ageSeconds ? a.ageSeconds > b.ageSeconds : a.name < b.name;
    });
    std::string names;
    for (size_t i = 0; i < sorted.size() && i < kLeftoversNamed; ++i)
        names += (i ? ", " : "") + sorted[i].name;
    if (sorted.size() > kLeftoversNamed)
        names += " and " + std::to_string(sorted.size() - kLeftoversNamed) + " more";
    findings->push_back({Finding::kWarn, "temp leftovers",
                         std::to_string(sorted.size()) + (sorted.size() == 1 ? " file" : " files") +
                             " of the add-in's left by hosts that stopped with a document open, the oldest " +
                             AgeText(sorted.front().ageSeconds) + " old: " + names + inUse,
                         "delete them while no host runs (qelhost leaves them alone)"});
}

// The ANSI code page as the add-in's calls tell it.
void CodePageFindings(std::vector<Finding>* findings) {
    const hostkit::CodePage page = hostkit::AnsiCodePage();
    std::string text = CodePageText();
#if defined(_WIN32)
    if (!page.name.empty()) text += " (" + page.name + ")";
#else
    text += " (the add-in's POSIX layer takes it from LC_ALL, LC_CTYPE or LANG)";
#endif
    if (page.doubleByte) {
        std::string ranges;
        for (const auto& range : page.leadRanges) {
            char pair[16];
            std::snprintf(pair, sizeof pair, "%s%02X-%02X", ranges.empty() ? "" : ", ", range.first,
                          range.second);
            ranges += pair;
        }
        text += ": double-byte, lead bytes " + ranges;
    } else if (page.described) {
        text += ": one byte a character";
    }
    findings->push_back({Finding::kOk, "code page", text, ""});
}

}  // namespace qelhost
