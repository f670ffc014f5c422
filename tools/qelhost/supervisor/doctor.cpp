#include "doctor.h"

#include <string>
#include <vector>

#include "addin_interface.h"
#include "addin_reason.h"
#include "administration.h"
#include "console.h"
#include "conversation.h"
#include "environment.h"
#include "host_platform.h"
#include "installation.h"
#include "isolation_report.h"
#include "probe_end.h"
#include "road_report.h"

namespace qelhost {
namespace {

// The last line, and doctor's exit status: 1 when the installation will not work, or with
// `strict` when a WARN about it stands; else 3 when the document gave no text (its WARN is about
// the document alone), else 0.
int Summarize(const int counts[3], bool documentWithoutText, bool strict, bool interrupted) {
    const std::string tally = "doctor: " + std::to_string(counts[Finding::kOk]) + " OK, " +
                              std::to_string(counts[Finding::kWarn]) + " WARN, " +
                              std::to_string(counts[Finding::kFail]) + " FAIL: ";
    if (interrupted) {
        Out(tally + "interrupted (Ctrl+C) before the checks were done: run doctor again for a verdict\n");
        return Finished(kDoctorTrouble, kDoctorTrouble);
    }
    const int installationWarns = counts[Finding::kWarn] - (documentWithoutText ? 1 : 0);
    const bool fails = counts[Finding::kFail] != 0 || (strict && installationWarns != 0);
    std::string verdict = counts[Finding::kFail] != 0 ? "this installation will not work as it is"
                          : installationWarns == 0    ? "this installation works"
                          : strict ? "this installation works, but --strict fails each WARN"
                                   : "this installation works, but see each WARN";
    if (documentWithoutText && !fails) verdict += "; the document gave no text";
    Out(tally + verdict + "\n");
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
    int Finish() const { return Summarize(counts_, noText_, strict_, Interrupted()); }

private:
    bool strict_;
    int counts_[3] = {0, 0, 0};
    bool noText_ = false;
};

namespace message = protocol::message;

// What the probe's calls told, made findings as each message comes.
class ProbeFindings {
public:
    ProbeFindings(const Installation& installation, const std::string& documentPath,
                  const isolation::Settings& settings, DoctorReport* report)
        : installation_(installation),
          documentPath_(documentPath),
          settings_(settings),
          report_(*report),
          road_(documentPath, nullptr, [this](const std::string& problem) {
              report_.Add(
                  {Finding::kFail, "road", problem, "run 'qelhost check' on it for the whole report"});
          }) {}

    void Take(const std::vector<std::string>& fields) {
        const std::string& kind = fields[0];
        if (road_.began()) {
            road_.Take(fields);
            if (kind == message::kRoadEnd) RoadEnd();
            return;
        }
        if (kind == message::kLoaded) {
            int64_t mode = 0;
            protocol::NumberOf(fields[1], &mode);
            loaded_ = true;
            report_.Add({Finding::kOk, "load",
                         "loaded " + LoadModeText(static_cast<hostkit::LoadMode>(mode)) +
                             "; " ADDIN_EXPORT_NAME " filled the table of seven entries",
                         ""});
            report_.Add(LoadedLibraryFinding(installation_, fields[2]));
        } else if (kind == message::kNotLoaded) {
            Finding finding = NotLoadedFinding(fields, installation_.addin.path);
            if (finding.todo.empty()) finding.todo = "report this with the files' versions";
            report_.Add(finding);
        } else if (kind == message::kSettings) {
            ProbeSettings(fields);
        } else if (kind == message::kReturn) {
            Returned(fields);
        } else if (kind == message::kHelpers && fields[1] == "recognized") {
            LibraryCall(answer_, reason_, fields[2]);
        } else if (kind == message::kHelpers && !fields[2].empty()) {
            report_.Add({Finding::kFail, "instance",
                         "DestroyInstance left the add-in's helper running (" + HelperFileName() +
                             ", process " + fields[2] +
                             "): a host would keep a process for every instance it ends",
                         "report this with the add-in's version"});
        } else if (kind == message::kRoadNotRun) {
            roadTold_ = true;
            report_.Add({Finding::kFail, "document", fields[1], "name a document qelhost can read"});
        } else if (kind == message::kRoad) {
            road_.Take(fields);
        }
    }

    bool loaded() const { return loaded_; }
    bool roadTold() const { return roadTold_ || road_.began(); }

    // After a run that finished: the files it left, as qelhost saw them once the process had
    // ended, and then the document's text, where nothing failed.
    void RunEnded(const ProbeRun& run) {
        report_.Add(LeftFilesFindings(run));
        if (gaveText_ && !report_.failed())
            report_.Add(
                {Finding::kOk, "document",
                 documentPath_ + ": " + road_.text() + "; every block released, no temporary file left", ""});
    }

private:
    // The calls before the road: an instance made, a few bytes recognized, the instance destroyed.
    void Returned(const std::vector<std::string>& fields) {
        protocol::Step step;
        int64_t answer = 0;
        int64_t reason = 0;
        if (!protocol::StepOf(fields[1], &step) || !protocol::NumberOf(fields[2], &answer) ||
            !protocol::NumberOf(fields[3], &reason))
            return;
        if (step == protocol::Step::kCreateInstance && answer == 0) {
            report_.Add({Finding::kFail, "instance",
                         "CreateInstance failed: " + hostkit::ReasonText(static_cast<uint32_t>(reason)),
                         "report this with the add-in's version"});
        } else if (step == protocol::Step::kRecognize) {
            // Judged once the helpers that run after it are told.
            answer_ = static_cast<int32_t>(answer);
            reason_ = static_cast<uint32_t>(reason);
        } else if (step == protocol::Step::kDestroy) {
            const bool destroyed = answer == 1;
            report_.Add({destroyed ? Finding::kOk : Finding::kFail, "instance",
                         destroyed ? "made and destroyed" : "DestroyInstance failed",
                         destroyed ? "" : "report this with the add-in's version"});
        }
    }

