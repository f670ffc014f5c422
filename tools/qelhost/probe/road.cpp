#include "road.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "addin_interface.h"
#include "addin_reason.h"
#include "child_process.h"
#include "extract/contract.h"
#include "host_platform.h"
#include "host_services.h"
#include "installation.h"
#include "isolation_report.h"
#include "probe_protocol.h"
#include "reading.h"
#include "temp_watch.h"

namespace qelhost {
namespace {

void Say(const std::vector<std::string>& fields) {
    hostkit::child::Send(EncodeMessage(fields));
}

// What one road found, told to the supervisor as it is found: check prints each line, doctor
// weighs only the end.
struct RoadReport {
    std::vector<std::string> problems;
    bool gaveText = false;
    std::string noText;  // why the document gave no text, when it gave none
    // Whether that is the document's own doing (no document, or one the library refused), rather
    // than the installation's, which would cost every document its text.
    bool noTextIsTheDocuments = false;
    uint32_t noTextReason = 0;  // the failing answer's reason, where one said why
    std::string text;           // "N bytes in M chunks", when it gave its text

    void Line(const char* label, const std::string& line) { Say({message::kLine, label, line}); }
    void Problem(const std::string& problem) {
        problems.push_back(problem);
        Say({message::kProblem, problem});
    }
};

// A text this much larger than its document means an add-in that never reports the end.
constexpr int64_t kRunawayFactor = 64;
constexpr int64_t kRunawayBytes = 64 << 20;

using hostkit::Plural;

struct ChunkFigures {
    int64_t count = 0;
    int64_t bytes = 0;
    int32_t smallest = 0;
    int32_t largest = 0;
    void Add(int32_t length) {
        if (count == 0 || length < smallest) smallest = length;
        if (length > largest) largest = length;
        ++count;
        bytes += length;
    }
};

struct Timings {
    double create = 0, recognize = 0, open = 0, read = 0, close = 0, destroy = 0;
    double Total() const { return create + recognize + open + read + close + destroy; }
};

// One document's road through the add-in, step by step, each step adding to one report.
class Road {
public:
    Road(const AddinInterface& table, const hostkit::AddinModule& module, const std::string& documentPath,
         int64_t documentSize, TempWatch* temp, RoadReport* report)
        : module_(module),
          table_(table),
          documentPath_(documentPath),
          documentSize_(documentSize),
          temp_(*temp),
          report_(*report) {}

    bool Run(std::string* error) {
        Create();
        if (!Recognize(error)) return false;
        if (!Open(error)) return false;
        Read();
        Close();
        Destroy();
        Account();
        Time();
        return true;
    }

private:
    // Times one call of the add-in (through the table that tells the supervisor of it); `reason` receives the
    // thread's last error right after it.
    template <typename Call>
    auto Timed(double* elapsed, uint32_t* reason, Call call) {
        const double start = NowMilliseconds();
        auto result = call();
        *reason = module_.LastError();
        *elapsed += NowMilliseconds() - start;
        return result;
    }

    // The instance: a copy of the services record in one block of host memory.
    void Create() {
        HostServices* const services = accounting_.services();
        const HostServices record = *services;
        uint32_t reason = 0;
        instance_ = Timed(&time_.create, &reason, [&] { return table_.CreateInstance(services, nullptr); });
        if (instance_ == nullptr) {
            report_.Problem("CreateInstance returned null although the host's Allocate works: " +
                            hostkit::ReasonText(reason));
        } else if (!accounting_.IsLive(instance_)) {
            report_.Problem("the instance is not a block from the host's Allocate");
        } else if (accounting_.SizeOf(instance_) < sizeof(HostServices) ||
                   std::memcmp(instance_, &record, sizeof(HostServices)) != 0) {
            report_.Problem("the instance is not a copy of the five words of the host's services record");
        }
        if (table_.Noop(nullptr) != 1) report_.Problem("Noop did not answer 1");
    }

