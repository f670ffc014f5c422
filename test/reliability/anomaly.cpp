#include "anomaly.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "addin_reason.h"
#include "counting_allocator.h"
#include "documents.h"
#include "extract/contract.h"
#include "scripted_source.h"
#include "temp_dir.h"
#include "text.h"

namespace anomaly {
namespace {

using road::Report;

constexpr size_t kChunkRead = hostkit::kChunkRead;

// A few chunks of text, written in code page 932 where it meets the chunk boundaries: the first
// full read ends on a lead byte (the chunk is completed by its trail byte), the second on a
// character whose trail byte has a lead byte's value (the chunk is not extended).
std::string FewChunksText() {
    std::string text = documents::Letters(3 * kChunkRead + 700);
    text[kChunkRead - 1] = '\x82';
    text[kChunkRead] = '\xA0';
    const size_t second = ADDIN_MAX_CHUNK + kChunkRead;  // one past the second chunk's full read
    text[second - 2] = '\x82';
    text[second - 1] = '\x82';
    return text;
}

void CheckAnsweredAsBaseline(const Trial& baseline, const Trial& trial, road::Violations* out) {
    if (trial.outcome.text != baseline.outcome.text ||
        trial.outcome.chunkLengths != baseline.outcome.chunkLengths) {
        Report(out, "the text came as ", trial.outcome.text.size(), " bytes in ",
               trial.outcome.chunkLengths.size(), " chunks; without failures it is ",
               baseline.outcome.text.size(), " bytes in ", baseline.outcome.chunkLengths.size());
    }
}

void CheckRecognizedAsBaseline(const Trial& baseline, const Trial& trial, road::Violations* out) {
    if (trial.outcome.recognized != baseline.outcome.recognized)
        Report(out, "Recognize answered ", trial.outcome.recognized);
}

// A failed Allocate inside CreateInstance: no instance, for want of memory, and the host went no
// further.
void CheckAllocateInCreate(const Trial& trial, road::Violations* out) {
    const road::Outcome& outcome = trial.outcome;
    if (outcome.created) Report(out, "CreateInstance gave an instance without its block");
    if (!outcome.created && outcome.createReason != hostkit::kErrorNotEnoughMemory)
        Report(out, "CreateInstance failed with ", hostkit::ReasonName(outcome.createReason));
    if (trial.allocateCalls != 1 || !trial.recognizeCapacities.empty() || !trial.openCapacities.empty())
        Report(out, "the host went on without an instance");
}

// Inside OpenDocument: no state, for want of memory, and nothing done without one.
void CheckAllocateInOpen(const Trial& baseline, const Trial& trial, road::Violations* out) {
    const road::Outcome& outcome = trial.outcome;
    CheckRecognizedAsBaseline(baseline, trial, out);
    if (outcome.opened) Report(out, "OpenDocument gave a state without its block");
    if (!outcome.opened && outcome.openReason != hostkit::kErrorNotEnoughMemory)
        Report(out, "OpenDocument failed with ", hostkit::ReasonName(outcome.openReason));
    if (!trial.openCapacities.empty()) Report(out, "OpenDocument read the source without a state");
    if (outcome.openEnd != outcome.openBegin) Report(out, "OpenDocument made platform calls without a state");
}

// Inside a ReadText, for its chunk: that call fails with data null, the next ends the text.
void CheckAllocateInRead(const Trial& baseline, int n, const Trial& trial, road::Violations* out) {
    const road::Outcome& expected = baseline.outcome;
    CheckRecognizedAsBaseline(baseline, trial, out);
    size_t failedCall = 0;
    for (size_t i = 0; i < expected.reads.size(); ++i) {
        if (expected.reads[i].allocationsBegin < n && n <= expected.reads[i].allocationsEnd)
            failedCall = i + 1;
    }
    if (failedCall == 0) return Report(out, "an Allocate outside every entry that asks for one");
    road::CheckCutAt(trial.outcome, expected, failedCall, true, hostkit::kErrorNotEnoughMemory, out);
}

// A failed Allocate, judged by the entry that asked for the block in the run without failures.
void CheckFailedAllocate(const Trial& baseline, const Point& point, const Trial& trial,
                         road::Violations* out) {
    if (trial.failedAllocations != 1) Report(out, "the failing Allocate was not reached");
    if (point.n <= baseline.outcome.openAllocationsBegin) return CheckAllocateInCreate(trial, out);
    if (point.n <= baseline.outcome.openAllocationsEnd) return CheckAllocateInOpen(baseline, trial, out);
    CheckAllocateInRead(baseline, point.n, trial, out);
}

// Recognize's one Read answered `point.count`: the library's answer for the bytes read, or, for a
// count outside 0..100, no answer and the reason; the document's road goes on as without failures.
void CheckRecognizeRead(const SizeCase& size, const Trial& baseline, const Point& point, const Trial& trial,
                        road::Violations* out) {
    const bool inContract = point.count >= 0 && point.count <= contract::kRecognitionBytes;
    road::CheckRecognized(trial.outcome, size.document.RecognitionOf(point.count),
                          inContract ? hostkit::kErrorSuccess : ADDIN_ERROR_SOURCE_BROKE_CONTRACT, out);
    if (trial.recognizeCapacities.size() != 1)
        Report(out, "Recognize read ", trial.recognizeCapacities.size(), " times");
    const road::Left& left = trial.outcome.left;
    if (left.haveJournal && inContract && left.journal.lastRecognizeCount != point.count)
        Report(out, "the library was given ", left.journal.lastRecognizeCount, " bytes to recognize");
    CheckAnsweredAsBaseline(baseline, trial, out);
}

// OpenDocument's Read `point.n` answered `point.count`, the last it asks: the text of what was
// delivered, or, for a count outside 0..1024, no conversion and the reason at every ReadText.
void CheckOpenRead(const SizeCase& size, const Trial& baseline, const Point& point, const Trial& trial,
                   const std::array<bool, 256>* leadBytes, road::Violations* out) {
    CheckRecognizedAsBaseline(baseline, trial, out);
    if (static_cast<int>(trial.openCapacities.size()) != point.n)
        Report(out, "OpenDocument read ", trial.openCapacities.size(),
               " times; a count below 1024 ends the document");
    const bool outOfContract = point.count < 0 || point.count > contract::kSpoolBlock;
    if (!outOfContract)
        return road::CheckDocument(trial.outcome, size.document.ExpectedOf(trial.openDelivered), leadBytes,
                                   out);
    const road::Left& left = trial.outcome.left;
    if (left.haveJournal && left.journal.convertCalls != 0) Report(out, "a broken source was converted");
    road::CheckNoText(trial.outcome, ADDIN_ERROR_SOURCE_BROKE_CONTRACT, out);
}

// The closing variant's CloseDocument: first without services, which must remove the text file
// and answer 0 with ERROR_INVALID_PARAMETER however its cleanup went, keeping the state; then
// with them, which releases it. An entry takes no context: the add-in's own entry and what the
// first close answered are kept here, for the one trial that runs at a time.
struct ClosingWithoutServices {
    const AddinInterface* addin = nullptr;
    int32_t answer = -1;
    uint32_t reason = kNoReason;
};
ClosingWithoutServices closingWithoutServices;

int32_t ADDIN_CALL CloseWithoutServicesFirst(HostServices* services, DocumentState* state) {
    ClosingWithoutServices& first = closingWithoutServices;
    SetTestedLastError(kNoReason);
    first.answer = first.addin->CloseDocument(nullptr, state);
    first.reason = first.answer == 0 ? TestedLastError() : kNoReason;
    return first.addin->CloseDocument(services, state);
}

void CheckClosedWithoutServices(const Trial& trial, road::Violations* out) {
    if (!trial.outcome.opened) return;
    if (trial.closedWithoutServices != 0) {
        Report(out, "CloseDocument without services answered ", trial.closedWithoutServices, "; expected 0");
    } else if (trial.closedWithoutServicesReason != hostkit::kErrorInvalidParameter) {
        const uint32_t reason = trial.closedWithoutServicesReason;
        Report(out, "CloseDocument without services left ",
               reason == kNoReason ? "no reason" : hostkit::ReasonName(reason),
               "; expected ERROR_INVALID_PARAMETER");
    }
}

// The platform's points inside CloseDocument in the run without failures, each again with the
// host closing first without services.
std::vector<Point> ClosingWithoutServicesPoints(const Trial& baseline,
                                                const std::vector<Point>& platformPoints) {
    std::vector<Point> points;
    for (const Point& point : platformPoints) {
        if (point.n <= baseline.outcome.closeBegin || point.n > baseline.outcome.closeEnd) continue;
        points.push_back(point);
        points.back().closeWithoutServices = true;
        points.back().name += ", the host closing without services first";
    }
    return points;
}

// The files the trial just run may leave: none without a platform to fail.
std::vector<std::string> KeptFilesOf(Platform* platform) {
    return platform != nullptr ? platform->KeptFiles() : std::vector<std::string>();
}

std::string Lines(const road::Violations& violations) {
    std::string all;
    for (const std::string& line : violations) all += "\n  " + line;
    return all;
}

}  // namespace

std::vector<SizeCase> SizeCases() {
    std::vector<SizeCase> cases(6);
    cases[0].name = "empty source";
    cases[0].document.raw = std::string();
    cases[1].name = "empty text";
    cases[2].name = "one 1024-byte block";
    cases[2].document.payload = std::string(contract::kSpoolBlock - QEL_MAGIC_LENGTH - 1, 'b');
    cases[3].name = "a few chunks";
    cases[3].document.payload = FewChunksText();
    // A status below 0, with and without the part of the text a library that fails midway leaves.
    for (const bool partialText : {false, true}) {
        SizeCase& refused = cases[partialText ? 5 : 4];
        refused.name = partialText ? "refused after writing part of its text" : "refused";
        refused.document.payload = documents::Letters(600);
        refused.document.status = -5;
        refused.document.partialText = partialText;
    }
    return cases;
}

const std::array<bool, 256>& LeadBytes() {
    return hostkit::LeadBytesOf(932);
}

Trial RunTrial(const AddinInterface& addin, const SizeCase& size, const Point* point, Platform* platform) {
    temp_dir::ScopedTempDir directory;
    if (platform != nullptr) platform->Prepare(point);

    hostkit::CountingAllocator allocator;
    std::vector<int32_t> recognizeScript, openScript;
    if (point != nullptr && point->kind == Kind::kAllocate) allocator.FailAllocationAt(point->n);
    if (point != nullptr && point->kind == Kind::kRecognizeRead) recognizeScript.assign(1, point->count);
    if (point != nullptr && point->kind == Kind::kOpenRead) {
        // The reads before it deliver what they are asked for, as without failures.
        openScript.assign(static_cast<size_t>(point->n - 1), contract::kSpoolBlock);
        openScript.push_back(point->count);
    }
    const std::string bytes = size.document.Bytes();
    hostkit::ScriptedSource recognizeSource(bytes, recognizeScript);
    hostkit::ScriptedSource openSource(bytes, openScript);
    road::Host host{&allocator, &recognizeSource, &openSource, &directory, {}};
    if (platform != nullptr) host.platformCalls = [platform] { return platform->Calls(); };

    AddinInterface table = addin;
    if (point != nullptr && point->closeWithoutServices) {
        closingWithoutServices = ClosingWithoutServices{&addin};
        table.CloseDocument = CloseWithoutServicesFirst;
    }
    Trial trial;
    trial.outcome = road::Run(table, host, road::MaxReadsFor(bytes.size()));
    trial.closedWithoutServices = closingWithoutServices.answer;
    trial.closedWithoutServicesReason = closingWithoutServices.reason;
    closingWithoutServices = ClosingWithoutServices{};
    trial.allocateCalls = allocator.allocateCalls();
    trial.failedAllocations = allocator.failedAllocations();
    trial.recognizeCapacities = recognizeSource.capacities();
    trial.recognizeResults = recognizeSource.results();
    trial.openCapacities = openSource.capacities();
    trial.openResults = openSource.results();
    trial.openDelivered = openSource.delivered();
    return trial;
}

std::vector<Point> HostPoints(const Trial& baseline) {
    std::vector<Point> points;
    for (int n = 1; n <= baseline.allocateCalls; ++n) {
        points.push_back(Point{Kind::kAllocate, n, 0, 0, "Allocate #" + std::to_string(n) + " answers null"});
    }
    const auto addReads = [&points](Kind kind, const char* which, const std::vector<int32_t>& capacities,
                                    const std::vector<int32_t>& results) {
        for (size_t i = 0; i < capacities.size(); ++i) {
            const int n = static_cast<int>(i + 1);
            const std::string name = std::string(which) + " Read #" + std::to_string(n);
            points.push_back(Point{kind, n, -1, 0, name + " fails (-1)"});
            points.push_back(Point{kind, n, capacities[i] + 1, 0, name + " answers its capacity + 1"});
            if (results[i] > 0)
                points.push_back(Point{kind, n, results[i] - 1, 0, name + " delivers one byte short"});
        }
    };
    addReads(Kind::kRecognizeRead, "Recognize", baseline.recognizeCapacities, baseline.recognizeResults);
    addReads(Kind::kOpenRead, "OpenDocument", baseline.openCapacities, baseline.openResults);
    return points;
}

void CheckBaseline(const SizeCase& size, const Trial& trial, const std::array<bool, 256>* leadBytes,
                   road::Violations* out) {
    const road::Outcome& outcome = trial.outcome;
    if (!outcome.created) return Report(out, "CreateInstance failed without failures");
    const size_t bytes = size.document.Bytes().size();
    road::CheckRecognized(outcome,
                          size.document.RecognitionOf(
                              static_cast<int32_t>(std::min<size_t>(contract::kRecognitionBytes, bytes))),
                          hostkit::kErrorSuccess, out);
    road::CheckDocument(outcome, size.document.ExpectedOf(bytes), leadBytes, out);
    road::CheckClosedAndDestroyed(outcome, out);
}

void CheckHostPoint(const SizeCase& size, const Trial& baseline, const Point& point, const Trial& trial,
                    const std::array<bool, 256>* leadBytes, road::Violations* out) {
    switch (point.kind) {
        case Kind::kAllocate: CheckFailedAllocate(baseline, point, trial, out); break;
        case Kind::kRecognizeRead: CheckRecognizeRead(size, baseline, point, trial, out); break;
        case Kind::kOpenRead: CheckOpenRead(size, baseline, point, trial, leadBytes, out); break;
        case Kind::kPlatform: return Report(out, "a platform point is the seam's to judge");
    }
    road::CheckClosedAndDestroyed(trial.outcome, out);
}

void Tally::Add(const Point& point, const Trial& trial, const std::vector<std::string>& allowedFiles) {
    switch (point.kind) {
        case Kind::kAllocate: ++allocate; break;
        case Kind::kRecognizeRead:
        case Kind::kOpenRead: ++read; break;
        case Kind::kPlatform: ++platform; break;
    }
    const road::Left& left = trial.outcome.left;
    for (const std::string& file : left.files) {
        if (std::find(allowedFiles.begin(), allowedFiles.end(), file) == allowedFiles.end()) {
            ++leftoverFiles;
        } else {
            ++keptByFailedDeletes;
        }
    }
    leakedBlocks += left.liveBlocks;
    if (left.handlesAfter > left.handlesBefore) leakedHandles += left.handlesAfter - left.handlesBefore;
    leftHelpers += left.helpers.size();
}

std::string Tally::Summary(const SizeCase& size) const {
    std::ostringstream line;
    line << "anomaly loop, " << size.name << " (" << size.document.Bytes().size()
         << " bytes): " << allocate + read + platform << " points injected (" << allocate << " Allocate, "
         << read << " Read, " << platform << " platform); " << leftoverFiles << " leftover files, "
         << leakedBlocks << " leaked blocks, " << leakedHandles << " leaked handles, " << leftHelpers
         << " helpers left; " << keptByFailedDeletes << " files kept by a failed DeleteFileA";
    return line.str();
}

std::vector<std::string> Loop(const AddinInterface& addin, Platform* platform) {
    const std::array<bool, 256>* leadBytes = platform != nullptr ? &platform->LeadBytes() : nullptr;
    std::vector<std::string> failures;
    for (const SizeCase& size : SizeCases()) {
        const Trial baseline = RunTrial(addin, size, nullptr, platform);
        road::Violations violations;
        CheckBaseline(size, baseline, leadBytes, &violations);
        road::CheckNothingLeft(baseline.outcome, {}, &violations);
        std::vector<Point> points = HostPoints(baseline);
        if (platform != nullptr) {
            platform->Check(size, baseline, nullptr, baseline, &violations);
            const std::vector<Point> platformPoints = platform->Points();
            if (platformPoints.empty()) violations.push_back("the seam counted no platform call");
            points.insert(points.end(), platformPoints.begin(), platformPoints.end());
            const std::vector<Point> closing = ClosingWithoutServicesPoints(baseline, platformPoints);
            points.insert(points.end(), closing.begin(), closing.end());
        }
        if (!violations.empty()) {
            failures.push_back(size.name + " without failures:" + Lines(violations));
            continue;
        }

        Tally tally;
        for (const Point& point : points) {
            const Trial trial = RunTrial(addin, size, &point, platform);
            const std::vector<std::string> keptFiles = KeptFilesOf(platform);
            road::Violations found;
            if (platform != nullptr) platform->Check(size, baseline, &point, trial, &found);
            if (point.kind != Kind::kPlatform)
                CheckHostPoint(size, baseline, point, trial, leadBytes, &found);
            if (point.closeWithoutServices) CheckClosedWithoutServices(trial, &found);
            road::CheckNothingLeft(trial.outcome, keptFiles, &found);
            if (!found.empty()) failures.push_back(size.name + ", " + point.name + ":" + Lines(found));
            tally.Add(point, trial, keptFiles);
        }
        std::printf("%s\n", tally.Summary(size).c_str());
    }
    return failures;
}

}  // namespace anomaly
