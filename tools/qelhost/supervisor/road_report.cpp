#include "road_report.h"

#include <cstdio>
#include <set>

#include "addin_reason.h"
#include "extract/contract.h"
#include "installation.h"
#include "isolation_report.h"
#include "reading.h"
#include "temp_watch.h"

namespace qelhost {
namespace {

using hostkit::Plural;
using protocol::Step;
namespace message = protocol::message;

// The figures of a message, from its first field on; false for a field that is no number.
bool Figures(const std::vector<std::string>& fields, size_t first, std::vector<int64_t>* figures) {
    figures->clear();
    for (size_t i = first; i < fields.size(); ++i) {
        int64_t number = 0;
        if (!protocol::NumberOf(fields[i], &number)) return false;
        figures->push_back(number);
    }
    return true;
}

int TimeIndex(Step step) {
    switch (step) {
        case Step::kCreateInstance: return 0;
        case Step::kRecognize: return 1;
        case Step::kOpen: return 2;
        case Step::kRead: return 3;
        case Step::kClose: return 4;
        case Step::kDestroy: return 5;
        default: return -1;
    }
}

}  // namespace

RoadReport::RoadReport(const std::string& document, const LineWriter& line, const ProblemWriter& problem)
    : document_(document), line_(line), problem_(problem) {}

void RoadReport::Problem(const std::string& problem) {
    problems_.push_back(problem);
    if (problem_) problem_(problem);
}

void RoadReport::Line(const char* label, const std::string& text) {
    if (line_) line_(label, text);
}

void RoadReport::Take(const std::vector<std::string>& fields) {
    const std::string& kind = fields[0];
    std::vector<int64_t> figures;
    if (kind == message::kRoad) {
        int64_t number = 0;
        protocol::NumberOf(fields[1], &documentSize_);
        protocol::NumberOf(fields[3], &number);
        codePage_ = static_cast<unsigned>(number);
        doubleByte_ = fields[4] == "1";
        began_ = true;
        Line("document:", document_ + " (" + Plural(documentSize_, "byte", "bytes") + ")");
        Line("temp folder:", fields[2].empty()
                                 ? "none that the add-in can use: see 'qelhost doctor'"
                                 : fields[2] + " (the add-in's, as a host run by this user has it)");
        return;
    }
    if (kind == message::kRoadNotRun) {
        notRun_ = fields[1];
        return;
    }
    if (!began_ || ended_) return;
    Step step = Step::kStarting;
    if (kind == message::kReturn) {
        if (protocol::StepOf(fields[1], &step) && Figures(fields, 2, &figures))
            Returned(step, figures[0], static_cast<uint32_t>(figures[1]), figures[2]);
    } else if (kind == message::kInstance) {
        if (!instance_) return;
        if (fields[1] != "1") {
            Problem("the instance is not a block from the host's Allocate");
        } else if (fields[3] != "1") {
            Problem("the instance is not a copy of the five words of the host's services record");
        }
    } else if (kind == message::kNoop) {
        if (fields[1] != "1") Problem("Noop did not answer 1");
    } else if (kind == message::kSource) {
        Source source;
        if (protocol::StepOf(fields[1], &step) && protocol::NumberOf(fields[2], &source.delivered) &&
            protocol::NumberOf(fields[3], &source.reads) && protocol::NumberOf(fields[4], &source.largest)) {
            source.ended = fields[5] == "1";
            source.failed = fields[6] == "1";
            source.error = fields[7];
            Sourced(step, source);
        }
    } else if (kind == message::kFiles) {
        if (protocol::StepOf(fields[1], &step)) Files(step, fields);
    } else if (kind == message::kRule) {
        Problem(fields[1]);
    } else if (kind == message::kReading) {
        if (Figures(fields, 1, &figures)) Reading(figures);
    } else if (kind == message::kBlocks) {
        if (Figures(fields, 1, &figures)) Blocks(figures);
    } else if (kind == message::kRoadEnd) {
        End();
    }
}

void RoadReport::Returned(Step step, int64_t answer, uint32_t reason, int64_t microseconds) {
    const int index = TimeIndex(step);
    if (index >= 0) times_[index] += static_cast<double>(microseconds) / 1000;
    switch (step) {
        case Step::kCreateInstance:
            instance_ = answer != 0;
            if (!instance_)
                Problem("CreateInstance returned null although the host's Allocate works: " +
                        hostkit::ReasonText(reason));
            break;
        case Step::kRecognize:
            recognizeAnswer_ = answer;
            recognizeReason_ = reason;
            break;
        case Step::kOpen:
            opened_ = answer != 0;
            openReason_ = reason;
            break;
        case Step::kClose:
            if (answer != 1)
                Problem("CloseDocument answered " + std::to_string(answer) +
                        ", not 1: " + hostkit::ReasonText(reason));
            break;
        case Step::kDestroy:
            if (answer != 1)
                Problem("DestroyInstance answered " + std::to_string(answer) +
                        ", not 1: " + hostkit::ReasonText(reason));
            break;
        default: break;
    }
}

void RoadReport::Sourced(Step step, const Source& source) {
    if (source.failed) {
        notRun_ = "cannot read " + document_ + ": " + source.error;
        return;
    }
    if (step == Step::kRecognize) {
        const int64_t answer = recognizeAnswer_;
        const uint32_t reason = recognizeReason_;
        std::string said = answer == 1 ? "yes" : answer != 0 ? std::to_string(answer) : "no";
        if (answer == 0) {
            said += reason == hostkit::kErrorSuccess
                        ? ", the conversion library does not take it as a document"
                        : ", the add-in could not ask: " + hostkit::ReasonText(reason);
        }
        Line("recognized:", said + " (Recognize read " + Plural(source.delivered, "byte", "bytes") + " in " +
                                Plural(source.reads, "call", "calls") + " of Read)");
        if (answer != 0 && answer != 1)
            Problem("Recognize answered " + std::to_string(answer) + ", not 1 or 0");
        // With isolation on, a library that fails in its helper is no fault of the add-in's, which
        // answered as it should; but a library that fails on a document's first bytes fails hosts.
        if (answer == 0 && HelperReason(reason))
            Problem("Recognize could not ask the conversion library: " + hostkit::ReasonText(reason));
        if (source.largest > contract::kRecognitionBytes) {
            Problem("Recognize asked Read for " + std::to_string(source.largest) +
                    " bytes; it judges a document by its first " +
                    std::to_string(contract::kRecognitionBytes));
        }
    } else if (step == Step::kOpen) {
        if (!instance_) return;
        if (!opened_) {
            Problem("OpenDocument returned null although the host's Allocate works: " +
                    hostkit::ReasonText(static_cast<uint32_t>(openReason_)));
            return;
        }
        // Its line waits for the files it made, which come next.
        opening_ = "OpenDocument read " + Plural(source.delivered, "byte", "bytes") + " in " +
                   Plural(source.reads, "call", "calls") + " of Read";
    } else if (step == Step::kRead) {
        // Without its text the document may rightly have been given up before its end was read.
        if (gaveText_ && !source.ended) {
            Problem("OpenDocument stopped reading after " + std::to_string(source.delivered) + " of " +
                    std::to_string(documentSize_) +
                    " bytes, before the source reported its end, and still gave a text");
        }
    }
}

void RoadReport::Files(Step step, const std::vector<std::string>& fields) {
    const std::string& folder = fields[2];
    int64_t count = 0;
    protocol::NumberOf(fields[3], &count);
    std::vector<std::string> addins;
    std::vector<std::string> others;
    for (size_t i = 4; count >= 0 && i < fields.size(); ++i) {
        if (IsAddinTempName(fields[i])) {
            addins.push_back(fields[i]);
        } else if (!TrustedMark(folder, fields[i])) {
            others.push_back(fields[i]);
        }
    }
    for (const std::string& other : others) {
        bool known = false;
        for (const std::string& seen : others_) known = known || seen == other;
        if (!known) others_.push_back(other);
    }
    std::set<int> otherRuns;
    for (const OtherRun& run : OtherRunsIn(folder)) otherRuns.insert(run.process);
    const std::string theirs =
        otherRuns.empty() ? ""
                          : " of the add-in's names appeared, which another run of qelhost using that folder "
                            "at the same time (" +
                                ProcessesText(otherRuns) + ") may have made: not counted";
    if (step == Step::kOpen && !opening_.empty()) {
        Line("opened:", opening_ + "; " +
                            Plural(static_cast<int64_t>(addins.size()), "temp file", "temp files") +
                            " while open");
        opening_.clear();
    } else if (step == Step::kRecognize && !addins.empty() && otherRuns.empty()) {
        Problem("Recognize left files in the temporary folder: " + Joined(addins, ", "));
    } else if (step == Step::kBetweenCalls) {
        if (count < 0) {
            Line("temp files:", "the temporary folder " + folder + " could not be listed: " +
                                    (fields.size() > 4 ? fields[4] : std::string()));
        } else if (addins.empty()) {
            Line("temp files:", "none left when the instance was destroyed");
        } else if (!otherRuns.empty()) {
            Line("temp files:", Plural(static_cast<int64_t>(addins.size()), "file", "files") + theirs + " (" +
                                    Joined(addins, ", ") + ")");
        } else {
            // Counted once the process has ended, by what is still there then (check, doctor).
            Line("temp files:", std::to_string(addins.size()) +
                                    " left when the instance was destroyed: " + Joined(addins, ", "));
        }
        if (!others_.empty()) {
            Line("other files:",
                 "made in the temporary folder during the road by other programs, not under the add-in's "
                 "names "
                 "(not counted): " +
                     Joined(others_, ", "));
        }
    }
}

void RoadReport::Reading(const std::vector<int64_t>& figures) {
    read_ = true;
    const auto end = static_cast<hostkit::ReadEnd>(figures[0]);
    const int64_t bytes = figures[1];
    const int64_t chunks = figures[2];
    const int64_t splits = figures[5];
    const uint32_t reason = static_cast<uint32_t>(figures[6]);
    const std::string at = "at byte " + std::to_string(bytes) + " of the text";
    std::string ending;
    switch (end) {
        case hostkit::ReadEnd::kEnd: ending = "ended by an empty chunk"; break;
        case hostkit::ReadEnd::kFailed:
            if (chunks == 0) {
                noText_ = hostkit::ReasonText(reason);
                noTextReason_ = reason;
                noTextIsTheDocuments_ = hostkit::IsDocumentReason(reason);
                ending = "no text: the first ReadText failed: " + noText_;
                break;
            }
            Problem("ReadText failed " + at + ": " + hostkit::ReasonText(reason));
            ending = "ReadText failed " + at;
            break;
        case hostkit::ReadEnd::kStopped:
            Problem("ReadText went on past " + std::to_string(bytes) + " bytes of text from a document of " +
                    std::to_string(documentSize_) + " bytes; the check stopped reading");
            ending = "stopped " + at;
            break;
        case hostkit::ReadEnd::kBroken:
        case hostkit::ReadEnd::kEndless: ending = "stopped " + at + ", where ReadText broke a rule"; break;
        default: ending = "ended in no way qelhost knows"; break;
    }
    gaveText_ = end == hostkit::ReadEnd::kEnd;
    text_ = Plural(bytes, "byte", "bytes") + " in " + Plural(chunks, "chunk", "chunks");
    if (chunks > 0)
        text_ += " (smallest " + std::to_string(figures[3]) + ", largest " + std::to_string(figures[4]) + ")";
    Line("text:", text_ + "; " + ending);
    if (!doubleByte_) {
        Line("double-byte:", "code page " + std::to_string(codePage_) + " has no double-byte characters");
    } else {
        Line("double-byte:", "code page " + std::to_string(codePage_) + ": " +
                                 Plural(splits, "character", "characters") + " split between chunks");
    }
    if (!gaveText_ && noText_.empty()) noText_ = "the text did not come to its end";
    if (recognizeAnswer_ == 0 && recognizeReason_ == hostkit::kErrorSuccess && !gaveText_ && chunks == 0) {
        noTextIsTheDocuments_ = true;
        // Recognize had already said that the library does not take it: say that first.
        noText_ = "the conversion library does not take it as a document (Recognize answered no); " + noText_;
    }
}

void RoadReport::Blocks(const std::vector<int64_t>& f) {
    // allocate calls, failed, bytes, released by the add-in, by the host, live, live bytes, bad
    // releases, released chunks, foreign record calls
    Line("allocations:", Plural(f[0] - f[1], "block", "blocks") + " taken (" + Plural(f[2], "byte", "bytes") +
                             "): " + std::to_string(f[3]) + " released by the add-in, " +
                             Plural(f[4], "chunk", "chunks") + " freed by the host, " + std::to_string(f[5]) +
                             " never released");
    if (f[5] != 0)
        Problem(Plural(f[5], "block", "blocks") + " (" + Plural(f[6], "byte", "bytes") + ") never released");
    // Chunks released after the handover are reported on their own.
    const int64_t strangeReleases = f[7] - f[8];
    if (strangeReleases != 0)
        Problem("Release was given " + Plural(strangeReleases, "block", "blocks") +
                " that the add-in did not hold");
    if (f[8] != 0)
        Problem("the add-in released " + Plural(f[8], "chunk", "chunks") + " it had handed to the host");
    if (f[9] != 0)
        Problem(Plural(f[9], "callback was", "callbacks were") +
                " given a services record that is neither the host's nor the instance");
}

void RoadReport::End() {
    ended_ = true;
    if (!read_ && noText_.empty()) noText_ = !instance_ ? "no instance" : "OpenDocument returned null";
    char timing[160];
    double total = 0;
    for (const double time : times_) total += time;
    std::snprintf(timing, sizeof timing,
                  "%.2f ms (create %.2f, recognize %.2f, open %.2f, read %.2f, close %.2f, destroy %.2f)",
                  total, times_[0], times_[1], times_[2], times_[3], times_[4], times_[5]);
    Line("time:", timing);
}

}  // namespace qelhost
