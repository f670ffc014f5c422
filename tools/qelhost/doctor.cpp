#include "doctor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <system_error>

#include "addin_interface.h"
#include "addin_reason.h"
#include "check.h"
#include "console.h"
#include "host_platform.h"
#include "host_services.h"
#include "installation.h"
#include "isolation.h"
#include "scripted_source.h"
#include "system_message.h"
#include "temp_folder.h"
#include "temp_watch.h"

#include "extract/contract.h"
#include "extract/temp_folder.h"

#if defined(_WIN32)
#include "wide_text.h"
#endif

namespace qelhost {
namespace {

// Less free space than this in the temporary folder is worth a warning: a document needs room for
// its spooled copy and its text at once.
constexpr uint64_t kLowSpace = uint64_t{256} << 20;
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
    PathKind kind = PathKind::kMissing;
    std::string writeError;  // "" when a file could be made, written and removed
    bool spaceKnown = false;
    uint64_t freeBytes = 0;
    struct Leftover {
        std::string name;
        int64_t ageSeconds;
    };
    std::vector<Leftover> leftovers;
};

// The folder and its names, as the add-in resolves them.
void ResolveTempFolder(TempFacts* facts) {
    auto names = std::make_unique<TempFacts::Names>();
    facts->reason =
        temp_folder::Resolve(names->folder, names->shortFolder, names->ansiName, &facts->resolution);
    facts->path = PathText(names->folder);
    facts->shortPath = PathText(names->shortFolder);
    facts->ansiLength = std::strlen(names->ansiName);
    if (!facts->path.empty()) facts->kind = KindOf(facts->path);
}

#if defined(_WIN32)
void GatherTempContents(TempFacts* facts) {
    TempFacts& f = *facts;
    const std::wstring wide = hostkit::Widen(f.path);
    const std::wstring probe = wide + L"qelhost-doctor-" + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    HANDLE file =
        CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        f.writeError = "cannot make a file there: " + hostkit::SystemMessage(GetLastError());
    } else {
        DWORD written = 0;
        const bool wrote = WriteFile(file, "q", 1, &written, nullptr) && written == 1;
        const DWORD writeCode = GetLastError();
        CloseHandle(file);
        if (!wrote) f.writeError = "cannot write a file there: " + hostkit::SystemMessage(writeCode);
        if (!DeleteFileW(probe.c_str())) {
            f.writeError = "cannot remove the file it made there (" + hostkit::Narrow(probe) +
                           "): " + hostkit::SystemMessage(GetLastError());
        }
    }
    ULARGE_INTEGER available = {};
    f.spaceKnown = GetDiskFreeSpaceExW(wide.c_str(), &available, nullptr, nullptr) != 0;
    f.freeBytes = available.QuadPart;

    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const int64_t nowTicks = static_cast<int64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((wide + L"*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
        const std::string name = hostkit::Narrow(found.cFileName);
        if (!IsAddinTempName(name)) continue;
        const int64_t written = static_cast<int64_t>(found.ftLastWriteTime.dwHighDateTime) << 32 |
                                found.ftLastWriteTime.dwLowDateTime;
        f.leftovers.push_back({name, (nowTicks - written) / 10000000});
    } while (FindNextFileW(search, &found));
    FindClose(search);
}
#else
void GatherTempContents(TempFacts* facts) {
    namespace fs = std::filesystem;
    TempFacts& f = *facts;
    const std::string probe = f.path + "qelhost-doctor-" + std::to_string(hostkit::ProcessId()) + ".tmp";
    std::FILE* file = std::fopen(probe.c_str(), "wbx");
    if (file == nullptr) {
        f.writeError = "cannot make a file there: " + hostkit::SystemMessage(errno);
    } else {
        const bool wrote = std::fputc('q', file) != EOF;
        if (std::fclose(file) != 0 || !wrote)
            f.writeError = "cannot write a file there: " + hostkit::SystemMessage(errno);
        if (std::remove(probe.c_str()) != 0)
            f.writeError =
                "cannot remove the file it made there (" + probe + "): " + hostkit::SystemMessage(errno);
    }
    std::error_code failure;
    const fs::space_info space = fs::space(f.path, failure);
    f.spaceKnown = !failure;
    f.freeBytes = space.available;
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::directory_iterator(f.path, failure)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file(failure) || !IsAddinTempName(name)) continue;
        const auto age = now - entry.last_write_time(failure);
        f.leftovers.push_back({name, std::chrono::duration_cast<std::chrono::seconds>(age).count()});
    }
}
#endif

TempFacts GatherTempFacts() {
    TempFacts facts;
    ResolveTempFolder(&facts);
    if (facts.kind == PathKind::kDirectory) GatherTempContents(&facts);
    return facts;
}

std::string AgeText(int64_t seconds) {
    if (seconds < 120) return std::to_string(seconds < 0 ? 0 : seconds) + " seconds";
    if (seconds < 2 * 3600) return std::to_string(seconds / 60) + " minutes";
    if (seconds < 2 * 86400) return std::to_string(seconds / 3600) + " hours";
    return std::to_string(seconds / 86400) + " days";
}

