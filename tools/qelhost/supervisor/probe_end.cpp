#include "supervisor.h"

#include <cstdio>

#include "host_platform.h"
#include "module_loader.h"
#include "temp_watch.h"

namespace qelhost {
namespace {

// The code a stack guard ends its process with (a fast fail), the add-in's included.
constexpr uint32_t kStackBufferOverrun = 0xC0000409u;

// The probe's printed bytes, cut into lines as they come.
class Lines {
public:
    explicit Lines(const OutputListener& listener) : listener_(listener) {}
    void Take(const std::string& bytes) {
        for (const char c : bytes) {
            if (c == '\n') {
                Flush();
            } else if (c != '\r' && pending_.size() < 4096) {
                pending_ += c;
            }
        }
    }
    void Flush() {
        if (!pending_.empty() && listener_) listener_(pending_);
        pending_.clear();
    }

private:
    const OutputListener& listener_;
    std::string pending_;
};

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string LimitText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

LoadRequest ProbeLoadOf(const Installation& installation, hostkit::LoadMode mode) {
    return {installation.addin.path, installation.addinNamed, mode, installation.hostFolder};
}

}  // namespace

std::string PrintedLine(const std::string& line) {
    return "  printed by the add-in's process: " + line;
}

ProbeTask ProbeTaskFor(const std::string& command, const std::string& file, const Installation& installation,
                       hostkit::LoadMode mode) {
    ProbeTask task = {command, file, ProbeLoadOf(installation, mode), {}};
#if defined(_WIN32)
    task.suspects = InitializationSuspects(installation);
#endif
    return task;
}

std::string NotLoadedText(const std::vector<std::string>& fields, const std::string& addinPath) {
    if (fields.size() != 4) return fields.size() > 1 ? fields[1] : "the add-in did not load";
    const auto code = static_cast<uint32_t>(NumberOf(fields[2]));
    if (!hostkit::IsInitializationFailure(code)) return fields[1];
    return "cannot load the add-in " + addinPath + ": " + hostkit::InitializationFailedText(fields[3], code);
}

ProbeEnd RunProbeFor(const ProbeTask& task, double timeoutSeconds, const ProbeListener& listener,
                     const OutputListener& output) {
    ProbeEnd end;
    TempWatch temp;
    std::string ignored;
    const bool watching = temp.Start(&ignored);

    hostkit::ChildOptions options;
    options.program = hostkit::ProgramPath();
    options.arguments = ProbeArguments(task);
    hostkit::ChildProcess probe;
    if (!probe.Start(options, &end.startError)) {
        end.system = probe.end();
        return end;
    }
    end.started = true;

    Lines printed(output);
    Lines printedOnError(output);
    const double limit = timeoutSeconds * 1000;
    // A call under way may take `limit` from its start; between calls the probe may take `limit`
    // from the last thing it said, measured only while the supervisor waits for it.
    double deadline = NowMilliseconds() + limit;
    bool inCall = false;
    bool saidFinished = false;
    for (;;) {
        // The limit is held whatever the probe keeps sending: a library that prints while it hangs
        // is still hanging.
        const double left = deadline - NowMilliseconds();
        if (left <= 0) {
            probe.Kill();
            end.timedOut = true;
            break;
        }
        const hostkit::ChildEvent event = probe.Next(left);
        if (event.kind == hostkit::ChildEvent::Kind::kEnded) break;
        if (event.kind == hostkit::ChildEvent::Kind::kWaited) continue;
        if (event.kind == hostkit::ChildEvent::Kind::kOutput) {
            printed.Take(event.bytes);
            if (!inCall) deadline = NowMilliseconds() + limit;
            continue;
        }
        if (event.kind == hostkit::ChildEvent::Kind::kErrorOutput) {
            printedOnError.Take(event.bytes);
            if (!inCall) deadline = NowMilliseconds() + limit;
            continue;
        }
        std::vector<std::string> fields;
        if (!DecodeMessage(event.bytes, &fields)) continue;
        const std::string& kind = fields[0];
        if (kind == message::kCall && fields.size() == 2) {
            end.step = StepOf(fields[1]);
            inCall = true;
            deadline = NowMilliseconds() + limit;
            continue;
        }
        if (kind == message::kReturn) {
            end.step = Step::kBetweenCalls;
            inCall = false;
        } else if (kind == message::kFinished) {
            saidFinished = true;
        } else if (kind == message::kTold && fields.size() == 2) {
            // Shown as the process's own output: natively the add-in prints the same lines.
            if (output) output("(debugger output) " + fields[1]);
        } else {
            listener(fields);
        }
        if (!inCall) deadline = NowMilliseconds() + limit;
    }
    printed.Flush();
    printedOnError.Flush();
    end.system = probe.end();
    end.finished = saidFinished && !end.timedOut && end.system.kind == hostkit::ChildEnd::Kind::kExited &&
                   end.system.code == 0;
    if (!end.finished && watching) {
        end.tempFolder = temp.folder();
        for (const std::string& name : temp.NewAddinFiles()) {
            int64_t size = 0;
            end.leftFiles.push_back(name + (FileSize(temp.folder() + name, &size)
                                                ? " (" + SizeText(static_cast<uint64_t>(size)) + ")"
                                                : ""));
        }
    }
    return end;
}

Finding ProbeEndFinding(const ProbeEnd& end, const std::string& addinPath, double timeoutSeconds) {
    const std::string library = kConversionLibraryName;
    const std::string addin = FileNameOf(addinPath);
    const std::string when = StepText(end.step);
    const std::string reinstall =
        "it is damaged or not the maker's " + library + ": reinstall the maker's library";
    const std::string report = "report it with the versions shown by 'qelhost doctor'";
    const bool libraryAtWork = LibraryStep(end.step);
    if (!end.started) {
        return {Finding::kFail, "probe",
                "qelhost could not start the process that loads the add-in: " + end.startError,
                "run qelhost again; if it fails the same way, report it with what it said"};
    }
    if (end.timedOut) {
        const std::string seen = "no answer within " + LimitText(timeoutSeconds) + " seconds " + when +
                                 "; qelhost ended the process that waited for it";
        if (libraryAtWork) {
            return {Finding::kFail, "hang", seen,
                    "if the document is large, allow more time (--timeout SECONDS); if not, " + library +
                        " is damaged or not the maker's: reinstall the maker's library"};
        }
        if (end.step == Step::kUnload || end.step == Step::kLoad) {
            return {
                Finding::kFail, "hang", seen,
                "a host would hang the same way when it loads or unloads the add-in: reinstall the maker's " +
                    library + ", and if it still hangs, " + report};
        }
        return {Finding::kFail, "hang", seen, report};
    }
    const hostkit::ChildEnd& system = end.system;
    if (system.crashReported) {
        const std::string module = FileNameOf(system.crashModule);
        const std::string how = system.crash + (system.crashPlace.empty() ? "" : " at " + system.crashPlace);
        if (SameName(module, library)) {
            return {Finding::kFail, "crash",
                    "the conversion library " + library + " crashed " + when + ": " + how, reinstall};
        }
        if (SameName(module, addin) || SameFile(system.crashModule, addinPath)) {
            return {Finding::kFail, "crash", "the add-in " + addin + " crashed " + when + ": " + how,
                    "copy " + addin +
                        " again from the package and check it against SHA256SUMS; if it still crashes, " +
                        report};
        }
        const std::string seen = "the process running the add-in crashed " + when + ": " + how +
                                 (module.empty() ? "" : " (" + system.crashModule + ")");
        return {Finding::kFail, "crash", seen,
                libraryAtWork ? "the library was at work: " + reinstall : report};
    }
    if (system.kind == hostkit::ChildEnd::Kind::kSignaled) {
        return {Finding::kFail, "crash",
                std::string(libraryAtWork ? "the conversion library " + library
                                          : "the process running the add-in") +
                    " crashed " + when + ": " + hostkit::SignalText(static_cast<int>(system.code)),
                libraryAtWork ? reinstall : report};
    }
    if (system.kind == hostkit::ChildEnd::Kind::kExited) {
        const std::string name = hostkit::ExceptionText(system.code);
        if (!name.empty()) {
            // No handler ran for it (a fast fail, a corrupted heap, a stack with no room left): the
            // system's code alone says what happened, not where.
            const std::string seen = "the process running the add-in crashed " + when + ": " + name +
                                     "; no handler runs for it, so which module it came from is not known";
            if (system.code == kStackBufferOverrun) {
                return {Finding::kFail, "crash", seen,
                        "a stack guard, the add-in's or the library's, found its stack overwritten: "
                        "reinstall the "
                        "maker's " +
                            library + ", copy " + addin +
                            " again from the package and check it against SHA256SUMS; if it still happens, " +
                            report};
            }
            return {Finding::kFail, "crash", seen,
                    libraryAtWork
                        ? "the library was at work: " + reinstall + "; if it still happens, " + report
                        : report};
        }
        char code[16];
        std::snprintf(code, sizeof code, "%lu", static_cast<unsigned long>(system.code));
        const std::string vanish = ": a host would vanish the same way";
        if (libraryAtWork) {
            return {Finding::kFail, "exit",
                    library + " ended the process (exit code " + code + ") " + when + vanish,
                    reinstall + "; a library must answer, never end its host"};
        }
        if (end.step == Step::kLoad || end.step == Step::kUnload) {
            return {Finding::kFail, "exit",
                    "the process ended (exit code " + std::string(code) + ") " + when + vanish,
                    "reinstall the maker's " + library + ", and if it still happens, " + report};
        }
        if (end.step == Step::kBetweenCalls || end.step == Step::kStarting) {
            return {Finding::kFail, "exit",
                    "the process running the add-in ended (exit code " + std::string(code) + ") " + when +
                        ", without finishing what it was asked",
                    report};
        }
        return {Finding::kFail, "exit",
                "the add-in " + addin + " ended the process (exit code " + code + ") " + when + vanish,
                report};
    }
    return {Finding::kFail, "probe",
            "the process running the add-in " + hostkit::EndText(system) + " " + when, report};
}

Finding LeftFilesFinding(const ProbeEnd& end) {
    if (end.leftFiles.empty()) return {Finding::kOk, "temp files", "none of the add-in's left", ""};
    return {Finding::kFail, "temp files",
            std::to_string(end.leftFiles.size()) + (end.leftFiles.size() == 1 ? " file" : " files") +
                " of the add-in's names, made while the process ran, left in the temporary folder " +
                end.tempFolder + " when it ended: " + Joined(end.leftFiles, ", "),
            "they hold the document's bytes or its text: delete them (qelhost never opens or removes them, "
            "since another host could have made them in the same moment)"};
}

}  // namespace qelhost
