#include "check.h"

#include <cstdio>
#include <string>
#include <vector>

#include "addin_interface.h"
#include "console.h"
#include "host_services.h"
#include "isolation_report.h"
#include "probe_protocol.h"
#include "reading.h"
#include "supervisor.h"

namespace qelhost {
namespace {

using hostkit::Plural;

// What the probe's road told.
struct Road {
    std::vector<std::string> problems;
    bool ended = false;  // the road's end was told
    bool gaveText = false;
    bool noTextIsTheDocuments = false;
    std::string noText;
    uint32_t noTextReason = 0;
    std::string notRun;  // why it could not run
};

}  // namespace

std::string ReportLine(const std::string& label, const std::string& text) {
    char padded[24];
    std::snprintf(padded, sizeof padded, "%-13s", label.c_str());
    return padded + text;
}

int RunCheck(const CheckRequest& request) {
    std::string error;
    {
        FileSource probe;  // a document that cannot be read is reported before the add-in is loaded
        if (!probe.Open(request.documentPath, &error)) {
            Err("qelhost: " + error + "\n");
            return kCheckTrouble;
        }
    }
    const Installation installation = InspectInstallation(request.load);
    std::vector<Finding> fileFindings;
    if (!LoadableFiles(installation, &error, &fileFindings)) {
        Err("qelhost: " + error + "\n");
        return kCheckTrouble;
    }
    const ModuleFile& addin = installation.addin;
    Out(ReportLine("add-in:",
                   addin.path + (addin.image.sound() ? ", version " + VersionText(addin.version) : "")) +
        "\n");
    Finding library = {Finding::kOk, "", "", ""};
    std::string notLoaded;
    Road road;
    const ProbeEnd end = RunProbeFor(
        ProbeTaskFor("check", request.documentPath, installation, request.load.mode), request.timeoutSeconds,
        [&](const std::vector<std::string>& fields) {
            const std::string& kind = fields[0];
            if (kind == message::kLoaded && fields.size() == 3) {
                const auto mode = static_cast<hostkit::LoadMode>(NumberOf(fields[1]));
                library = LoadedLibraryFinding(installation, fields[2]);
                Out(ReportLine("library:", library.seen) + "\n");
#if defined(_WIN32)
                Out(ReportLine("loaded:",
                               LoadModeText(mode) + " (--load " + hostkit::LoadModeName(mode) + ")") +
                    "\n");
#else
                Out(ReportLine("loaded:", LoadModeText(mode)) + "\n");
#endif
            } else if (kind == message::kNotLoaded) {
                notLoaded = NotLoadedText(fields, addin.path);
            } else if (kind == message::kLine && fields.size() == 3) {
                Out(ReportLine(fields[1], fields[2]) + "\n");
            } else if (kind == message::kProblem && fields.size() == 2) {
                road.problems.push_back(fields[1]);
            } else if (kind == message::kRoad && fields.size() == 6) {
                road.ended = true;
                road.gaveText = fields[1] == "1";
                road.noTextIsTheDocuments = fields[2] == "1";
                road.noText = fields[3];
                road.noTextReason = static_cast<uint32_t>(NumberOf(fields[5]));
            } else if (kind == message::kIsolation) {
                isolation::Settings settings;
                if (SettingsOf(fields, 1, &settings))
                    Out(ReportLine("isolation:", IsolationText(settings)) + "\n");
            } else if (kind == message::kRoadNotRun && fields.size() == 2) {
                road.notRun = fields[1];
            }
        },
        [](const std::string& line) { Out(PrintedLine(line) + "\n"); });
    std::vector<std::string> problems = road.problems;
    if (!end.finished) {
        if (!end.started) {
            Err("qelhost: " + ProbeEndFinding(end, addin.path, request.timeoutSeconds).seen + "\n");
            return kCheckTrouble;
        }
        problems.push_back(FindingText(ProbeEndFinding(end, addin.path, request.timeoutSeconds)));
        if (!end.leftFiles.empty()) problems.push_back(FindingText(LeftFilesFinding(end)));
    } else if (!notLoaded.empty()) {
        Err("qelhost: " + notLoaded + "\n");
        return kCheckTrouble;
    } else if (!road.notRun.empty()) {
        Err("qelhost: " + road.notRun + "\n");
        return kCheckTrouble;
    } else if (!road.ended) {
        problems.push_back("the road was not run to its end, and the process that ran it did not say why");
    }
    // What doctor warns of in the files and the load, which --strict fails.
    std::vector<Finding> warnings;
    for (const Finding& finding : fileFindings) {
        if (finding.verdict == Finding::kWarn) warnings.push_back(finding);
    }
    if (library.verdict == Finding::kWarn) warnings.push_back(library);
    for (const Finding& warning : warnings)
        Out(ReportLine("warning:", warning.subject + ": " + FindingText(warning)) + "\n");
    if (request.strict && !warnings.empty() && problems.empty()) {
        problems.push_back(Plural(static_cast<int64_t>(warnings.size()), "warning", "warnings") +
                           " above, which --strict fails");
    }
    int status = kCheckBalanced;
    if (!problems.empty()) {
        Out("result:      FAILED: " + Plural(static_cast<int64_t>(problems.size()), "problem", "problems") +
            "\n");
        for (const std::string& text : problems) Out(ReportLine("problem:", text) + "\n");
        status = kCheckBroken;
    } else if (!road.gaveText && HelperReason(road.noTextReason)) {
        // The add-in answered as it should; the library, or its helper, failed on this document.
        Out("result:      FAILED: no text: " + road.noText + "\n");
        status = kCheckBroken;
    } else if (!road.gaveText && !road.noTextIsTheDocuments) {
        Out("result:      FAILED: no text, and not for anything of the document's: " + road.noText +
            "; no document would give its text here\n");
        status = kCheckBroken;
    } else if (!road.gaveText) {
        Out("result:      no text: the add-in kept its contract (every block released, no temporary file "
            "left), but the document gave no text: " +
            road.noText + "\n");
        status = kCheckNoText;
    } else {
        Out("result:      balanced: every block released, no temporary file left, every chunk within " +
            std::to_string(ADDIN_MAX_CHUNK) + " bytes\n");
    }
    return Finished(status, kCheckTrouble);
}

}  // namespace qelhost
