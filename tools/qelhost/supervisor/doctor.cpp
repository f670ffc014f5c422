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
#include "console.h"
#include "environment.h"
#include "host_platform.h"
#include "host_services.h"
#include "installation.h"
#include "isolation_report.h"
#include "probe_protocol.h"
#include "scripted_source.h"
#include "supervisor.h"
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

// The findings as they are made: each printed at once, and counted for the last line, which only
// Finish writes. A finding about the document (whether it gave its text) is counted apart from
// those about the installation.
class DoctorReport {
public:
    explicit DoctorReport(bool strict) : strict_(strict) {}

    void Add(const Finding& finding) {
        Out(FindingLine(finding) + "\n");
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
    // What was not tried, and how to try it; no verdict.
    void Skipped(const std::string& subject, const std::string& text) {
        Out("SKIP  " + subject + ": " + text + "\n");
    }
    bool failed() const { return counts_[Finding::kFail] != 0; }

    // The last line, and doctor's exit status.
    int Finish() const { return Summarize(counts_, noText_, strict_); }

private:
    bool strict_;
    int counts_[3] = {0, 0, 0};
    bool noText_ = false;
};

// What the probe's calls told, made findings as each message comes.
class ProbeFindings {
public:
    ProbeFindings(const Installation& installation, const std::string& documentPath,
                  const isolation::Settings& settings, DoctorReport* report)
        : installation_(installation), documentPath_(documentPath), settings_(settings), report_(*report) {}

    void Take(const std::vector<std::string>& fields) {
        const std::string& kind = fields[0];
        if (kind == message::kLoaded && fields.size() == 3) {
            loaded_ = true;
            report_.Add({Finding::kOk, "load",
                         "loaded " + LoadModeText(static_cast<hostkit::LoadMode>(NumberOf(fields[1]))) +
                             "; " ADDIN_EXPORT_NAME " filled the table of seven entries",
                         ""});
            report_.Add(LoadedLibraryFinding(installation_, fields[2]));
        } else if (kind == message::kNotLoaded) {
            const std::string why = NotLoadedText(fields, installation_.addin.path);
            const size_t todo = why.find(". To do: ");
            report_.Add(
                {Finding::kFail, "load", why.substr(0, todo),
                 todo == std::string::npos ? "report this with the files' versions" : why.substr(todo + 9)});
        } else if (kind == message::kInstance && fields.size() == 3 && fields[1] != "1") {
            report_.Add(
                {Finding::kFail, "instance",
                 "CreateInstance failed: " + hostkit::ReasonText(static_cast<uint32_t>(NumberOf(fields[2]))),
                 "report this with the add-in's version"});
        } else if (kind == message::kIsolation) {
            ProbeSettings(fields);
        } else if (kind == message::kRecognized && fields.size() == 5) {
            // Judged once the helpers that run after it are told.
            answer_ = static_cast<int32_t>(NumberOf(fields[1]));
            reason_ = static_cast<uint32_t>(NumberOf(fields[2]));
        } else if (kind == message::kHelpers && fields.size() == 3 && fields[1] == "recognized") {
            LibraryCall(answer_, reason_, fields[2]);
        } else if (kind == message::kHelpers && fields.size() == 3 && !fields[2].empty()) {
            report_.Add({Finding::kFail, "instance",
                         "DestroyInstance left the add-in's helper running (" + HelperFileName() +
                             ", process " + fields[2] +
                             "): a host would keep a process for every instance it ends",
                         "report this with the add-in's version"});
        } else if (kind == message::kDestroyed && fields.size() == 3) {
            const bool destroyed = NumberOf(fields[1]) == 1;
            report_.Add({destroyed ? Finding::kOk : Finding::kFail, "instance",
                         destroyed ? "made and destroyed" : "DestroyInstance failed",
                         destroyed ? "" : "report this with the add-in's version"});
        } else if (kind == message::kProblem && fields.size() == 2) {
            report_.Add(
                {Finding::kFail, "road", fields[1], "run 'qelhost check' on it for the whole report"});
        } else if (kind == message::kRoadNotRun && fields.size() == 2) {
            roadTold_ = true;
            report_.Add({Finding::kFail, "document", fields[1], "name a document qelhost can read"});
        } else if (kind == message::kRoad && fields.size() == 6) {
            roadTold_ = true;
            RoadEnd(fields[1] == "1", fields[2] == "1", fields[3], fields[4],
                    static_cast<uint32_t>(NumberOf(fields[5])));
        }
    }

    bool loaded() const { return loaded_; }
    bool roadTold() const { return roadTold_; }

private:
    // Isolation as the process that loads the add-in read it, which is what the add-in decides by:
    // the same as qelhost's own reading, unless a setting changed in between.
    void ProbeSettings(const std::vector<std::string>& fields) {
        isolation::Settings probe;
        if (!SettingsOf(fields, 1, &probe)) return;
        if (!SameSettings(probe, settings_)) {
            report_.Add({Finding::kFail, "isolation",
                         "the process that loads the add-in reads isolation as " + IsolationText(probe) +
                             ", but qelhost read it as " + IsolationText(settings_) + " a moment before",
                         "a setting changed while doctor ran: run doctor again"});
        }
        settings_ = probe;
    }