std::string SizeText(uint64_t bytes) {
    char text[32];
    if (bytes >= (uint64_t{1} << 30)) {
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    }
    return text;
}

// Splits one of the add-in's reason texts, "what: what to do", into its two halves.
Finding ReasonFinding(const char* subject, uint32_t reason) {
    const std::string text = AddinErrorText(reason);
    const size_t cut = text.rfind(": ");
    return {Finding::kFail, subject, text.substr(0, cut),
            cut == std::string::npos ? "" : text.substr(cut + 2)};
}

std::string CodePageText() {
    return "ANSI code page " + std::to_string(AnsiCodePage().number);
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
    if (facts.kind != PathKind::kDirectory) {
        findings->push_back({Finding::kFail, "temp folder", facts.path + " does not exist or is no folder",
                             "create it, or point TMP and TEMP of the host's user at a folder that exists"});
        return;
    }
    findings->push_back({Finding::kOk, "temp folder", facts.path, ""});
    findings->push_back(TempNameFinding(facts));
    if (!facts.writeError.empty()) {
        findings->push_back(
            {Finding::kFail, "temp files", facts.writeError,
             "give the host's user the right to create and delete files there, or point TMP and TEMP of "
             "the host's user at a folder where it has"});
    } else {
        findings->push_back(
            {Finding::kOk, "temp files", "a file can be made, written and removed there", ""});
    }
    if (facts.spaceKnown && facts.freeBytes < kLowSpace) {
        findings->push_back(
            {Finding::kWarn, "temp space", "only " + SizeText(facts.freeBytes) + " free",
             "free space on that volume: a document needs room for its copy and its text at once"});
    } else if (facts.spaceKnown) {
        findings->push_back({Finding::kOk, "temp space", SizeText(facts.freeBytes) + " free", ""});
    }
    if (facts.leftovers.empty()) {
        findings->push_back({Finding::kOk, "temp leftovers",
                             "none of the add-in's files (qel*.tmp, txt*.tmp, txt*.txt)", ""});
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
                             AgeText(sorted.front().ageSeconds) + " old: " + names,
                         "delete them while no host runs (qelhost leaves them alone)"});
}

