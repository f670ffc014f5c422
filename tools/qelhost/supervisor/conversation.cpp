#include "conversation.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "addin_interface.h"
#include "addin_platform.h"
#include "capture.h"
#include "console.h"
#include "crash_words.h"
#include "module_loader.h"
#include "processes.h"
#include "system_message.h"
#include "temp_watch.h"

#if defined(_WIN32)
#include "wide_text.h"
#endif

namespace qelhost {
namespace {

namespace message = protocol::message;
using contained::Deadline;
using contained::Transfer;

// What the process prints is shown up to this many bytes; the rest is counted.
constexpr uint64_t kShownBytes = 64 * 1024;
constexpr size_t kLongestLine = 4096;
// The probe's own start, before its first call: qelhost's code alone, which a loaded machine may
// keep waiting, never the add-in's.
constexpr DWORD kStartMilliseconds = 30000;
// The longest add-in's path the probe's command line shows.
constexpr size_t kLongestShownPath = 300;
// How long the conversation rests when nothing came, in milliseconds.
constexpr DWORD kRest = 2;

// The probe's printed bytes, cut into lines as they come, shown up to kShownBytes.
class PrintedLines {
public:
    explicit PrintedLines(const LineListener& listener) : listener_(listener) {}

    void Take(int stream, const std::string& bytes) {
        std::string& pending = pending_[stream];
        for (const char c : bytes) {
            if (c == '\n') {
                if (!pending.empty() && pending.back() == '\r') pending.pop_back();
                Line(pending, cut_[stream]);
                pending.clear();
                cut_[stream] = 0;
            } else if (pending.size() < kLongestLine) {
                pending += c;
            } else {
                ++cut_[stream];
            }
        }
    }
    void Flush() {
        for (int stream = 0; stream < 2; ++stream) {
            if (!pending_[stream].empty()) Line(pending_[stream], cut_[stream]);
            pending_[stream].clear();
            cut_[stream] = 0;
        }
    }
    uint64_t unshown() const { return unshown_; }

private:
    void Line(const std::string& line, uint64_t cut) {
        const uint64_t bytes = line.size() + cut + 1;
        if (shown_ >= kShownBytes) {
            unshown_ += bytes;
            return;
        }
        shown_ += line.size() + 1;
        unshown_ += cut;
        if (listener_) listener_(line);
    }

    const LineListener& listener_;
    std::string pending_[2];
    uint64_t cut_[2] = {0, 0};
    uint64_t shown_ = 0;
    uint64_t unshown_ = 0;
};

std::basic_string<contained::PathChar> PlatformText(const std::string& utf8) {
#if defined(_WIN32)
    return hostkit::Widen(utf8);
#else
    return utf8;
#endif
}

// A number for the conversation that an earlier one, or a stray write, is unlikely to carry.
uint32_t ConversationNumber() {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    const uint32_t number =
        static_cast<uint32_t>(now ^ (now >> 32)) ^ static_cast<uint32_t>(hostkit::ProcessId());
    return number != 0 ? number : 1;
}

// `text`, from the channel, cut for a message of ours.
std::string Quoted(const std::string& text) {
    return "'" + (text.size() > 40 ? text.substr(0, 40) + "..." : text) + "'";
}

bool Number(const std::string& field, int64_t* number) {
    return protocol::NumberOf(field, number);
}

// One conversation: the probe, its channel read frame by frame, its output, the deadline.
class Conversation {
public:
    Conversation(const protocol::Task& task, double timeoutSeconds, const MessageListener& heard,
                 const LineListener& printed)
        : task_(task),
          limit_(static_cast<DWORD>(std::ceil(timeoutSeconds * 1000))),
          timeoutSeconds_(timeoutSeconds),
          heard_(heard),
          printed_(printed) {}

