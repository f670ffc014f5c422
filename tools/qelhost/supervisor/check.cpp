#include "check.h"

#include <cstdio>
#include <string>
#include <vector>

#include "addin_interface.h"
#include "console.h"
#include "conversation.h"
#include "host_platform.h"
#include "isolation_report.h"
#include "probe_end.h"
#include "reading.h"
#include "road_report.h"
#include "temp_watch.h"

namespace qelhost {

namespace message = protocol::message;
using hostkit::Plural;

std::string ReportLine(const std::string& label, const std::string& text) {
    char padded[24];
    std::snprintf(padded, sizeof padded, "%-13s", label.c_str());
    return padded + text;
}

int RunCheck(const CheckRequest& request) {
    std::string error;
    if (!DocumentFile(request.documentPath, &error)) {
        Err("qelhost: " + error + "\n");
        return kCheckTrouble;
    }
    // A temporary folder that cannot hold the add-in's files would fail every document: the road
    // is not run, as for every fault of the installation found before it.
    std::string folder;
    if (!UsableTempFolder(&folder, &error)) {
        Err("qelhost: " + error + "\n");
        return kCheckTrouble;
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
    Finding notLoaded = {Finding::kOk, "", "", ""};
    RoadReport road(
        request.documentPath,
        [](const char* label, const std::string& text) { Out(ReportLine(label, text) + "\n"); }, nullptr);
    const ProbeRun run = RunProbe(
        TaskFor("check", request.documentPath, installation, request.load.mode, request.timeoutSeconds),
        request.timeoutSeconds,
        [&](const std::vector<std::string>& fields) {
            const std::string& kind = fields[0];
            if (kind == message::kLoaded) {
                int64_t number = 0;
                protocol::NumberOf(fields[1], &number);
                const auto mode = static_cast<hostkit::LoadMode>(number);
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
                notLoaded = NotLoadedFinding(fields, addin.path);
            } else if (kind == message::kSettings) {
                isolation::Settings settings;
                if (protocol::SettingsOf(fields, 1, &settings))
                    Out(ReportLine("isolation:", IsolationText(settings)) + "\n");
            } else if (kind == message::kTold) {
                // Shown as the process's own output: natively the add-in prints the same lines.
                Out(PrintedLine("(debugger output) " + fields[1]) + "\n");
            } else {
                road.Take(fields);
            }
        },
        [](const std::string& line) { Out(PrintedLine(line) + "\n"); });
    const std::string unshown = UnshownText(run);
    if (!unshown.empty()) Out(unshown + "\n");
    if (run.cut == ProbeRun::Cut::kInterrupted) {
        Out("result:      interrupted (Ctrl+C) before the check was done\n");
        return Finished(kCheckTrouble, kCheckTrouble);
    }
    std::vector<std::string> problems = road.problems();
    if (!run.started) {
        Err("qelhost: " + ProbeEndFinding(run, addin.path).seen + "\n");
        return kCheckTrouble;
    }
    if (!run.finished) problems.push_back(FindingText(ProbeEndFinding(run, addin.path)));
    for (const Finding& escape : EscapeFindings(run)) problems.push_back(FindingText(escape));
    // The files left, as qelhost saw them once the process had ended: whatever it said, and
    // whatever the library did as it was unloaded.
    for (const Finding& left : LeftFilesFindings(run)) {
        if (left.verdict == Finding::kFail) {
            problems.push_back(FindingText(left));
        } else {
            Out(ReportLine("temp files:", left.seen) + "\n");
        }
    }
    const std::string notRun = !notLoaded.seen.empty() ? FindingText(notLoaded) : road.notRun();
    if (run.finished && !notRun.empty()) {
        Err("qelhost: " + notRun + "\n");
        for (size_t i = road.problems().size(); i < problems.size(); ++i)
            Err("qelhost: " + problems[i] + "\n");
        return kCheckTrouble;
    }
    if (run.finished && !road.ended()) {
        problems.push_back("the road was not run to its end, and the process that ran it did not say why");
    }
    // What doctor warns of in the files, the load and the process's surroundings, which --strict fails.
    std::vector<Finding> warnings;
    for (const Finding& finding : fileFindings) {
        if (finding.verdict == Finding::kWarn) warnings.push_back(finding);
    }
    if (library.verdict == Finding::kWarn) warnings.push_back(library);
    for (const Finding& change : ChangeFindings(run)) warnings.push_back(change);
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
    } else if (!road.gaveText() && HelperReason(road.noTextReason())) {
        // The add-in answered as it should; the library, or its helper, failed on this document.
        Out("result:      FAILED: no text: " + road.noText() + "\n");
        status = kCheckBroken;
    } else if (!road.gaveText() && !road.noTextIsTheDocuments()) {
        Out("result:      FAILED: no text, and not for anything of the document's: " + road.noText() +
            "; no document would give its text here\n");
        status = kCheckBroken;
    } else if (!road.gaveText()) {
        Out("result:      no text: the add-in kept its contract (every block released, no temporary file "
            "left), but the document gave no text: " +
            road.noText() + "\n");
        status = kCheckNoText;
    } else {
        Out("result:      balanced: every block released, no temporary file left, every chunk within " +
            std::to_string(ADDIN_MAX_CHUNK) + " bytes\n");
    }
    return Finished(status, kCheckTrouble);
}

}  // namespace qelhost
