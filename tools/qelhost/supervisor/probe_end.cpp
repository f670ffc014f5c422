#include "probe_end.h"

#include <cstdio>

#include "crash_words.h"
#include "host_platform.h"
#include "module_loader.h"
#include "reading.h"
#include "temp_watch.h"

namespace qelhost {
namespace {

// The code a stack guard ends its process with (a fast fail), the add-in's included.
constexpr uint32_t kStackBufferOverrun = 0xC0000409u;

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string SecondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

const std::string kReport = "report it with the versions shown by 'qelhost doctor'";

std::string Reinstall() {
    return std::string("it is damaged or not the maker's ") + kConversionLibraryName +
           ": reinstall the maker's library";
}

// What the crash was, in words: "an access violation (0xC0000005) writing address 0x0".
std::string CrashText(const CrashFacts& crash) {
#if defined(_WIN32)
    std::string text = hostkit::ExceptionText(crash.code);
    if (text.empty()) text = "an exception (" + hostkit::HexText(crash.code, 8) + ")";
#else
    std::string text = hostkit::SignalText(static_cast<int>(crash.code));
#endif
    if (crash.access == "read" || crash.access == "write" || crash.access == "execute") {
        text += " " +
                std::string(crash.access == "read"    ? "reading"
                            : crash.access == "write" ? "writing"
                                                      : "executing") +
                " address " + hostkit::HexText(crash.target);
    } else if (crash.access == "touch") {
        text += " at address " + hostkit::HexText(crash.target);
    }
    return text;
}

// Where the crash was: "QELTEXT.dll+0x1A2B", or the bare address in no module.
std::string PlaceText(const CrashFacts& crash) {
    if (crash.module.empty() || crash.address < crash.base)
        return hostkit::HexText(crash.address, 2 * sizeof(void*));
    return FileNameOf(crash.module) + "+" + hostkit::HexText(crash.address - crash.base);
}

// A call by the name a host knows it by.
std::string CallName(Step step) {
    switch (step) {
        case Step::kLoad: return "the load";
        case Step::kCreateInstance: return "CreateInstance";
        case Step::kRecognize: return "Recognize";
        case Step::kOpen: return "OpenDocument";
        case Step::kRead: return "ReadText";
        case Step::kClose: return "CloseDocument";
        case Step::kDestroy: return "DestroyInstance";
        case Step::kUnload: return "the unload";
        default: return "none";
    }
}

// When it happened, for a person.
std::string WhenText(const ProbeRun& run) {
    if (run.saidFinished) return "after the add-in's last call, once the process had said it finished";
    return StepText(run.step);
}

Finding CrashFinding(const ProbeRun& run, const std::string& addinPath) {
    const std::string library = kConversionLibraryName;
    const std::string addin = FileNameOf(addinPath);
    const std::string when = WhenText(run);
    const CrashFacts& crash = run.crash;
    const std::string module = FileNameOf(crash.module);
    const std::string how = CrashText(crash) + " at " + PlaceText(crash);
    if (SameName(module, library)) {
        return {Finding::kFail, "crash",
                "the conversion library " + library + " crashed " + when + ": " + how, Reinstall()};
    }
    if (SameName(module, addin) || SameFile(crash.module, addinPath)) {
        return {Finding::kFail, "crash", "the add-in " + addin + " crashed " + when + ": " + how,
                "copy " + addin +
                    " again from the package and check it against SHA256SUMS; if it still crashes, " +
                    kReport};
    }
    // Code in no module, where the library lay before it was unloaded: a thread it left behind.
    if (crash.module.empty() && run.unloaded && run.librarySize != 0 && crash.address >= run.libraryBase &&
        crash.address - run.libraryBase < run.librarySize) {
        return {Finding::kFail, "crash",
                "a thread of " + library + " ran on after the library was unloaded and crashed " + when +
                    ": " + CrashText(crash) + " at what was " + library + "+" +
                    hostkit::HexText(crash.address - run.libraryBase) +
                    "; a host that unloads the add-in would crash the same way",
                Reinstall() + "; a library must end its threads before it is unloaded"};
    }
    const bool libraryAtWork = LibraryStep(run.step) && !run.saidFinished;
    return {Finding::kFail, "crash",
            "the process running the add-in crashed " + when + ": " + how +
                (crash.module.empty() ? "" : " (" + crash.module + ")"),
            libraryAtWork ? "the library was at work: " + Reinstall() : kReport};
}

#if defined(_WIN32)
// An exception's code the system ended the process with, which no handler of the probe's told.
Finding UntoldExceptionFinding(const ProbeRun& run, const std::string& addinPath) {
    const std::string library = kConversionLibraryName;
    const uint32_t code = run.ending.code;
    const std::string when = WhenText(run);
    const std::string name = hostkit::ExceptionText(code);
    const bool libraryAtWork = LibraryStep(run.step) && !run.saidFinished;
    if (hostkit::BypassesHandlers(code)) {
        const std::string seen = "the process running the add-in crashed " + when + ": " + name +
                                 ", which ends a process before any handler runs, so which module it came "
                                 "from is not known";
        if (code == kStackBufferOverrun) {
            return {
                Finding::kFail, "crash", seen,
                "a stack guard, the add-in's or the library's, found its stack overwritten: reinstall the "
                "maker's " +
                    library + ", copy " + FileNameOf(addinPath) +
                    " again from the package and check it against SHA256SUMS; if it still happens, " +
                    kReport};
        }
        return {Finding::kFail, "crash", seen,
                libraryAtWork
                    ? "the library was at work: " + Reinstall() + "; if it still happens, " + kReport
                    : kReport};
    }
    return {
        Finding::kFail, "crash",
        "the process running the add-in crashed " + when + ": " + name +
            "; qelhost's last-chance handler there was not reached (a last-chance filter of the add-in's or "
            "the library's own took the exception and ended the process with its code), so which module it "
            "came from is not known",
        libraryAtWork ? "the library was at work: " + Reinstall() + "; if it still happens, " + kReport
                      : kReport};
}

#endif

Finding TimedOutFinding(const ProbeRun& run) {
    const std::string library = kConversionLibraryName;
    const std::string limit =
        SecondsText(run.limitSeconds) + (run.limitSeconds == 1 ? " second" : " seconds");
    const std::string closed =
        run.channelClosed ? "; its channel to qelhost had closed " + StepText(run.channelClosedStep) : "";
    const std::string ended = closed + "; qelhost ended the process that waited for it";
    switch (run.step) {
        case Step::kStarting:
            return {
                Finding::kFail, "probe",
                "qelhost's own process did not begin to load the add-in within " + limit + ended,
                "the machine was too busy to start it, or something holds new processes back: run qelhost "
                "again; if it happens again, " +
                    kReport};
        case Step::kBetweenCalls:
            return {
                Finding::kFail, "hang",
                "no answer within " + limit + " between two calls of the add-in (the last was " +
                    CallName(run.lastCall) + ")" + ended,
                "a thread of the add-in's or " + library +
                    "'s holds the process (in a DLL's attach or detach that never ends, say): reinstall the "
                    "maker's " +
                    library + ", and if it still hangs, " + kReport};
        case Step::kOpen:
            return {Finding::kFail, "hang", "no answer within " + limit + " " + StepText(run.step) + ended,
                    "if the document is large, allow more time (--timeout SECONDS); if not, " + Reinstall()};
        case Step::kRecognize:
            return {Finding::kFail, "hang", "no answer within " + limit + " " + StepText(run.step) + ended,
                    "a library tells a document from its first bytes at once: " + Reinstall()};
        case Step::kLoad:
        case Step::kUnload:
            return {
                Finding::kFail, "hang", "no answer within " + limit + " " + StepText(run.step) + ended,
                "a host would hang the same way when it loads or unloads the add-in: reinstall the maker's " +
                    library + ", and if it still hangs, " + kReport};
        default: break;
    }
    return {Finding::kFail, "hang", "no answer within " + limit + " " + StepText(run.step) + ended, kReport};
}

Finding ExitFinding(const ProbeRun& run, const std::string& addinPath) {
    const std::string library = kConversionLibraryName;
    const std::string code = std::to_string(run.ending.code);
    const std::string when = StepText(run.step);
    const std::string vanish = ": a host would vanish the same way";
    if (run.saidFinished) {
        return {Finding::kFail, "exit",
                "the process running the add-in said it had finished, but then ended with exit code " + code +
                    ": something of the add-in's or " + library +
                    "'s ran on after the last call and ended it",
                "reinstall the maker's " + library + ", and if it still happens, " + kReport};
    }
    if (LibraryStep(run.step)) {
        return {Finding::kFail, "exit",
                library + " ended the process (exit code " + code + ") " + when + vanish,
                Reinstall() + "; a library must answer, never end its host"};
    }
    if (run.step == Step::kLoad || run.step == Step::kUnload) {
        return {Finding::kFail, "exit", "the process ended (exit code " + code + ") " + when + vanish,
                "reinstall the maker's " + library + ", and if it still happens, " + kReport};
    }
    if (run.step == Step::kBetweenCalls || run.step == Step::kStarting) {
        return {Finding::kFail, "exit",
                "the process running the add-in ended (exit code " + code + ") " + when +
                    ", without finishing what it was asked",
                kReport};
    }
    return {Finding::kFail, "exit",
            "the add-in " + FileNameOf(addinPath) + " ended the process (exit code " + code + ") " + when +
                vanish,
            kReport};
}

}  // namespace

protocol::Task TaskFor(const std::string& command, const std::string& document,
                       const Installation& installation, hostkit::LoadMode mode, double timeoutSeconds) {
    protocol::Task task;
    task.command = command;
    // The probe is started in qelhost's own folder, and a library may change it: the document goes
    // whole.
    task.document = document.empty() ? "" : AbsolutePath(document);
    task.addin = installation.addin.path;
    task.mode = mode;
    task.hostFolder = installation.hostFolder;
#if defined(_WIN32)
    task.suspects = InitializationSuspects(installation);
#endif
    task.limitMilliseconds = static_cast<uint32_t>(timeoutSeconds * 1000);
    return task;
}

std::string StepText(Step step) {
    switch (step) {
        case Step::kStarting: return "before the add-in was loaded";
        case Step::kLoad: return "while the add-in and its conversion library were loaded";
        case Step::kCreateInstance: return "when asked to create an instance";
        case Step::kRecognize: return "when asked to recognize a document";
        case Step::kOpen: return "when asked to open and convert a document";
        case Step::kRead: return "when asked for the text";
        case Step::kClose: return "when asked to close a document";
        case Step::kDestroy: return "when asked to destroy an instance";
        case Step::kUnload:
            return std::string("when the add-in and ") + kConversionLibraryName + " were unloaded";
        case Step::kBetweenCalls: return "between two calls of the add-in";
    }
    return "";
}

bool LibraryStep(Step step) {
    return step == Step::kRecognize || step == Step::kOpen;
}

Finding NotLoadedFinding(const std::vector<std::string>& fields, const std::string& addinPath) {
    int64_t code = 0;
    protocol::NumberOf(fields[2], &code);
    std::string why = fields[1];
    if (hostkit::IsInitializationFailure(static_cast<uint32_t>(code)))
        why = "cannot load the add-in " + addinPath + ": " +
              hostkit::InitializationFailedText(fields[3], static_cast<uint32_t>(code));
    // The loader's words carry their own "To do", which the finding keeps apart.
    const size_t todo = why.find(". To do: ");
    if (todo == std::string::npos) return {Finding::kFail, "load", why, ""};
    return {Finding::kFail, "load", why.substr(0, todo), why.substr(todo + 9)};
}

Finding ProbeEndFinding(const ProbeRun& run, const std::string& addinPath) {
    if (!run.started) {
        return {Finding::kFail, "probe",
                "qelhost could not start the process that loads the add-in: " + run.startError,
                "run qelhost again; if it fails the same way, report it with what it said"};
    }
    switch (run.cut) {
        case ProbeRun::Cut::kTimedOut: return TimedOutFinding(run);
        case ProbeRun::Cut::kBrokeProtocol:
            return {Finding::kFail, "probe",
                    "the process running the add-in wrote into qelhost's channel what is no message of "
                    "qelhost's (" +
                        run.brokeProtocol + ") " + WhenText(run) + ", and qelhost ended it: the add-in and " +
                        kConversionLibraryName + " run there, and one of them wrote where it does not own",
                    LibraryStep(run.step)
                        ? Reinstall()
                        : "reinstall the maker's " + std::string(kConversionLibraryName) +
                              " and copy the add-in again from the package; if it happens again, " + kReport};
        case ProbeRun::Cut::kNotEnded:
            return {
                Finding::kFail, "probe",
                "the process running the add-in said it had finished, but did not end within a second, and "
                "qelhost ended it: something of the add-in's or " +
                    std::string(kConversionLibraryName) + "'s still ran there after its last call",
                "reinstall the maker's " + std::string(kConversionLibraryName) + "; if it happens again, " +
                    kReport};
        case ProbeRun::Cut::kInterrupted:
            return {Finding::kFail, "probe",
                    "interrupted (Ctrl+C) " + WhenText(run) + "; qelhost ended the process",
                    "run qelhost again to see the rest"};
        case ProbeRun::Cut::kNone: break;
    }
    if (run.crashReported) return CrashFinding(run, addinPath);
    // A probe that finds its channel gone ends at once, with its own status.
    const bool channelLost = !run.ending.crashed && run.ending.code == protocol::kChannelLostStatus;
    if (run.channelClosed || channelLost) {
        const Step step = run.channelClosed ? run.channelClosedStep : run.step;
        return {Finding::kFail, "channel",
                "the channel between qelhost and the process running the add-in was closed " +
                    StepText(step) + ", by something in that process (the add-in or " +
                    kConversionLibraryName +
                    " closing a handle it does not own), and nothing more could be heard: " +
                    (channelLost ? std::string("the process ended") : EndingText(run.ending)),
                LibraryStep(step) ? Reinstall() + "; a library must close only what it opened" : kReport};
    }
#if defined(_WIN32)
    if (!hostkit::ExceptionText(run.ending.code).empty()) return UntoldExceptionFinding(run, addinPath);
#else
    if (run.ending.crashed) {
        const bool libraryAtWork = LibraryStep(run.step) && !run.saidFinished;
        return {Finding::kFail, "crash",
                std::string(libraryAtWork ? "the conversion library " + std::string(kConversionLibraryName)
                                          : "the process running the add-in") +
                    " crashed " + WhenText(run) + ": " +
                    hostkit::SignalText(static_cast<int>(run.ending.code)),
                libraryAtWork ? Reinstall() : kReport};
    }
#endif
    return ExitFinding(run, addinPath);
}

std::vector<Finding> LeftFilesFindings(const ProbeRun& run) {
    std::vector<Finding> findings;
    for (const auto& left : run.leftFiles) {
        const std::vector<std::string>& files = left.second;
        const std::string count = std::to_string(files.size()) + (files.size() == 1 ? " file" : " files");
        if (!run.otherRuns.empty()) {
            findings.push_back(
                {Finding::kOk, "temp files",
                 count + " of the add-in's names appeared in the temporary folder " + left.first +
                     " while the process ran, which another run of qelhost using that folder at "
                     "the same time (" +
                     ProcessesText(run.otherRuns) + ") may have made: not counted (" + Joined(files, ", ") +
                     ")",
                 ""});
            continue;
        }
        findings.push_back(
            {Finding::kFail, "temp files",
             hostkit::Plural(static_cast<int64_t>(files.size()), "temporary file", "temporary files") +
                 " left: " + Joined(files, ", ") + " (the add-in's names, made during this run, still in " +
                 left.first + " once the process running the add-in had ended, its unload included)",
             "they hold the document's bytes or its text: delete them (qelhost never opens or removes them, "
             "since "
             "another host could have made them in the same moment)"});
    }
    return findings;
}

std::vector<Finding> EscapeFindings(const ProbeRun& run) {
    if (run.escaped.empty()) return {};
#if defined(_WIN32)
    const std::string outside =
        "outside its job object, each with qelhost's process or its own named as the parent";
#else
    const std::string outside = "outside its process group, each in a session of its own";
#endif
    const bool one = run.escaped.size() == 1;
    return {{Finding::kFail, "processes",
             "the process running the add-in started " +
                 hostkit::Plural(static_cast<int64_t>(run.escaped.size()), "process", "processes") + " " +
                 outside + ", still running once it had ended: " + Joined(run.escaped, ", ") +
                 "; qelhost ended " + (one ? "it" : "them"),
             "a host's process would keep " + std::string(one ? "it" : "them") +
                 " after it ends: reinstall the maker's " + kConversionLibraryName +
                 ", and if it still does so, ask its maker"}};
}

std::vector<Finding> ChangeFindings(const ProbeRun& run) {
    std::vector<Finding> findings;
    const std::string library = kConversionLibraryName;
    const auto folderChanged = [&](Step step) {
        for (const Change& change : run.changes) {
            if (change.step == step && change.name == "temp folder") return true;
        }
        return false;
    };
    for (const Change& change : run.changes) {
        // A temporary-folder variable whose change moved the folder is told with the folder.
        const bool variable = change.name == "TMP" || change.name == "TEMP" || change.name == "TMPDIR";
        if (variable && folderChanged(change.step)) continue;
        std::string what;
        std::string harm;
        if (change.name == "current folder") {
            what = "the current folder";
            harm = "a host's files named by relative paths are then looked for elsewhere";
        } else if (change.name == "temp folder") {
            what = "the temporary folder, as the add-in resolves it,";
            harm = "the add-in then makes its files there, where nobody looks for what a crash leaves";
        } else if (change.name == "DLL folder" || change.name == "PATH") {
            what = change.name == "PATH" ? "PATH" : "the DLL search folder (SetDllDirectory)";
            harm = "a host then loads its DLLs from elsewhere";
        } else {
            what = change.name;
            harm = "the add-in then makes its files elsewhere";
        }
        const std::string from = change.before.empty() ? "not set" : change.before;
        const std::string to = change.after.empty() ? "not set" : change.after;
        findings.push_back({Finding::kWarn, "surroundings",
                            what + " of the process running the add-in changed " + StepText(change.step) +
                                ", from " + from + " to " + to + ": the add-in and " + library +
                                " run there, and " + harm,
                            "a library must leave its host's process as it found it: reinstall the maker's " +
                                library + ", and if it still does so, ask its maker"});
    }
    return findings;
}

std::string UnshownText(const ProbeRun& run) {
    if (run.unshownBytes == 0) return "";
    return "  (the add-in's process printed " + std::to_string(run.unshownBytes) +
           " more bytes, not shown: qelhost shows the first 64 KiB)";
}

std::string PrintedLine(const std::string& line) {
    return "  printed by the add-in's process: " + line;
}

}  // namespace qelhost