    ProbeRun Run() {
        if (Interrupted()) {
            run_.cut = ProbeRun::Cut::kInterrupted;
            return run_;
        }
        const std::string folder = hostkit::AddinTempFolder();
        watch_.Start(folder);
        if (!folder.empty()) run_.tempFolders.push_back(folder);
        if (!Start()) return run_;
        Converse();
        Finish();
        return run_;
    }

private:
    bool Start() {
        Capture& capture = capture_;
        if (!capture.Open(&run_.startError)) return false;
        const std::basic_string<contained::PathChar> program = PlatformText(hostkit::ProgramPath());
        const std::basic_string<contained::PathChar> probeSwitch = PlatformText(protocol::kProbeSwitch);
        // The add-in, for whoever reads a list of processes; its file name alone where the whole
        // path would make too long a command line.
        const std::string& addin = task_.addin;
        const std::basic_string<contained::PathChar> shown = PlatformText(
            addin.size() <= kLongestShownPath ? addin : addin.substr(addin.find_last_of("\\/") + 1));
        const contained::PathChar* arguments[] = {probeSwitch.c_str(), contained::kChannelMark,
                                                  shown.c_str()};
        contained::Program start = {program.c_str(), arguments, 3, nullptr, true};
        capture.GiveTo(&start);
        DWORD detail = 0;
        since_ = ProcessClock();
        const DWORD started = contained::StartProcess(start, &probe_, &detail);
        capture.CloseWritingEnds();
        if (started != ERROR_SUCCESS) {
            run_.startError = "cannot start " + hostkit::ProgramPath() + ": " +
                              hostkit::SystemMessage(detail, hostkit::ProgramPath());
            return false;
        }
        run_.started = true;
        number_ = ConversationNumber();
        deadline_ = {contained::Now(), std::max(limit_, kStartMilliseconds)};
        limitSeconds_ = std::max(timeoutSeconds_, kStartMilliseconds / 1000.0);
        const std::string frame = protocol::Frame(number_, 0, protocol::TaskFields(task_));
        if (contained::Send(&probe_, frame.data(), frame.size(), deadline_) == Transfer::kTimedOut)
            Cut(ProbeRun::Cut::kTimedOut);
        return true;
    }

    void Cut(ProbeRun::Cut cut) {
        if (run_.cut == ProbeRun::Cut::kNone) run_.cut = cut;
        if (cut == ProbeRun::Cut::kTimedOut) run_.limitSeconds = limitSeconds_;
    }

    // A new deadline for what the probe does now, from this moment.
    void Hold(DWORD milliseconds, double seconds) {
        deadline_ = {contained::Now(), milliseconds};
        limitSeconds_ = seconds;
    }

    // qelhost's own writing is not the probe's time: the deadline moves by what it took.
    template <typename Work>
    void Ours(Work work) {
        const DWORD began = contained::Now();
        work();
        const DWORD took = contained::Now() - began;
        deadline_.limit = deadline_.limit > 0xFFFFFFFEu - took ? 0xFFFFFFFEu : deadline_.limit + took;
    }

    void Converse() {
        PrintedLines& lines = lines_;
        for (;;) {
            std::string output;
            std::string error;
            const bool printedSome = capture_.Drain(&output, &error);
            if (printedSome) {
                Ours([&] {
                    lines.Take(0, output);
                    lines.Take(1, error);
                });
            }
            if (run_.cut != ProbeRun::Cut::kNone) return;
            if (Interrupted()) return Cut(ProbeRun::Cut::kInterrupted);
            if (contained::Unasked(probe_)) {
                if (!Hear()) return;
                continue;
            }
            const bool closed = contained::ChannelClosed(probe_);
            if (closed || !contained::Running(probe_)) {
                contained::Ending ending;
                const DWORD wait = closed ? std::min<DWORD>(contained::Remaining(deadline_), 10) : 0;
                // What it sent before it ended comes first: its channel is read to the end.
                if (contained::EndsWithin(&probe_, wait, &ending)) {
                    if (contained::Unasked(probe_)) continue;
                    return;
                }
                if (closed && !run_.channelClosed) {
                    run_.channelClosed = true;
                    run_.channelClosedStep = run_.step;
                }
            }
            if (contained::Remaining(deadline_) == 0)
                return Cut(run_.saidFinished ? ProbeRun::Cut::kNotEnded : ProbeRun::Cut::kTimedOut);
            if (!printedSome) std::this_thread::sleep_for(std::chrono::milliseconds(kRest));
        }
    }