    // Recognition, from a source of its own as a host may give it.
    bool Recognize(std::string* error) {
        FileSource source;
        if (!source.Open(documentPath_, error)) return false;
        uint32_t reason = 0;
        const int32_t answer = Timed(&time_.recognize, &reason,
                                     [&] { return table_.Recognize(instance_, &source.record, nullptr); });
        if (source.failed) {
            *error = "cannot read " + documentPath_ + ": " + source.error;
            return false;
        }
        std::string said = answer == 1 ? "yes" : answer != 0 ? std::to_string(answer) : "no";
        if (answer == 0) {
            said += reason == hostkit::kErrorSuccess
                        ? ", the conversion library does not take it as a document"
                        : ", the add-in could not ask: " + hostkit::ReasonText(reason);
            recognizeReason_ = reason;
        }
        report_.Line("recognized:", said + " (Recognize read " + Plural(source.delivered, "byte", "bytes") +
                                        " in " + Plural(source.reads, "call", "calls") + " of Read)");
        if (answer != 0 && answer != 1)
            report_.Problem("Recognize answered " + std::to_string(answer) + ", not 1 or 0");
        // With isolation on, a library that fails in its helper is no fault of the add-in's, which
        // answered as it should; but a library that fails on a document's first bytes fails hosts.
        if (answer == 0 && HelperReason(reason))
            report_.Problem("Recognize could not ask the conversion library: " + hostkit::ReasonText(reason));
        if (source.largestCapacity > contract::kRecognitionBytes) {
            report_.Problem("Recognize asked Read for " + std::to_string(source.largestCapacity) +
                            " bytes; it judges a document by its first " +
                            std::to_string(contract::kRecognitionBytes));
        }
        const std::vector<std::string> made = temp_.NewAddinFiles();
        if (!made.empty())
            report_.Problem("Recognize left files in the temporary folder: " + Joined(made, ", "));
        return true;
    }

    // Opening: the whole document spooled, converted, and its text file held open.
    bool Open(std::string* error) {
        if (!source_.Open(documentPath_, error)) return false;
        if (instance_ == nullptr) return true;
        uint32_t reason = 0;
        state_ = Timed(&time_.open, &reason,
                       [&] { return table_.OpenDocument(instance_, &source_.record, nullptr, nullptr); });
        if (source_.failed) {
            if (state_ != nullptr) table_.CloseDocument(instance_, state_);
            table_.DestroyInstance(instance_);
            *error = "cannot read " + documentPath_ + ": " + source_.error;
            return false;
        }
        if (state_ == nullptr) {
            report_.Problem("OpenDocument returned null although the host's Allocate works: " +
                            hostkit::ReasonText(reason));
            return true;
        }
        report_.Line("opened:", "OpenDocument read " + Plural(source_.delivered, "byte", "bytes") + " in " +
                                    Plural(source_.reads, "call", "calls") + " of Read; " +
                                    Plural(static_cast<int64_t>(temp_.NewAddinFiles().size()), "temp file",
                                           "temp files") +
                                    " while open");
        return true;
    }

    // The text, read to its end by the host kit's reading, each call held to its rules.
    void Read() {
        const CodePage codePage = AnsiCodePage();
        ChunkFigures chunks;
        if (state_ == nullptr) {
            ReportText(chunks, "no document to read");
            return;
        }
        double start = 0;
        hostkit::ReadOptions how;
        how.beforeCall = [&] { start = NowMilliseconds(); };
        how.afterCall = [&](const hostkit::ReadCall&) { time_.read += NowMilliseconds() - start; };
        how.lastError = [this] { return module_.LastError(); };
        how.setLastError = [this](uint32_t code) { module_.SetLastError(code); };
        how.blocks = &accounting_;
        how.lead = codePage.doubleByte ? &AnsiLeadBytes() : nullptr;
        how.callAfterFailure = true;
        const int64_t runaway = kRunawayFactor * documentSize_ + kRunawayBytes;
        const hostkit::ReadResult read =
            hostkit::ReadToEnd(table_, instance_, state_, how, [&](const TextChunk& chunk) {
                chunks.Add(chunk.length);
                accounting_.ReleaseOwned(chunk.data);
                return chunks.bytes <= runaway;
            });
        if (read.untaken != nullptr && accounting_.IsLive(read.untaken))
            accounting_.ReleaseOwned(read.untaken);
        for (const std::string& problem : read.problems) report_.Problem(problem);
        report_.gaveText = read.end == hostkit::ReadEnd::kEnd;
        ReportText(chunks, Ending(read));
        // Without its text the document may rightly have been given up before its end was read.
        if (report_.gaveText && !source_.ended) {
            report_.Problem("OpenDocument stopped reading after " + std::to_string(source_.delivered) +
                            " of " + std::to_string(documentSize_) +
                            " bytes, before the source reported its end, and still gave a text");
        }
        ReportDoubleByte(codePage, read.splits);
        if (!report_.gaveText && report_.noText.empty()) report_.noText = "the text did not come to its end";
        if (recognizeReason_ == hostkit::kErrorSuccess && !report_.gaveText && chunks.count == 0) {
            report_.noTextIsTheDocuments = true;
            // Recognize had already said that the library does not take it: say that first.
            report_.noText =
                "the conversion library does not take it as a document (Recognize answered no); " +
                report_.noText;
        }
    }