    // The library asked once to recognize a few bytes: its answer does not matter, only that it
    // gives one, and, with isolation on, that it gives it from a helper process (`helpers`: the
    // ids of the add-in's helpers that run after the call).
    void LibraryCall(int32_t answer, uint32_t reason, const std::string& helpers) {
        const std::string library = kConversionLibraryName;
        const std::string what = "to recognize a few bytes that begin no document";
        if (RecognizeCouldNotAsk(answer, reason) && HelperReason(reason)) {
            report_.Add(HelperReasonFinding(reason, what, false));
            return;
        }
        if (RecognizeCouldNotAsk(answer, reason)) {
            report_.Add({Finding::kFail, "library call",
                         "the add-in could not ask " + library +
                             " to recognize a few bytes: " + hostkit::ReasonText(reason),
                         "report this with the files' versions"});
            return;
        }
        const std::string answered =
            library + " answered when asked to recognize a few bytes (" +
            (answer != 0 ? "it took them for a document" : "not a document, rightly") + ")";
        if (!settings_.isolate) {
            report_.Add({Finding::kOk, "library call", answered + ", in this process: isolation is off", ""});
        } else if (helpers.empty()) {
            report_.Add({Finding::kFail, "library call",
                         answered +
                             ", but no helper process of the add-in's ran: with isolation on, this add-in "
                             "still calls " +
                             library + " inside the host's process",
                         std::string("use the ") + hostkit::kAddinFileName +
                             " of the package, which calls the library in its helper when isolation is on"});
        } else {
            report_.Add({Finding::kOk, "library call",
                         answered + ", in the add-in's helper process " + HelperFileName() + " (process " +
                             helpers + ")",
                         ""});
        }
    }

    void RoadEnd(bool gaveText, bool noTextIsTheDocuments, const std::string& noText, const std::string& text,
                 uint32_t reason) {
        if (!gaveText && HelperReason(reason)) {
            report_.Add(HelperReasonFinding(reason, "to convert " + documentPath_, true));
        } else if (!gaveText && !noTextIsTheDocuments) {
            report_.Add({Finding::kFail, "document",
                         documentPath_ + " gave no text, and not for anything of its own: " + noText,
                         "no document would give its text here: see to the cause named"});
        } else if (!gaveText) {
            report_.DocumentGaveNoText({Finding::kWarn, "document",
                                        documentPath_ + " gave no text: " + noText,
                                        "the installation works; if this is a QEL document that converts "
                                        "elsewhere, send it to the maker of " +
                                            std::string(kConversionLibraryName)});
        } else if (!report_.failed()) {
            report_.Add({Finding::kOk, "document",
                         documentPath_ + ": " + text + "; every block released, no temporary file left", ""});
        }
    }

