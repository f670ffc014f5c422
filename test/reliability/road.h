// The whole road of one document, driven as a host drives it (create an instance, recognize, open,
// read to the end, close, destroy), and the one statement of what a host must see of it, which the
// anomaly loops, the fuzz target and the replay of the fuzz corpus all ask: the text, or no text
// and why; every state closed and the instance destroyed; nothing left behind (no file, no block,
// no handle, and the library never called with a file at the text path). Nothing here depends on
// a test framework: a check returns what it found wrong, one line each, so that a suite can report
// it and the fuzzer can stop on it.
#ifndef QELALTF_TEST_RELIABILITY_ROAD_H
#define QELALTF_TEST_RELIABILITY_ROAD_H

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "addin_interface.h"
#include "counting_allocator.h"
#include "qel_document.h"
#include "reading.h"
#include "scripted_source.h"
#include "temp_folder.h"
#include "tested_addin.h"

namespace road {

// What a host must get of one document: its whole text, or no text and the reason why.
struct Expected {
    std::optional<std::string> text;
    uint32_t reason = 0;  // without text: the last error every ReadText leaves

    static Expected Text(std::string text) { return Expected{std::move(text), 0}; }
    static Expected NoText(uint32_t reason) { return Expected{std::nullopt, reason}; }
};

// A document for the stand-in conversion library, with the answers it asks of the library.
struct Document {
    std::string payload;             // the text the library writes
    std::optional<int32_t> answer;   // recognition's answer, when not the library's default
    std::optional<int32_t> status;   // conversion's status, when not the library's default
    bool makeText = true;            // false: the library answers without making a text file
    bool partialText = false;        // a negative status comes after part of the text was written
    std::optional<std::string> raw;  // bytes that are no document at all, instead of the above

