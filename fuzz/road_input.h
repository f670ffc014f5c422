// What one fuzz input asks of a document's road, read the same way by the fuzz target and by the
// replay that runs the fuzz corpus through the built add-in: the document (its text, or bytes that
// are no document), the conversion library's answers (through the document's header options), the
// host's script of Read counts (counts outside the contract included), a failing Allocate, and for
// the seam build alone a failing platform call, the lead-byte table the platform answers from and
// the reader's way of looking back at a chunk's end.
#ifndef QELALTF_FUZZ_ROAD_INPUT_H
#define QELALTF_FUZZ_ROAD_INPUT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "counting_allocator.h"
#include "road.h"
#include "scripted_source.h"
#include "temp_folder.h"
#include "text.h"

namespace road_input {

struct Input {
    hostkit::LeadBytes leadBytes{};
    road::Document document;
    std::vector<int32_t> recognizeScript;
    std::vector<int32_t> openScript;
    int failAllocation = 0;     // the n-th Allocate answers null; 0: none
    int failPlatformCall = 0;   // the n-th platform call fails; 0: none
    bool shortFailure = false;  // that call falls one byte short (or its kind of short) instead
    int walkWay = 0;            // 0: the reader's blockwise scan; 1: no SSE2; 2: no code page ranges
};

Input Decode(const uint8_t* data, size_t size);

// The host's side of an input's road: the document's bytes, an allocator whose chosen Allocate
// fails, and the two sources under the input's scripts of Read counts.
struct HostSide {
    explicit HostSide(const Input& input);
    // The road's host, in `folder`, with the seam's count of platform calls where there is one.
    road::Host Host(const hostkit::TempFolder* folder, std::function<int()> platformCalls = {});

    const Input& input;
    const std::string bytes;
    hostkit::CountingAllocator allocator;
    hostkit::ScriptedSource recognizeSource;
    hostkit::ScriptedSource openSource;
};

// What the host was told of the road of `side.input`, held to what it must be told: Recognize's
// answer (`libraryAnswer`, when known, is the library's for the bytes Recognize read) and why it
// is 0; the text or no text and why, exactly as without failures when `nothingFailed` (the chunks
// judged by `leadBytes` when given), else a prefix of it with a reason where it stops; a failed
// Allocate's reason; every state closed and the instance destroyed.
void CheckTold(const HostSide& side, const road::Outcome& outcome, std::optional<int32_t> libraryAnswer,
               const hostkit::LeadBytes* leadBytes, bool nothingFailed, road::Violations* out);

}  // namespace road_input

#endif
