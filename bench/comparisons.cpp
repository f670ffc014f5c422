#include "comparisons.h"

#include <memory>
#include <thread>
#include <utility>

#include "addin_side.h"
#include "documents.h"
#include "floors.h"

namespace bench {
namespace {

constexpr uint64_t kReaderTextSize = 16 * kMiB;
constexpr uint64_t kThreadDocumentSize = 16 * kMiB;
constexpr uint64_t kIsolationRoadSize = 64 * kMiB;
constexpr uint64_t kSmallDocumentSize = 1024;
// Recognize takes microseconds: a run is this many calls, so that the clock's own cost vanishes.
constexpr int kRecognizeCalls = 100;

std::string SizeName(uint64_t bytes) {
    return std::to_string(bytes / kMiB) + "MiB";
}

Side AddinRoadSide(uint64_t size, Conversion conversion) {
    return {"add-in",
            size,
            [=] { return AddinRoad(size, Text::kSingleByte, conversion, Mode::kInProcess); },
            {},
            {}};
}

Side FloorRoadSide(const char* label, Floor floor, uint64_t size, Conversion conversion) {
    return {label, size, [=] { return FloorRoad(floor, size, Text::kSingleByte, conversion); }, {}, {}};
}

// The whole road at one size: the add-in beside the naive floor, the limit and the least that the
// contract allows.
Comparison Road(const char* group, uint64_t size, Conversion conversion) {
    return {std::string(group) + "/" + SizeName(size),
            {AddinRoadSide(size, conversion), FloorRoadSide("naive", Floor::kNaive, size, conversion),
             FloorRoadSide("limit", Floor::kLimit, size, conversion),
             FloorRoadSide("contract", Floor::kContract, size, conversion)}};
}

// A reader's side: its document, or its text file, made before the clock and dropped after it.
template <typename Reader>
Side ReaderSide(const char* label, std::shared_ptr<Reader> reader) {
    return {label, kReaderTextSize, [reader] { return reader->Read(); }, [reader] { reader->Open(); },
            [reader] { reader->Close(); }};
}

Side AddinReaderSide(const char* label, Text text) {
    return ReaderSide(label, std::make_shared<AddinReader>(kReaderTextSize, text));
}

Side FloorReaderSide(const char* label, Floor floor, Text text) {
    return ReaderSide(label, std::make_shared<FloorReader>(floor, kReaderTextSize, text));
}

// `threads` documents of kThreadDocumentSize side by side, one thread each, each down `road`;
// answers the bytes of all of them.
Side ThreadsSide(const char* label, int threads, uint64_t (*road)(uint64_t)) {
    return {label,
            threads * kThreadDocumentSize,
            [threads, road] {
                if (threads == 1) return road(kThreadDocumentSize);
                std::vector<std::thread> running;
                std::vector<uint64_t> done(static_cast<size_t>(threads), 0);
                for (size_t i = 0; i < done.size(); ++i) {
                    running.emplace_back([i, road, &done] { done[i] = road(kThreadDocumentSize); });
                }
                uint64_t total = 0;
                for (size_t i = 0; i < done.size(); ++i) {
                    running[i].join();
                    total += done[i];
                }
                return total;
            },
            {},
            {}};
}

uint64_t AddinPlainRoad(uint64_t size) {
    return AddinRoad(size, Text::kSingleByte, Conversion::kChecksum, Mode::kInProcess);
}

// What converting in helper processes costs: `run` through an instance with isolation on beside
// the same through one with it off. Each run moves `bytes`, 0 for a fixed cost.
// With `fresh`, also through an instance whose helpers serve one document each.
Comparison Isolation(const char* name, uint64_t bytes, uint64_t (*run)(Mode), bool fresh = false) {
    Comparison comparison = {std::string("isolation/") + name,
                             {{"isolated", bytes, [run] { return run(Mode::kIsolated); }, {}, {}},
                              {"in-process", bytes, [run] { return run(Mode::kInProcess); }, {}, {}}}};
    if (fresh)
        comparison.sides.push_back({"fresh", bytes, [run] { return run(Mode::kIsolatedFresh); }, {}, {}});
    comparison.costs = true;
    return comparison;
}

// Recognize isolated, then in process with no isolated instance in the program (as in a host with
// isolation off), then in process while an isolated instance lives (mixed): given an instance
// that is not an isolated one, Recognize cannot tell it from none, and reads the settings again.
Comparison IsolatedRecognize() {
    auto recognize = [](Mode mode) { return [mode] { return AddinRecognize(mode, kRecognizeCalls); }; };
    Comparison comparison = {"isolation/recognize",
                             {{"isolated", 0, recognize(Mode::kIsolated), &StartIsolatedInstance, {}},
                              {"in-process", 0, recognize(Mode::kInProcess), &EndIsolatedInstance, {}},
                              {"mixed", 0, recognize(Mode::kInProcess), &StartIsolatedInstance, {}}}};
    comparison.costs = true;
    comparison.callsPerRun = kRecognizeCalls;
    return comparison;
}

uint64_t NaivePlainRoad(uint64_t size) {
    return FloorRoad(Floor::kNaive, size, Text::kSingleByte, Conversion::kChecksum);
}

}  // namespace

std::vector<Comparison> AllComparisons(const std::vector<uint64_t>& roadSizesMiB,
                                       const std::vector<uint64_t>& threadCounts, bool cjkText) {
    std::vector<Comparison> all;
    for (uint64_t mib : roadSizesMiB) {
        all.push_back(Road("road", mib * kMiB, Conversion::kChecksum));
        all.back().charted = true;
    }
    // The conversion that costs only its copy, so that the add-in's own share of the road shows.
    for (uint64_t mib : roadSizesMiB) all.push_back(Road("copyroad", mib * kMiB, Conversion::kCopyOnly));

    // The reader alone: on single-byte text beside the floors' reads of the same text; on
    // double-byte text beside the naive floor's second read for each extended chunk, and beside the
    // same reader on single-byte text.
    all.push_back({"reader/single-byte",
                   {AddinReaderSide("add-in", Text::kSingleByte),
                    FloorReaderSide("naive", Floor::kNaive, Text::kSingleByte),
                    FloorReaderSide("limit", Floor::kLimit, Text::kSingleByte)}});
    if (cjkText) {
        all.push_back({"reader/cjk-real",
                       {AddinReaderSide("add-in", Text::kCjkSample),
                        FloorReaderSide("naive", Floor::kNaive, Text::kCjkSample),
                        AddinReaderSide("single-byte", Text::kSingleByte)}});
    }
    all.push_back(
        {"reader/cp932-lead",
         {AddinReaderSide("add-in", Text::kCp932Lead), AddinReaderSide("single-byte", Text::kSingleByte)}});

    // The fixed cost: the empty document opened and closed, beside the least a document's files
    // cost and beside the naive floor's whole road of it.
    all.push_back(
        {"open/empty-document",
         {{"add-in", 0, &AddinOpenClose, {}, {}},
          {"temp-files", 0, &TwoTempFiles, {}, {}},
          {"naive", 0, [] { return NaivePlainRoad(kEmptyDocumentSize) - kEmptyDocumentSize; }, {}, {}}}});

    // Isolation: a large document, where the helper's share should vanish; small documents one
    // after another through one instance, whose helper is kept between them; one Recognize; and a
    // host that makes an instance for each document, which starts a helper for each.
    all.push_back(Isolation("road-64MiB", kIsolationRoadSize, [](Mode mode) {
        return AddinRoad(kIsolationRoadSize, Text::kSingleByte, Conversion::kChecksum, mode);
    }));
    all.push_back(Isolation(
        "docs-1KiB", 0,
        [](Mode mode) {
            return AddinRoad(kSmallDocumentSize, Text::kSingleByte, Conversion::kChecksum, mode) -
                   kSmallDocumentSize;
        },
        true));
    all.back().perSecond = true;
    all.push_back(Isolation(
        "docs-1MiB", 0,
        [](Mode mode) { return AddinRoad(kMiB, Text::kSingleByte, Conversion::kChecksum, mode) - kMiB; },
        true));
    all.back().perSecond = true;
    all.push_back(IsolatedRecognize());
    all.push_back(
        Isolation("new-instance", 0, [](Mode mode) { return AddinInstanceRoad(mode, kSmallDocumentSize); }));

    for (uint64_t count : threadCounts) {
        const int threads = static_cast<int>(count);
        Comparison comparison = {"threads/" + std::to_string(threads) + "x" + SizeName(kThreadDocumentSize),
                                 {ThreadsSide("add-in", threads, &AddinPlainRoad),
                                  ThreadsSide("naive", threads, &NaivePlainRoad)}};
        if (threads > 1) comparison.sides.push_back(ThreadsSide("one-thread", 1, &AddinPlainRoad));
        all.push_back(comparison);
    }
    return all;
}

}  // namespace bench