    std::string Bytes() const;
    // The text the library makes of the first `delivered` bytes, or nothing when it makes none.
    std::optional<std::string> TextOf(size_t delivered) const;
    // What a host gets of the document when the add-in spools its first `delivered` bytes: the
    // library's text, or the reason it makes none.
    Expected ExpectedOf(size_t delivered) const;
    // Recognize's answer when the library is given the first `count` bytes.
    int32_t RecognitionOf(int32_t count) const;
};

// What the host sees of one ReadText call. The chunk is UntouchedChunk() before each call, so that
// an untouched chunk can be told from a written one.
struct TextCall {
    int32_t result = 0;
    uint32_t reason = kNoReason;  // the last error after a call that answered 0
    hostkit::ReadCall made;       // the call as the host kit's reading saw it, with the chunk it left
    int platformBegin = 0;        // platform calls made before this call, and after it
    int platformEnd = 0;
    int allocationsBegin = 0;  // host Allocate calls made before this call, and after it
    int allocationsEnd = 0;
};

// What a road left behind it, seen after DestroyInstance with every chunk given back as the host's.
struct Left {
    std::vector<std::string> files;             // in the road's temporary folder
    size_t liveBlocks = 0;                      // taken from the host's allocator and never given back
    int badReleases = 0;                        // releases of blocks that were not live
    int handlesBefore = -1, handlesAfter = -1;  // the process's open files and handles around the road
    std::vector<int> helpers;        // the conversion helpers it started that exist still, if looked for
    bool haveJournal = false;        // the loaded conversion library keeps one (the stand-in)
    QelStandInJournal journal = {};  // what the library saw
};

// Each entry's answer and, where it failed, the last error it left (kNoReason when it answered
// without failing), and what the road left.
struct Outcome {
    bool created = false;
    uint32_t createReason = kNoReason;
    int32_t recognized = -1;  // Recognize's answer
    uint32_t recognizeReason = kNoReason;
    bool opened = false;  // OpenDocument gave a state
    uint32_t openReason = kNoReason;
    std::vector<TextCall> reads;
    hostkit::ReadEnd readEnd = hostkit::ReadEnd::kEnd;  // how the reading ended
    std::vector<std::string> readProblems;              // the rules of ReadText's answers it broke
    std::string text;                                   // the chunks put together
    std::vector<int32_t> chunkLengths;
    int32_t closed = -1;
    uint32_t closeReason = kNoReason;
    int32_t destroyed = -1;
    uint32_t destroyReason = kNoReason;
    int createBegin = 0, createEnd = 0;                    // platform calls around CreateInstance
    int recognizeBegin = 0, recognizeEnd = 0;              // around Recognize
    int openBegin = 0, openEnd = 0;                        // around OpenDocument
    int openAllocationsBegin = 0, openAllocationsEnd = 0;  // and Allocate calls
    int closeBegin = 0, closeEnd = 0;                      // and around CloseDocument
    int destroyBegin = 0, destroyEnd = 0;                  // and around DestroyInstance
    Left left;
};

// The host of one road: its allocator, a source for Recognize and a fresh one for OpenDocument
// (the add-in does not rewind a source), the temporary folder the road runs in (the platform's
// temporary directory) and, where a seam counts them, the platform calls made.
struct Host {
    hostkit::CountingAllocator* allocator;
    hostkit::ScriptedSource* recognizeSource;
    hostkit::ScriptedSource* openSource;
    const hostkit::TempFolder* folder;
    std::function<int()> platformCalls;  // may be empty
    // Whether to look for conversion helpers left after the road: a look through the system's
    // processes, which costs more than a road without isolation.
    bool lookForHelpers = true;
};

// The entry of the road that made platform call `n` (counted from 1) of a run, found by the calls
// counted around each entry; kNone for a call outside them all.
enum class Entry {
    kCreateInstance,
    kRecognize,
    kOpenDocument,
    kReadText,
    kCloseDocument,
    kDestroyInstance,
    kNone
};
Entry EntryOf(const Outcome& outcome, int n);
const char* NameOf(Entry entry);

// Runs the road once. The text is read by the host kit's reading, which holds each call to the
// rules of ReadText's answers: until the end, a failure and the call after it (which ends the text,
// or fails again on a state without text), a call that breaks a rule, or `maxReads` calls; every
// chunk is given back as the host's. Then what the road left is gathered.
Outcome Run(const AddinInterface& addin, Host& host, size_t maxReads);

// A bound for ReadText calls on a text of `size` bytes that no correct add-in reaches.
size_t MaxReadsFor(size_t size);

// Removes every file a road left in `folder`, so that the next road in it is not charged with
// them.
void ClearFolder(const hostkit::TempFolder& folder);

using Violations = std::vector<std::string>;

// Adds one line, the parts written one after the other.
template <typename... Parts>
void Report(Violations* out, const Parts&... parts) {
    std::ostringstream line;
    (line << ... << parts);
    out->push_back(line.str());
}

// Each check of what the host got reports first what the reading found against the rules of
// ReadText's answers.
//
// The host got what `expected` says: the text (see CheckText), or no text and why (CheckNoText).
void CheckDocument(const Outcome& outcome, const Expected& expected, const std::array<bool, 256>* leadBytes,
                   Violations* out);
// The state had no text: the first two ReadText calls answer 0, leave the chunk untouched and
// leave `reason` as the last error.
void CheckNoText(const Outcome& outcome, uint32_t reason, Violations* out);
// The whole of `text` came in order, ended by the end. With `leadBytes`, also the chunks' sizes:
// every chunk but the last is a full read (10239 bytes, 10240 when completed) and none ends inside
// a double-byte character, judged by scanning the text with that table.
void CheckText(const Outcome& outcome, const std::string& text, const std::array<bool, 256>* leadBytes,
               Violations* out);
// ReadText call `failedCall` (1 for the first) answered 0, leaving `reason` as the last error,
// after the chunks before it came as in `baseline`; with `allocation`, because its Allocate failed
// (data null), else because its read failed (chunk untouched). The next call reports the end.
void CheckCutAt(const Outcome& outcome, const Outcome& baseline, size_t failedCall, bool allocation,
                uint32_t reason, Violations* out);
// The text came as a run of chunks, possibly cut by one failure that is followed by the end, and
// is a prefix of the expected text; or, where `expected` has none, there was none and the reason
// is the expected one. With `anyReason`, any reason will do where the text stops, but there must be
// one: a host cannot tell a failure without it.
void CheckPrefixOf(const Outcome& outcome, const Expected& expected, bool anyReason, Violations* out);
// Recognize answered `answer`, and an answer of 0 left `reason` (0: the library said no).
void CheckRecognized(const Outcome& outcome, int32_t answer, uint32_t reason, Violations* out);
// The host got back what it handed out: a state OpenDocument gave closes with 1, an instance
// CreateInstance gave is destroyed with 1.
void CheckClosedAndDestroyed(const Outcome& outcome, Violations* out);
// Nothing left behind: no file but those in `allowedFiles` (what an injected failure may leave),
// every block back, no handle open that was not open before, no conversion helper, and the
// conversion library never called with a file at the text path.
void CheckNothingLeft(const Outcome& outcome, const std::vector<std::string>& allowedFiles, Violations* out);

}  // namespace road

#endif
