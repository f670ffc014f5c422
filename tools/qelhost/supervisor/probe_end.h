// The supervisor's side of a probe: starts it (the host kit's watched child process), hears its
// messages in order, holds each call into the add-in to the time limit, shows what the probe
// printed as the probe's, and tells how the probe ended. Whether the probe did all it was asked
// is read from the system and from its last message together: a probe that ends without saying it
// finished, or says so and then ends otherwise than with status 0, has not.
#ifndef QELHOST_SUPERVISOR_H
#define QELHOST_SUPERVISOR_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "installation.h"
#include "probe.h"
#include "probe_protocol.h"

namespace qelhost {

// How a probe's run ended.
struct ProbeEnd {
    bool started = false;
    bool finished = false;        // it said it finished and then exited with status 0
    bool timedOut = false;        // a call ran past the time limit, and the probe was ended
    Step step = Step::kStarting;  // the call under way when it ended, or kBetweenCalls
    hostkit::ChildEnd system;     // the system's word on how it ended
    std::string startError;       // why it could not be started
    // The add-in's files that appeared in the temporary folder during the probe's life and remain
    // after an end that was not a finish ("qel1A2B.tmp (18.0 MiB)"), and that folder.
    std::vector<std::string> leftFiles;
    std::string tempFolder;
};

// What the probe said: each message's fields (the calls and their returns excepted).
using ProbeListener = std::function<void(const std::vector<std::string>& fields)>;
// Each whole line the probe printed on its standard output or error.
using OutputListener = std::function<void(const std::string& line)>;

// The task of `command` on `file` for the add-in of `installation`, loaded by its full path as
// `mode` asks, with the host program's folder as the installation resolved it.
ProbeTask ProbeTaskFor(const std::string& command, const std::string& file, const Installation& installation,
                       hostkit::LoadMode mode);
// Why the add-in did not load, from a not-loaded message: the loader's words, or, where a DllMain
// failed, whose it was.
std::string NotLoadedText(const std::vector<std::string>& fields, const std::string& addinPath);

// Runs `task` in a probe; each call into the add-in may take at most `timeoutSeconds`, and so may
// the probe's own work between two calls.
ProbeEnd RunProbeFor(const ProbeTask& task, double timeoutSeconds, const ProbeListener& listener,
                     const OutputListener& output);

// A probe's end that was not a finish, as a finding: who ended the process or crashed or hung,
// in which call, how, and what to do. `addinPath` is the add-in it loaded.
Finding ProbeEndFinding(const ProbeEnd& end, const std::string& addinPath, double timeoutSeconds);
// The files such an end left in the temporary folder, as a finding (none: an OK one).
Finding LeftFilesFinding(const ProbeEnd& end);

// How the lines the probe printed are shown: marked as the add-in's process's, never as qelhost's.
std::string PrintedLine(const std::string& line);

}  // namespace qelhost

#endif