    // Reads one frame and takes its message: false when the conversation is over.
    bool Hear() {
        unsigned char header[protocol::kHeaderBytes];
        Transfer moved = contained::Receive(&probe_, header, sizeof header, deadline_);
        if (moved == Transfer::kTimedOut) {
            Cut(run_.saidFinished ? ProbeRun::Cut::kNotEnded : ProbeRun::Cut::kTimedOut);
            return false;
        }
        if (moved == Transfer::kEnded) return CutOff();
        const protocol::Header read = protocol::HeaderOf(header);
        std::string broken;
        if (read.magic != protocol::kMagic) {
            broken = "bytes that are no frame of qelhost's";
        } else if (read.number != number_) {
            broken = "a frame of another conversation";
        } else if (read.sequence != sequence_ + 1) {
            broken = "frame " + std::to_string(read.sequence) + " where frame " +
                     std::to_string(sequence_ + 1) + " was due";
        } else if (read.length > protocol::kLargestPayload) {
            broken = "a frame of " + std::to_string(read.length) + " bytes, more than any of qelhost's holds";
        }
        if (!broken.empty()) return BrokeProtocol(broken);
        std::string payload(read.length, '\0');
        if (read.length != 0) {
            moved = contained::Receive(&probe_, &payload[0], payload.size(), deadline_);
            if (moved == Transfer::kTimedOut) {
                Cut(ProbeRun::Cut::kTimedOut);
                return false;
            }
            if (moved == Transfer::kEnded) return CutOff();
        }
        ++sequence_;
        std::vector<std::string> fields;
        if (!protocol::Decode(payload, &fields)) return BrokeProtocol("a frame that holds no message");
        const int count = protocol::FieldCount(fields[0]);
        if (count < 0) return BrokeProtocol("a message of no kind qelhost knows, " + Quoted(fields[0]));
        const size_t given = fields.size() - 1;
        if (given < static_cast<size_t>(count) ||
            (given > static_cast<size_t>(count) && !protocol::VaryingLength(fields[0])))
            return BrokeProtocol("a message " + Quoted(fields[0]) + " of " + std::to_string(given) +
                                 " fields, not " + std::to_string(count));
        return Take(fields);
    }

    // The channel ended inside a frame: told as the end it was, where the process crashed in the
    // middle of it; as a broken protocol otherwise (Finish decides, once the end is known).
    bool CutOff() {
        cutOff_ = true;
        return true;
    }

    bool BrokeProtocol(const std::string& what) {
        run_.brokeProtocol = what;
        Cut(ProbeRun::Cut::kBrokeProtocol);
        return false;
    }

    // The conversation's own messages, then the listener's.
    bool Take(const std::vector<std::string>& fields) {
        const std::string& kind = fields[0];
        if (run_.saidFinished)
            return BrokeProtocol("a message " + Quoted(kind) + " after it said it finished");
        if (kind == message::kCall) {
            Step step;
            if (!protocol::StepOf(fields[1], &step) || step == Step::kStarting || step == Step::kBetweenCalls)
                return BrokeProtocol("a call of no step qelhost knows");
            if (inCall_) return BrokeProtocol("a call begun while another was under way");
            inCall_ = true;
            run_.step = step;
            run_.lastCall = step;
            Hold(limit_, timeoutSeconds_);
            return true;
        }
        if (kind == message::kReturn) {
            Step step;
            if (!protocol::StepOf(fields[1], &step) || !inCall_ || step != run_.step)
                return BrokeProtocol("a return of a call that was not under way");
            inCall_ = false;
            run_.step = Step::kBetweenCalls;
            if (step == Step::kUnload) run_.unloaded = true;
            Hold(limit_, timeoutSeconds_);
        } else if (kind == message::kFinished) {
            if (inCall_) return BrokeProtocol("it said it finished while a call was under way");
            run_.saidFinished = true;
            // A probe that finished ends at once.
            Hold(contained::kGraceMilliseconds, contained::kGraceMilliseconds / 1000.0);
            return true;
        } else if (kind == message::kCrash) {
            return TakeCrash(fields);
        } else if (kind == message::kLoaded) {
            int64_t base = 0;
            int64_t size = 0;
            Number(fields[3], &base);
            Number(fields[4], &size);
            run_.library = fields[2];
            run_.libraryBase = static_cast<uint64_t>(base);
            run_.librarySize = static_cast<uint64_t>(size);
        } else if (kind == message::kSurroundings) {
            if ((fields.size() - 1) % 2 != 0)
                return BrokeProtocol("surroundings that are no pairs of names and values");
            TakeSurroundings(fields);
        }
        if (heard_) Ours([&] { heard_(fields); });
        return true;
    }