    // Isolation as the process that loads the add-in read it, which is what the add-in decides by:
    // the same as qelhost's own reading, unless a setting changed in between.
    void ProbeSettings(const std::vector<std::string>& fields) {
        isolation::Settings probe;
        if (!protocol::SettingsOf(fields, 1, &probe)) return;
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
        if (protocol::RecognizeCouldNotAsk(answer, reason) && HelperReason(reason)) {
            report_.Add(HelperReasonFinding(reason, what, false));
            return;
        }
        if (protocol::RecognizeCouldNotAsk(answer, reason)) {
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

    void RoadEnd() {
        const std::string& noText = road_.noText();
        if (!road_.gaveText() && HelperReason(road_.noTextReason())) {
            report_.Add(HelperReasonFinding(road_.noTextReason(), "to convert " + documentPath_, true));
        } else if (!road_.gaveText() && !road_.noTextIsTheDocuments()) {
            report_.Add({Finding::kFail, "document",
                         documentPath_ + " gave no text, and not for anything of its own: " + noText,
                         "no document would give its text here: see to the cause named"});
        } else if (!road_.gaveText()) {
            report_.DocumentGaveNoText({Finding::kWarn, "document",
                                        documentPath_ + " gave no text: " + noText,
                                        "the installation works; if this is a QEL document that converts "
                                        "elsewhere, send it to the maker of " +
                                            std::string(kConversionLibraryName)});
        } else {
            // Said once qelhost has seen that the run left no file.
            gaveText_ = true;
        }
    }

    const Installation& installation_;
    const std::string& documentPath_;
    isolation::Settings settings_;  // as qelhost read them, then as the probe's process did
    DoctorReport& report_;
    RoadReport road_;
    bool loaded_ = false;
    bool roadTold_ = false;
    bool gaveText_ = false;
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
    std::vector<Finding> escapes;
};

// What the add-in's process printed, shown as its own, with what was left out.
void ShowPrinted(const std::string& line) {
    Out(PrintedLine(line) + "\n");
}

void ShowUnshown(const ProbeRun& run) {
    const std::string unshown = UnshownText(run);
    if (!unshown.empty()) Out(unshown + "\n");
}

HostLoad LoadAsHost(const Installation& installation, hostkit::LoadMode mode, double timeoutSeconds) {
    HostLoad load;
    const ProbeRun run = RunProbe(
        TaskFor("load", "", installation, mode, timeoutSeconds), timeoutSeconds,
        [&](const std::vector<std::string>& fields) {
            if (fields[0] == message::kLoaded) {
                load.loaded = true;
                load.library = fields[2];
            } else if (fields[0] == message::kNotLoaded) {
                load.failure = NotLoadedFinding(fields, installation.addin.path).seen;
            }
        },
        ShowPrinted);
    ShowUnshown(run);
    load.escapes = EscapeFindings(run);
    if (!run.finished) {
        load.loaded = false;
        load.failure = ProbeEndFinding(run, installation.addin.path).seen;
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
    report->Add(recommended.escapes);
    report->Add(plain.escapes);
    if (Interrupted()) return;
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
    // A document that is none says nothing of the installation: it is the command line's fault.
    std::string error;
    if (!request.documentPath.empty() && !DocumentFile(request.documentPath, &error)) {
        Err("qelhost: " + error + "\n");
        return kDoctorTrouble;
    }
    DoctorReport report(request.strict);
    const Installation installation = InspectInstallation(request.load);
    const std::vector<Finding> files = FileFindings(installation);
    report.Add(files);
    // Isolation, and the helper it needs: a helper that cannot serve fails the calls, not the load,
    // so the load is still tried and shows the add-in's own answer.
    const isolation::Settings settings = isolation::ReadSettings();
    report.Add(IsolationFindings(settings));
    report.Add(AdministrationFindings(installation.addin.path));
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
    if (Interrupted()) return report.Finish();
    ProbeFindings heard(installation, request.documentPath, settings, &report);
    const ProbeRun run = RunProbe(
        TaskFor("doctor", request.documentPath, installation, request.load.mode, request.timeoutSeconds),
        request.timeoutSeconds, [&](const std::vector<std::string>& fields) { heard.Take(fields); },
        ShowPrinted);
    ShowUnshown(run);
    report.Add(ChangeFindings(run));
    report.Add(EscapeFindings(run));
    if (run.cut == ProbeRun::Cut::kInterrupted) return report.Finish();
    if (!run.finished) {
        Finding ending = ProbeEndFinding(run, installation.addin.path);
        if (run.cut == ProbeRun::Cut::kTimedOut && settings.isolate && LibraryStep(run.step))
            ending.todo += "; with isolation on, the add-in ends the helper itself after " +
                           LimitSeconds(settings, run.step, request.documentPath) +
                           ": give --timeout more than that to see its own answer";
        report.Add(ending);
        report.Add(LeftFilesFindings(run));
        return report.Finish();
    }
    heard.RunEnded(run);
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