    const Installation& installation_;
    const std::string& documentPath_;
    isolation::Settings settings_;  // as qelhost read them, then as the probe's process did
    DoctorReport& report_;
    bool loaded_ = false;
    bool roadTold_ = false;
    int32_t answer_ = 0;
    uint32_t reason_ = 0;
};

// The add-in's own time limit of the call under way in `step`, in seconds: "30 s".
std::string LimitSeconds(const isolation::Settings& settings, Step step, const std::string& documentPath) {
    int64_t size = 0;
    if (step != Step::kOpen || !FileSize(documentPath, &size)) size = 0;
    return std::to_string(isolation::TimeLimitMilliseconds(settings, static_cast<uint64_t>(size)) / 1000) +
           " s";
}

// Where a load made as `mode` by a host program in the installation's host folder finds
// QELTEXT.dll: such a load, made in a probe, and what it took.
struct HostLoad {
    bool loaded = false;
    std::string library;  // the QELTEXT.dll it took, "" for none
    std::string failure;  // why it did not load
};

HostLoad LoadAsHost(const Installation& installation, hostkit::LoadMode mode, double timeoutSeconds) {
    HostLoad load;
    const ProbeEnd end = RunProbeFor(
        ProbeTaskFor("load", "", installation, mode), timeoutSeconds,
        [&](const std::vector<std::string>& fields) {
            if (fields[0] == message::kLoaded && fields.size() == 3) {
                load.loaded = true;
                load.library = fields[2];
            } else if (fields[0] == message::kNotLoaded) {
                load.failure = NotLoadedText(fields, installation.addin.path);
            }
        },
        [](const std::string& line) { Out(PrintedLine(line) + "\n"); });
    if (!end.finished) {
        load.loaded = false;
        load.failure = ProbeEndFinding(end, installation.addin.path, timeoutSeconds).seen;
    }
    return load;
}

// With --host, what a host program there takes for QELTEXT.dll loading the add-in the recommended
// way and with a plain LoadLibrary: each such load made, in a probe, and the file it took judged.
void HostLoadFindings(const Installation& installation, double timeoutSeconds, DoctorReport* report) {
    if (installation.hostFolder.empty()) return;
    const std::string library = kConversionLibraryName;
    if (KindOf(installation.hostFolder) != PathKind::kDirectory) {
        report->Add({Finding::kFail, "host", installation.hostFolder + " (named with --host) is no folder",
                     "name the folder that holds the host program's .exe"});
        return;
    }
    const HostLoad recommended = LoadAsHost(installation, hostkit::LoadMode::kSafe, timeoutSeconds);
    const HostLoad plain = LoadAsHost(installation, hostkit::LoadMode::kPlain, timeoutSeconds);
    auto told = [&](const HostLoad& load) {
        if (!load.loaded) return "cannot load it: " + load.failure;
        return load.library.empty()
                   ? "loads it with no " + library + " in the process"
                   : "takes " + load.library +
                         (SameFile(load.library, installation.BesideAddin()) ? " (beside the add-in)" : "");
    };
    const std::string seen = "a host program in " + installation.hostFolder +
                             " (named with --host) that loads the add-in the recommended way " +
                             told(recommended) + "; one that loads it with a plain LoadLibrary " +
                             told(plain);
    const std::string besideAddin = "put the maker's " + std::to_string(kOwnWidth) + "-bit " + library +
                                    " beside the add-in, in " + FolderOf(installation.addin.path);
    if (!recommended.loaded) {
        report->Add({Finding::kFail, "host", seen, besideAddin});
        return;
    }
    if (!plain.loaded) {
        report->Add({Finding::kWarn, "host", seen,
                     "a host that loads add-ins with a plain LoadLibrary needs the maker's " +
                         std::to_string(kOwnWidth) + "-bit " + library + " beside its program or on PATH; " +
                         "hosts that load the add-in by its path, as recommended, need nothing more"});
        return;
    }
    if (!plain.library.empty() && !recommended.library.empty() &&
        !SameFile(plain.library, recommended.library)) {
        const ModuleFile taken = InspectModule(plain.library);
        const ModuleFile intended = InspectModule(recommended.library);
        const bool differs = VersionText(taken.version) != VersionText(intended.version);
        report->Add({differs ? Finding::kWarn : Finding::kOk, "host",
                     seen + (differs ? ", which is " + VersionText(taken.version) + ", not the " +
                                           VersionText(intended.version) + " the recommended load takes"
                                     : ", another copy of the same version"),
                     differs ? "remove " + plain.library + ", or put the same " + library +
                                   " there as beside the add-in"
                             : ""});
        return;
    }
    report->Add({Finding::kOk, "host", seen, ""});
}

}  // namespace

int RunDoctor(const DoctorRequest& request) {
    DoctorReport report(request.strict);
    const Installation installation = InspectInstallation(request.load);
    const std::vector<Finding> files = FileFindings(installation);
    report.Add(files);
    // Isolation, and the helper it needs: a helper that cannot serve fails the calls, not the load,
    // so the load is still tried and shows the add-in's own answer.
    const isolation::Settings settings = isolation::ReadSettings();
    report.Add(IsolationFindings(settings));
    report.Add(HelperFindings(installation, settings));
    std::vector<Finding> more;
    TempFindings(&more);
    CodePageFindings(&more);
    report.Add(more);
    if (installation.addin.kind != PathKind::kFile) return report.Finish();
    if (AnyFailed(files)) {
        report.Add({Finding::kFail, "load", "not tried: the files above would not load as they are",
                    "see to each FAIL above"});
        return report.Finish();
    }
    HostLoadFindings(installation, request.timeoutSeconds, &report);
    ProbeFindings heard(installation, request.documentPath, settings, &report);
    const ProbeEnd end = RunProbeFor(
        ProbeTaskFor("doctor", request.documentPath, installation, request.load.mode), request.timeoutSeconds,
        [&](const std::vector<std::string>& fields) { heard.Take(fields); },
        [](const std::string& line) { Out(PrintedLine(line) + "\n"); });
    if (!end.finished) {
        Finding ending = ProbeEndFinding(end, installation.addin.path, request.timeoutSeconds);
        if (end.timedOut && settings.isolate && LibraryStep(end.step))
            ending.todo += "; with isolation on, the add-in ends the helper itself after " +
                           LimitSeconds(settings, end.step, request.documentPath) +
                           ": give --timeout more than that to see its own answer";
        report.Add(ending);
        if (!end.leftFiles.empty()) report.Add(LeftFilesFinding(end));
        return report.Finish();
    }
    if (!heard.loaded()) return report.Finish();
    if (request.documentPath.empty()) {
        report.Skipped("conversion", "not tried without a document (give one: qelhost doctor FILE)");
    } else if (!heard.roadTold()) {
        report.Add({Finding::kFail, "document", "not tried: no document would give its text as things are",
                    "see to each FAIL above"});
    }
    return report.Finish();
}

}  // namespace qelhost
