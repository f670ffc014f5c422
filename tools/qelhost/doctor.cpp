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
#include "environment.h"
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