    // How the reading ended, for the text's line; a failure after the first chunk is a problem too.
    std::string Ending(const hostkit::ReadResult& read) {
        const std::string at = "at byte " + std::to_string(read.bytes) + " of the text";
        switch (read.end) {
            case hostkit::ReadEnd::kEnd: return "ended by an empty chunk";
            case hostkit::ReadEnd::kFailed:
                if (read.chunks == 0) {
                    report_.noText = hostkit::ReasonText(read.last.reason);
                    report_.noTextReason = read.last.reason;
                    report_.noTextIsTheDocuments = hostkit::IsDocumentReason(read.last.reason);
                    return "no text: the first ReadText failed: " + report_.noText;
                }
                report_.Problem("ReadText failed " + at + ": " + hostkit::ReasonText(read.last.reason));
                return "ReadText failed " + at;
            case hostkit::ReadEnd::kStopped:
                report_.Problem("ReadText went on past " + std::to_string(read.bytes) +
                                " bytes of text from a document of " + std::to_string(documentSize_) +
                                " bytes; the check stopped reading");
                return "stopped " + at;
            case hostkit::ReadEnd::kBroken:
            case hostkit::ReadEnd::kEndless: return "stopped " + at + ", where ReadText broke a rule";
        }
        return "";
    }

    // The text's line of the report: its bytes and chunks, and how the reading ended.
    void ReportText(const ChunkFigures& chunks, const std::string& ending) {
        if (state_ == nullptr && report_.noText.empty()) {
            report_.noText = instance_ == nullptr ? "no instance" : "OpenDocument returned null";
        }
        if (state_ == nullptr) return;
        report_.text =
            Plural(chunks.bytes, "byte", "bytes") + " in " + Plural(chunks.count, "chunk", "chunks");
        if (chunks.count > 0) {
            report_.text += " (smallest " + std::to_string(chunks.smallest) + ", largest " +
                            std::to_string(chunks.largest) + ")";
        }
        report_.Line("text:", report_.text + "; " + ending);
    }

    // Whether a chunk ended inside a double-byte character of the ANSI code page.
    void ReportDoubleByte(const CodePage& codePage, int64_t splits) {
        if (!codePage.doubleByte) {
            report_.Line("double-byte:",
                         "code page " + std::to_string(codePage.number) + " has no double-byte characters");
        } else {
            report_.Line("double-byte:", "code page " + std::to_string(codePage.number) + ": " +
                                             Plural(splits, "character", "characters") +
                                             " split between chunks");
        }
    }

    // Closing: everything of the document given back, nothing left on disk.
    void Close() {
        if (state_ == nullptr) return;
        uint32_t reason = 0;
        const int32_t closed =
            Timed(&time_.close, &reason, [&] { return table_.CloseDocument(instance_, state_); });
        if (closed != 1) {
            report_.Problem("CloseDocument answered " + std::to_string(closed) +
                            ", not 1: " + hostkit::ReasonText(reason));
        }
    }

    void Destroy() {
        if (instance_ == nullptr) return;
        uint32_t reason = 0;
        const int32_t destroyed =
            Timed(&time_.destroy, &reason, [&] { return table_.DestroyInstance(instance_); });
        if (destroyed != 1) {
            report_.Problem("DestroyInstance answered " + std::to_string(destroyed) +
                            ", not 1: " + hostkit::ReasonText(reason));
        }
    }

