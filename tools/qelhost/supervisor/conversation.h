// The supervisor's conversation with one probe: qelhost started again, contained by the add-in's
// own mechanism for a process (contained/process.h: a job object of its own on Windows, a
// process group natively, ended whole), given its task over its channel and heard there, frame by
// frame, as untrusted input (protocol.h); its standard output and error captured apart and shown
// as the add-in's process's, never as qelhost's.
//
// One deadline holds each call into the add-in from the moment the probe says it begins, and
// another the probe's own work between two calls from the moment the last one returned: nothing
// the probe sends or prints moves either, and qelhost's own writing of the report is never counted
// against them. Whether the probe did all it was asked is read from the system and from its
// messages together: a probe that ends without saying it finished, or says so and then ends
// otherwise than by itself with status 0, has not.
#ifndef QELHOST_CONVERSATION_H
#define QELHOST_CONVERSATION_H

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "contained/process.h"
#include "protocol.h"

namespace qelhost {

using protocol::Step;

// What the probe's last-chance handler said of a crash: facts (protocol::message::kCrash).
struct CrashFacts {
    uint32_t code = 0;     // an exception's code; natively a signal's number
    uint64_t address = 0;  // of the instruction
    std::string access;    // "read", "write", "execute", "touch" or ""
    uint64_t target = 0;   // the address touched
    std::string module;    // the module holding the instruction; "" for none
    uint64_t base = 0;
};

// Something around the process that a call changed (protocol::message::kSurroundings).
struct Change {
    Step step;  // the call after which it was seen
    std::string name;
    std::string before;
    std::string after;
};

// How a probe's run went, as the supervisor saw it.
struct ProbeRun {
    bool started = false;
    std::string startError;  // why it could not be started
    // What made qelhost end the probe, if anything did.
    enum class Cut {
        kNone,
        kTimedOut,       // a call, or the probe's own work, ran past its limit
        kInterrupted,    // Ctrl+C
        kBrokeProtocol,  // its channel carried what is no message in its turn: `brokeProtocol` says what
        kNotEnded,       // it said it finished, but did not end by itself within a moment
    };
    Cut cut = Cut::kNone;
    std::string brokeProtocol;
    Step step = Step::kStarting;      // the call under way when it ended, or kBetweenCalls
    Step lastCall = Step::kStarting;  // the last call it began
    double limitSeconds = 0;          // the limit that ran out, for a cut kTimedOut
    bool saidFinished = false;
    bool finished = false;  // it said it finished, and then ended by itself with status 0
    // Its channel closed while it ran (something in it closed a handle it did not own), after or in
    // `channelClosedStep`.
    bool channelClosed = false;
    Step channelClosedStep = Step::kStarting;
    contained::Ending ending = {};  // the system's word on how it ended
    bool crashReported = false;
    CrashFacts crash;
    // The conversion library as loaded, and where its image lay; and whether it was unloaded.
    std::string library;
    uint64_t libraryBase = 0;
    uint64_t librarySize = 0;
    bool unloaded = false;
    std::vector<Change> changes;
    // The temporary folders the add-in resolved during the run, the first the one it had when
    // the run began; and the add-in's files that appeared in them and remain once the process has
    // ended, its unload included ("qel1A2B.tmp (18.0 MiB)"), by folder, as qelhost saw them itself.
    std::vector<std::string> tempFolders;
    std::vector<std::pair<std::string, std::vector<std::string>>> leftFiles;
    // Other runs of qelhost that used one of those folders while this one ran: files that appear
    // there may be theirs, and none is taken for this run's.
    std::set<int> otherRuns;
    // The processes it, or a library in it, started outside its containment that still ran once
    // it had ended, which qelhost then ended: "rundll32.exe (process 1234)" (processes.h).
    std::vector<std::string> escaped;
    // What the process printed beyond what was shown, in bytes.
    uint64_t unshownBytes = 0;
};

// Each message of the probe's but the conversation's own (call, return, crash, finished); the
// returns too, after the conversation has taken them.
using MessageListener = std::function<void(const std::vector<std::string>& fields)>;
// Each whole line the probe printed on its standard output or error, cut at 4 KiB, until 64 KiB of
// them have been shown.
using LineListener = std::function<void(const std::string& line)>;

// Runs `task` in a probe: each call into the add-in may take at most `timeoutSeconds`, and so may
// the probe's own work between two calls. What the probe sends goes to `heard` as it comes, what it
// prints to `printed`.
ProbeRun RunProbe(const protocol::Task& task, double timeoutSeconds, const MessageListener& heard,
                  const LineListener& printed);

// The ProbeRun's word for the end of a run that did not finish, where it says no more than the
// system: "it exited with code 3", "an access violation (0xC0000005) ended it".
std::string EndingText(const contained::Ending& ending);

}  // namespace qelhost

#endif
