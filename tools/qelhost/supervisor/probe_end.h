// What the supervisor makes of how a probe's run went (conversation.h), in findings: who ended the
// process, crashed or hung, in which call, how, and what to do; the add-in's files such an end
// left, and where; and what a call changed around the process that a host would suffer.
#ifndef QELHOST_PROBE_END_H
#define QELHOST_PROBE_END_H

#include <string>
#include <vector>

#include "conversation.h"
#include "installation.h"

namespace qelhost {

// The task of `command` on `document` (as the user named it; "" for none) for the add-in of
// `installation`, loaded as `mode` asks, with the host program's folder as the installation
// resolved it, each call held to `timeoutSeconds`.
protocol::Task TaskFor(const std::string& command, const std::string& document,
                       const Installation& installation, hostkit::LoadMode mode, double timeoutSeconds);

// What the add-in was asked, for a person: "when asked to recognize a document".
std::string StepText(Step step);
// Whether the conversion library was at work in `step`: the add-in calls it in these alone.
bool LibraryStep(Step step);

// Why the add-in did not load, from a not-loaded message: the loader's words and, where a DllMain
// failed, whose it was; with what to do apart, where the loader said it.
Finding NotLoadedFinding(const std::vector<std::string>& fields, const std::string& addinPath);

// A run that did not finish, as a finding; `addinPath` is the add-in it loaded. A run cut by
// Ctrl+C is no finding of the installation's: see Interrupted.
Finding ProbeEndFinding(const ProbeRun& run, const std::string& addinPath);
// The files a run left in the temporary folders, seen once its process had ended, as a finding;
// none where it left none.
std::vector<Finding> LeftFilesFindings(const ProbeRun& run);
// The processes the run started outside the probe's containment, which qelhost ended, as a FAIL;
// none where there were none.
std::vector<Finding> EscapeFindings(const ProbeRun& run);
// What the run's calls changed around the process (its current folder, its temporary folder, its
// DLL search path), a WARN each.
std::vector<Finding> ChangeFindings(const ProbeRun& run);
// The line that says what the process printed beyond what was shown; "" when nothing was left out.
std::string UnshownText(const ProbeRun& run);
// How the lines the probe printed are shown: marked as the add-in's process's, never as qelhost's.
std::string PrintedLine(const std::string& line);

}  // namespace qelhost

#endif