    // The blocks and files, counted after the road.
    void Account() {
        report_.Line(
            "allocations:",
            Plural(static_cast<int64_t>(accounting_.allocateCalls() - accounting_.failedAllocations()),
                   "block", "blocks") +
                " taken (" + Plural(accounting_.allocatedBytes(), "byte", "bytes") +
                "): " + std::to_string(accounting_.releasedByAddin()) + " released by the add-in, " +
                Plural(accounting_.releasedByHost(), "chunk", "chunks") + " freed by the host, " +
                std::to_string(accounting_.liveBlocks()) + " never released");
        if (accounting_.liveBlocks() != 0) {
            report_.Problem(Plural(static_cast<int64_t>(accounting_.liveBlocks()), "block", "blocks") + " (" +
                            Plural(accounting_.liveBytes(), "byte", "bytes") + ") never released");
        }
        // Chunks released after the handover are reported on their own.
        const int64_t strangeReleases = accounting_.badReleases() - accounting_.releasedChunks();
        if (strangeReleases != 0) {
            report_.Problem("Release was given " + Plural(strangeReleases, "block", "blocks") +
                            " that the add-in did not hold");
        }
        if (accounting_.releasedChunks() != 0) {
            report_.Problem("the add-in released " + Plural(accounting_.releasedChunks(), "chunk", "chunks") +
                            " it had handed to the host");
        }
        if (accounting_.foreignRecordCalls() != 0) {
            report_.Problem(Plural(accounting_.foreignRecordCalls(), "callback was", "callbacks were") +
                            " given a services record that is neither the host's nor the instance");
        }
        const std::vector<std::string> left = temp_.NewAddinFiles();
        report_.Line("temp files:", left.empty()
                                        ? "none left"
                                        : std::to_string(left.size()) + " left: " + Joined(left, ", "));
        if (!left.empty()) {
            report_.Problem(Plural(static_cast<int64_t>(left.size()), "temporary file", "temporary files") +
                            " left: " + Joined(left, ", ") +
                            " (the add-in's names, made during this run, in " + temp_.folder() +
                            "; qelhost leaves them for you to see: delete them)");
        }
        const std::vector<std::string> others = temp_.OtherFilesSeen();
        if (!others.empty()) {
            report_.Line("other files:",
                         "made in the temporary folder during the road by other programs, "
                         "not under the add-in's names (not counted): " +
                             Joined(others, ", "));
        }
    }

    void Time() {
        char timing[160];
        std::snprintf(timing, sizeof timing,
                      "%.2f ms (create %.2f, recognize %.2f, open %.2f, read %.2f, close %.2f, destroy %.2f)",
                      time_.Total(), time_.create, time_.recognize, time_.open, time_.read, time_.close,
                      time_.destroy);
        report_.Line("time:", timing);
    }

    const hostkit::AddinModule& module_;
    const AddinInterface& table_;
    const std::string& documentPath_;
    const int64_t documentSize_;
    TempWatch& temp_;
    RoadReport& report_;
    hostkit::CountingAllocator accounting_;
    Timings time_;
    HostServices* instance_ = nullptr;
    DocumentState* state_ = nullptr;
    FileSource source_;
    uint32_t recognizeReason_ = hostkit::AddinModule::kNoLastError;
};

}  // namespace

void RunRoad(const AddinInterface& table, const hostkit::AddinModule& module,
             const std::string& documentPath) {
    std::string error;
    int64_t documentSize = 0;
    {
        FileSource probe;
        if (!probe.Open(documentPath, &error)) {
            Say({message::kRoadNotRun, error});
            return;
        }
        documentSize = probe.file.size();
    }
    TempWatch temp;
    if (!temp.Start(&error)) {
        Say({message::kRoadNotRun, error});
        return;
    }
    RoadReport report;
    report.Line("document:", documentPath + " (" + hostkit::Plural(documentSize, "byte", "bytes") + ")");
    report.Line("temp folder:", temp.folder() + " (the add-in's, as a host run by this user has it)");
    Road road(table, module, documentPath, documentSize, &temp, &report);
    if (!road.Run(&error)) {
        Say({message::kRoadNotRun, error});
        return;
    }
    Say({message::kRoad, report.gaveText ? "1" : "0", report.noTextIsTheDocuments ? "1" : "0", report.noText,
         report.text, Field(static_cast<int64_t>(report.noTextReason))});
}

}  // namespace qelhost