    bool TakeCrash(const std::vector<std::string>& fields) {
        int64_t numbers[4] = {0, 0, 0, 0};
        if (!Number(fields[1], &numbers[0]) || !Number(fields[2], &numbers[1]) ||
            !Number(fields[4], &numbers[2]) || !Number(fields[6], &numbers[3]))
            return BrokeProtocol("a crash told in no numbers");
        // The first one tells the end.
        if (run_.crashReported) return true;
        run_.crashReported = true;
        run_.crash = {static_cast<uint32_t>(numbers[0]),
                      static_cast<uint64_t>(numbers[1]),
                      fields[3],
                      static_cast<uint64_t>(numbers[2]),
                      fields[5],
                      static_cast<uint64_t>(numbers[3])};
        return true;
    }

    void TakeSurroundings(const std::vector<std::string>& fields) {
        const bool first = surroundings_.empty();
        for (size_t i = 1; i + 1 < fields.size(); i += 2) {
            const std::string& name = fields[i];
            const std::string& value = fields[i + 1];
            auto known = std::find_if(
                surroundings_.begin(), surroundings_.end(),
                [&](const std::pair<std::string, std::string>& pair) { return pair.first == name; });
            if (known == surroundings_.end()) {
                surroundings_.emplace_back(name, value);
            } else if (known->second != value) {
                if (!first) run_.changes.push_back({run_.lastCall, name, known->second, value});
                known->second = value;
            }
            if (name == "temp folder" && !value.empty() &&
                std::find(run_.tempFolders.begin(), run_.tempFolders.end(), value) ==
                    run_.tempFolders.end()) {
                run_.tempFolders.push_back(value);
                MarkFolder(value);
                watch_.LookForOthers(value);
            }
        }
    }

    void Finish() {
        const bool endedByUs = run_.cut != ProbeRun::Cut::kNone;
        run_.ending = contained::End(&probe_, 0);
        if (endedByUs) run_.ending.endedByUs = true;
        // Before the temporary folders are looked at, since such a process may still write there.
        run_.escaped = EndEscapees(static_cast<int>(probe_.id), since_);
        if (cutOff_ && !run_.ending.crashed && !run_.crashReported)
            BrokeProtocol("a frame cut off where its channel ended");
        std::string output;
        std::string error;
        while (capture_.Drain(&output, &error)) {
        }
        lines_.Take(0, output);
        lines_.Take(1, error);
        lines_.Flush();
        run_.unshownBytes = lines_.unshown();
        run_.finished = run_.saidFinished && run_.cut == ProbeRun::Cut::kNone && !run_.ending.crashed &&
                        !run_.ending.endedByUs && run_.ending.code == 0;
        // Looked at here, once nothing of the probe's runs: what it said of its files came before
        // the unload, and a library in its process can say what it likes.
        for (const std::string& folder : run_.tempFolders) {
            std::vector<std::string> left = watch_.NewAddinFiles(folder);
            if (!left.empty()) run_.leftFiles.emplace_back(folder, left);
        }
        run_.otherRuns = watch_.othersSeen();
    }

    const protocol::Task& task_;
    const DWORD limit_;
    const double timeoutSeconds_;
    const MessageListener& heard_;
    const LineListener& printed_;
    PrintedLines lines_{printed_};
    ProbeRun run_;
    TempWatch watch_;
    Capture capture_;
    contained::Process probe_ = {};
    uint32_t number_ = 0;
    uint32_t sequence_ = 0;
    bool inCall_ = false;
    bool cutOff_ = false;
    Deadline deadline_ = {0, 0};
    uint64_t since_ = 0;
    double limitSeconds_ = 0;
    std::vector<std::pair<std::string, std::string>> surroundings_;
};

}  // namespace

ProbeRun RunProbe(const protocol::Task& task, double timeoutSeconds, const MessageListener& heard,
                  const LineListener& printed) {
    return Conversation(task, timeoutSeconds, heard, printed).Run();
}

std::string EndingText(const contained::Ending& ending) {
    if (ending.endedByUs) return "qelhost ended it";
#if defined(_WIN32)
    const std::string exception = hostkit::ExceptionText(ending.code);
    if (!exception.empty()) return exception + " ended it";
    return "it exited with code " + std::to_string(ending.code) +
           (ending.code > 0xFFFF ? " (" + hostkit::HexText(ending.code, 8) + ")" : "");
#else
    if (ending.crashed) return hostkit::SignalText(static_cast<int>(ending.code)) + " ended it";
    return "it exited with code " + std::to_string(ending.code);
#endif
}

}  // namespace qelhost
