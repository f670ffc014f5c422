#include "road_input.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <string>
#include <utility>

#include "addin_interface.h"
#include "addin_reason.h"
#include "extract/contract.h"
#include "qel_document.h"

namespace road_input {
namespace {

int32_t PickCount(FuzzedDataProvider& in, int32_t capacity) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0:
        case 1:
        case 2: return capacity;  // what fits
        case 3: return in.ConsumeIntegralInRange<int32_t>(0, capacity);
        case 4: return 0;
        case 5: return -1;
        case 6: return capacity + 1;
        default: return in.ConsumeIntegral<int32_t>();
    }
}

// No lead bytes, a real double-byte page's, or up to six ranges of the input's choice: as many
// as a code page can report through GetCPInfo, and never byte 0, which ends its list of ranges.
hostkit::LeadBytes PickLeadBytes(FuzzedDataProvider& in) {
    static const unsigned kCodePages[] = {932, 936, 949, 950};
    const int choice = in.ConsumeIntegralInRange(0, 5);
    if (choice == 0) return {};
    if (choice <= 4) return hostkit::LeadBytesOf(kCodePages[choice - 1]);
    hostkit::LeadBytes table{};
    const int ranges = in.ConsumeIntegralInRange(1, 6);
    for (int i = 0; i < ranges; ++i) {
        const uint8_t first = in.ConsumeIntegralInRange<uint8_t>(1, 255);
        const uint8_t last = in.ConsumeIntegralInRange<uint8_t>(first, std::min(255, first + 63));
        for (unsigned byte = first; byte <= last; ++byte) table[byte] = true;
    }
    return table;
}

road::Document PickDocument(FuzzedDataProvider& in, const hostkit::LeadBytes& leadBytes) {
    road::Document document;
    const uint8_t shape = in.ConsumeIntegral<uint8_t>();
    if (shape & 1)
        document.status = (shape & 8) ? in.ConsumeIntegral<int32_t>() : in.ConsumeIntegralInRange(-2, 2);
    if (shape & 2) document.makeText = false;
    if (shape & 32) document.partialText = true;  // a failing status then leaves part of the text
    if (shape & 4) document.answer = in.ConsumeIntegralInRange(-2, 2);
    std::string text;
    if (shape & 64) {
        // Reads that end in runs of lead values of the input's lengths, after filler of mostly
        // lead values: the look-back's hardest cases, three reads to a run.
        std::vector<size_t> runs(in.ConsumeIntegralInRange(1, 2));
        for (size_t& run : runs)
            run = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 200)
                                   : in.ConsumeIntegralInRange<size_t>(0, hostkit::kChunkRead);
        text = hostkit::LeadRuns(leadBytes, runs, in.ConsumeIntegral<uint32_t>());
    } else {
        // A pattern repeated, so that a small input reaches a few chunks.
        const size_t size = in.ConsumeIntegralInRange<size_t>(0, (shape & 16) ? 40000 : 300);
        std::string pattern = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 64));
        if (pattern.empty()) pattern = "a";
        while (text.size() < size) text += pattern;
        text.resize(size);
    }
    if (shape & 0x80) {
        // Bytes that are no document: anything that does not begin with the magic.
        if (!text.empty() && text[0] == QEL_MAGIC[0]) text[0] = 'X';
        document.raw = text;
    } else {
        document.payload = text;
    }
    return document;
}

}  // namespace

Input Decode(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Input input;
    input.leadBytes = PickLeadBytes(in);
    input.document = PickDocument(in, input.leadBytes);
    if (in.ConsumeBool()) input.recognizeScript.push_back(PickCount(in, contract::kRecognitionBytes));
    const size_t scripted = in.ConsumeIntegralInRange<size_t>(0, 8);
    for (size_t i = 0; i < scripted; ++i) input.openScript.push_back(PickCount(in, contract::kSpoolBlock));
    input.failAllocation = in.ConsumeIntegralInRange(0, 8);
    input.failPlatformCall = in.ConsumeIntegralInRange(0, 80);
    input.shortFailure = in.ConsumeBool();
    input.walkWay = in.ConsumeIntegralInRange(0, 2);
    return input;
}

HostSide::HostSide(const Input& input)
    : input(input),
      bytes(input.document.Bytes()),
      recognizeSource(bytes, input.recognizeScript),
      openSource(bytes, input.openScript) {
    if (input.failAllocation != 0) allocator.FailAllocationAt(input.failAllocation);
}

road::Host HostSide::Host(const hostkit::TempFolder* folder, std::function<int()> platformCalls) {
    return road::Host{&allocator, &recognizeSource, &openSource, folder, std::move(platformCalls)};
}

void CheckTold(const HostSide& side, const road::Outcome& outcome, std::optional<int32_t> libraryAnswer,
               const hostkit::LeadBytes* leadBytes, bool nothingFailed, road::Violations* out) {
    const auto keptItsContract = [](const std::vector<int32_t>& results, int32_t capacity) {
        return std::all_of(results.begin(), results.end(),
                           [capacity](int32_t count) { return count >= 0 && count <= capacity; });
    };
    road::CheckClosedAndDestroyed(outcome, out);
    if (!outcome.created) {
        if (outcome.createReason != hostkit::kErrorNotEnoughMemory)
            road::Report(out, "CreateInstance failed with ", hostkit::ReasonName(outcome.createReason));
        return;
    }
    // A source that broke its contract is no question the library was asked.
    if (!keptItsContract(side.recognizeSource.results(), contract::kRecognitionBytes)) {
        road::CheckRecognized(outcome, 0, ADDIN_ERROR_SOURCE_BROKE_CONTRACT, out);
    } else if (libraryAnswer) {
        road::CheckRecognized(outcome, *libraryAnswer != 0 ? 1 : 0, hostkit::kErrorSuccess, out);
    } else if (outcome.recognized == 0 && outcome.recognizeReason != hostkit::kErrorSuccess) {
        road::Report(out, "Recognize's 0 left ", hostkit::ReasonName(outcome.recognizeReason),
                     "; the library was asked, and its no is no failure");
    }
    if (!outcome.opened) {
        if (outcome.openReason != hostkit::kErrorNotEnoughMemory)
            road::Report(out, "OpenDocument gave no state, leaving ",
                         hostkit::ReasonName(outcome.openReason));
        return;
    }
    const road::Expected expected = keptItsContract(side.openSource.results(), contract::kSpoolBlock)
                                        ? side.input.document.ExpectedOf(side.openSource.delivered())
                                        : road::Expected::NoText(ADDIN_ERROR_SOURCE_BROKE_CONTRACT);
    if (nothingFailed) {
        road::CheckDocument(outcome, expected, leadBytes, out);
    } else {
        road::CheckPrefixOf(outcome, expected, true, out);
    }
}

}  // namespace road_input