// The ANSI code page as the add-in's calls tell it.
void CodePageFindings(std::vector<Finding>* findings) {
    const CodePage page = AnsiCodePage();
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

// The last line, and doctor's exit status: 1 when the installation will not work, or with
// `strict` when a WARN about it stands; else 3 when the document gave no text (its WARN is about
// the document alone), else 0.
int Summarize(const int counts[3], bool documentWithoutText, bool strict) {
    const int installationWarns = counts[Finding::kWarn] - (documentWithoutText ? 1 : 0);
    const bool fails = counts[Finding::kFail] != 0 || (strict && installationWarns != 0);
    std::string verdict = counts[Finding::kFail] != 0 ? "this installation will not work as it is"
                          : installationWarns == 0    ? "this installation works"
                          : strict ? "this installation works, but --strict fails each WARN"
                                   : "this installation works, but see each WARN";
    if (documentWithoutText && !fails) verdict += "; the document gave no text";
    Out("doctor: " + std::to_string(counts[Finding::kOk]) + " OK, " + std::to_string(counts[Finding::kWarn]) +
        " WARN, " + std::to_string(counts[Finding::kFail]) + " FAIL: " + verdict + "\n");
    return Finished(fails                 ? kDoctorFails
                    : documentWithoutText ? kDoctorNoText
                                          : kDoctorWorks,
                    kDoctorTrouble);
}

// The findings as they are made: each printed at once, so that a crash or a hang of the add-in
// in what follows takes none of them with it, and counted for the last line. A finding about the
// document (whether it gave its text) is counted apart from those about the installation.
class DoctorReport {
public:
    explicit DoctorReport(bool strict) : strict_(strict) {}

    void Add(const Finding& finding) {
        Out(FindingLine(finding) + "\n");
        AnnounceVerdict(finding.verdict);
        ++counts_[finding.verdict];
    }
    void Add(const std::vector<Finding>& findings) {
        for (const Finding& finding : findings) Add(finding);
    }
    // The document gave no text: `finding`, a WARN about the document and not the installation,
    // says why.
    void DocumentGaveNoText(const Finding& finding) {
        Add(finding);
        noText_ = true;
    }
    bool failed() const { return counts_[Finding::kFail] != 0; }

    // The last line, and doctor's exit status.
    int Finish() const { return Summarize(counts_, noText_, strict_); }

private:
    bool strict_;
    int counts_[3] = {0, 0, 0};
    bool noText_ = false;
};

// The real load, and the library it brought in.
void LoadFindings(const Installation& installation, bool filesFailed, hostkit::AddinModule* module,
                  DoctorReport* report) {
    std::string error;
    if (filesFailed) {
        report->Add({Finding::kFail, "load", "not tried: the files above would not load as they are",
                     "see to each FAIL above"});
        return;
    }
    AnnounceStep(Step::kLoad);
    if (!module->Load(installation.addin.path, &error, installation.mode, installation.hostFolder)) {
        report->Add({Finding::kFail, "load", error, "report this with the files' versions"});
        return;
    }
    report->Add({Finding::kOk, "load",
                 "loaded " + LoadModeText(module->modeUsed()) +
                     "; " ADDIN_EXPORT_NAME " filled the table of seven entries",
                 ""});
    report->Add(LoadedLibraryFinding(installation));
}

// A few bytes that begin no document, for the library to say no to.
constexpr char kProbeBytes[] =
    "qelhost doctor: a few bytes that begin no document, to see the library answer";

// An instance made, the library asked once to recognize the probe's bytes (its answer does not
// matter, only that it gives one), and the instance destroyed: a library that crashes or hangs
// when called is found here, before any host finds it.
void InstanceFindings(const hostkit::AddinModule& module, DoctorReport* report) {
    HostServices services = PlainServices();
    AnnounceStep(Step::kCreateInstance);
    HostServices* instance = module.table().CreateInstance(&services, nullptr);
    const uint32_t reason = module.LastError();
    if (instance == nullptr) {
        report->Add({Finding::kFail, "instance", "CreateInstance failed: " + hostkit::ReasonText(reason),
                     "report this with the add-in's version"});
        return;
    }
    hostkit::ScriptedSource probe(std::string(kProbeBytes, sizeof kProbeBytes - 1));
    AnnounceStep(Step::kRecognize);
    const int32_t answer = module.table().Recognize(instance, probe.source(), nullptr);
    const uint32_t probeReason = module.LastError();
    const std::string library = kConversionLibraryName;
    if (answer == 0 && probeReason != hostkit::kErrorSuccess &&
        probeReason != hostkit::AddinModule::kNoLastError) {
        report->Add({Finding::kFail, "library call",
                     "the add-in could not ask " + library +
                         " to recognize a few bytes: " + hostkit::ReasonText(probeReason),
                     "report this with the files' versions"});
    } else {
        report->Add({Finding::kOk, "library call",
                     library + " answered when asked to recognize a few bytes (" +
                         (answer != 0 ? "it took them for a document" : "not a document, rightly") + ")",
                     ""});
    }
    AnnounceStep(Step::kDestroy);
    const int32_t destroyed = module.table().DestroyInstance(instance);
    report->Add({destroyed == 1 ? Finding::kOk : Finding::kFail, "instance",
                 destroyed == 1 ? "made and destroyed" : "DestroyInstance failed",
                 destroyed == 1 ? "" : "report this with the add-in's version"});
}

void RoadFindings(const hostkit::AddinModule& module, const std::string& documentPath, DoctorReport* report) {
    if (documentPath.empty()) {
        report->Add({Finding::kOk, "document",
                     "none named: 'qelhost doctor DOC' runs one of yours through the add-in", ""});
        return;
    }
    RoadReport road;
    std::string error;
    if (!RunRoad(module, documentPath, &road, &error)) {
        report->Add({Finding::kFail, "document", error, "name a document qelhost can read"});
        return;
    }
    for (const std::string& problem : road.problems) {
        report->Add({Finding::kFail, "road", problem, "run 'qelhost check' on it for the whole report"});
    }
    if (!road.gaveText && !road.noTextIsTheDocuments) {
        report->Add({Finding::kFail, "document",
                     documentPath + " gave no text, and not for anything of its own: " + road.noText,
                     "no document would give its text here: see to the cause named"});
    } else if (!road.gaveText) {
        report->DocumentGaveNoText({Finding::kWarn, "document",
                                    documentPath + " gave no text: " + road.noText,
                                    "the installation works; if this is a QEL document that converts "
                                    "elsewhere, send it to the maker of " +
                                        std::string(kConversionLibraryName)});
    } else if (road.problems.empty()) {
        report->Add({Finding::kOk, "document",
                     documentPath + ": " + road.text + "; every block released, no temporary file left", ""});
    }
}

}  // namespace

int RunDoctor(const DoctorRequest& request) {
    DoctorReport report(request.strict);
    const Installation installation = InspectInstallation(request.load);
    const std::vector<Finding> files = FileFindings(installation);
    report.Add(files);
    report.Add(HostFindings(installation));
    std::vector<Finding> more;
    TempFindings(&more);
    CodePageFindings(&more);
    report.Add(more);
    if (installation.addin.kind != PathKind::kFile) return report.Finish();
    hostkit::AddinModule module;
    LoadFindings(installation, AnyFailed(files), &module, &report);
    if (module.entry() == nullptr || module.failure() != hostkit::AddinModule::Failure::kNone)
        return report.Finish();
    InstanceFindings(module, &report);
    if (report.failed() && !request.documentPath.empty()) {
        report.Add({Finding::kFail, "document", "not tried: no document would give its text as things are",
                    "see to each FAIL above"});
    } else if (!report.failed()) {
        RoadFindings(module, request.documentPath, &report);
    }
    return report.Finish();
}

int FinishDoctorAfter(const Finding& finding, const int verdicts[3], bool strict) {
    int counts[3] = {verdicts[0], verdicts[1], verdicts[2]};
    ++counts[finding.verdict];
    Out(FindingLine(finding) + "\n");
    return Summarize(counts, false, strict);
}

}  // namespace qelhost
