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
#include <optional>
#include <vector>

#include "road.h"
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

// What the host was told of the road of `input`, held to what it must be told: Recognize's
// answer (`libraryAnswer`, when known, is the library's for the bytes Recognize read) and why it
// is 0; the text or no text and why, exactly as without failures when `nothingFailed` (the chunks
// judged by `leadBytes` when given), else a prefix of it with a reason where it stops; a failed
// Allocate's reason; CloseDocument and DestroyInstance 1. `recognizeResults` and `openResults`
// are the counts the host's Read answered, `delivered` the bytes OpenDocument was given.
void CheckTold(const Input& input, const road::Outcome& outcome, const std::vector<int32_t>& recognizeResults,
               const std::vector<int32_t>& openResults, size_t delivered,
               std::optional<int32_t> libraryAnswer, const hostkit::LeadBytes* leadBytes, bool nothingFailed,
               road::Violations* out);

}  // namespace road_input

#endif
