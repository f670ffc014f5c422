// The host kit's reading of a text to its end, which qelhost, the suites and the reliability road
// all read through, held to an add-in scripted to answer ReadText each way its rules tell apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "addin_interface.h"
#include "counting_allocator.h"
#include "reading.h"
#include "text.h"

namespace {

// One scripted answer of ReadText: its result, what it writes in the chunk, and the last error it
// leaves when it answers other than 1 (kNoReason: none).
struct Answer {
    // How ScriptedReadText sets the chunk's data: kBlock is a fresh host block of exactly `length`
    // bytes, kLargerBlock one a byte longer, kNull is nullptr, kForeign is the static `foreign`
    // array that the host never allocated, and kLeave does not touch the data.
    enum Data { kBlock, kLargerBlock, kNull, kForeign, kLeave };
    int32_t answer;
    int32_t length;  // kUntouchedLength: left as it was
    Data data;
    uint32_t reason = hostkit::kNoReason;
    std::string bytes = std::string();  // a block's bytes; letters when empty
};

// Answers 1 with a block of `length` letters. For example, Chunk(5) hands over "aaaaa" in a 5-byte
// block.
Answer Chunk(int32_t length) {
    return {1, length, Answer::kBlock};
}
// Answers 1 with exactly these bytes. The double-byte cases use it to choose which byte ends a
// chunk.
Answer Chunk(const std::string& bytes) {
    return {1, static_cast<int32_t>(bytes.size()), Answer::kBlock, hostkit::kNoReason, bytes};
}
// Answers 1 with length 0 and the data left alone, which is the end of the text. ScriptedReadText
// also gives it for every call once the script is used up.
const Answer kEnd = {1, 0, Answer::kLeave};
// Answers 0 and leaves the length and the data as they were. It sets the last error to `reason`
// unless that is kNoReason.
Answer Failure(uint32_t reason) {
    return {0, hostkit::kUntouchedLength, Answer::kLeave, reason};
}

// Shared by ScriptedAddin, which replaces the script and rewinds `next`, and ScriptedReadText,
// which consumes it. So only one scripted add-in is live at a time.
std::vector<Answer> script;
size_t next = 0;
// The last error that the tests read and write through ReadOptions.
uint32_t lastError = 0;
char foreign[16];

// Gives the answers in order, then kEnd for every later call.
int32_t ADDIN_CALL ScriptedReadText(HostServices* services, DocumentState*, TextChunk* chunk) {
    const Answer answer = next < script.size() ? script[next++] : kEnd;
    // kUntouchedLength keeps whatever length the reading wrote before the call, so the failure
    // rules can see it unchanged.
    if (answer.length != hostkit::kUntouchedLength) chunk->length = answer.length;
    // For kLargerBlock, length 5 allocates 6 bytes, which gives the expected "came in a block of
    // 6".
    const uint32_t size =
        static_cast<uint32_t>(answer.length) + (answer.data == Answer::kLargerBlock ? 1 : 0);
    switch (answer.data) {
        case Answer::kBlock:
        case Answer::kLargerBlock: {
            auto* block = static_cast<char*>(services->Allocate(services, size));
            // Letters first, then the given bytes over the start. For Chunk(bytes) the two lengths
            // are equal, so no letter is left.
            std::fill(block, block + answer.length, 'a');
            std::copy(answer.bytes.begin(), answer.bytes.end(), block);
            chunk->data = block;
            break;
        }
        case Answer::kNull: chunk->data = nullptr; break;
        case Answer::kForeign: chunk->data = foreign; break;
        case Answer::kLeave: break;
    }
    // Failure(kNoReason) therefore leaves lastError at whatever it held before the call.
    if (answer.answer != 1 && answer.reason != hostkit::kNoReason) lastError = answer.reason;
    return answer.answer;
}

// The add-in whose ReadText answers from `answers`, from the first on, and the end after them.
AddinInterface ScriptedAddin(const std::vector<Answer>& answers) {
    // Rewinding `next` lets every case start at its first answer. Only ReadText is set on the
    // returned interface.
    script = answers;
    next = 0;
    AddinInterface addin = {};
    addin.ReadText = ScriptedReadText;
    return addin;
}

}  // namespace

TEST(Reading, EachWayReadTextCanAnswerIsToldByTheRules) {
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        hostkit::ReadEnd end;
        const char* problem;  // a phrase of the one problem found; "" for none
        size_t chunks;
        // With the default of 10, "a text that never ends" offers 20 one-byte chunks but is
        // stopped as kEndless after 10 of them.
        size_t maxCalls = 10;
        bool doubleByte = false;
    };
    using End = hostkit::ReadEnd;
    // The over-size case expects "10241 bytes, over the 10240", which puts ADDIN_MAX_CHUNK at
    // 10240. The first case shows that a chunk of exactly that size is accepted.
    const Case cases[] = {
        {"a text and its end", {Chunk(5), Chunk(ADDIN_MAX_CHUNK), kEnd}, End::kEnd, "", 2},
        {"the end writes the chunk's data",
         {{1, 0, Answer::kNull}},
         End::kBroken,
         "ended the text and wrote",
         0},
        {"a chunk over the most a chunk holds",
         {Chunk(ADDIN_MAX_CHUNK + 1)},
         End::kBroken,
         "chunk 1 is 10241 bytes, over the 10240",
         0},
        {"a chunk without data",
         {Chunk(5), {1, 5, Answer::kNull}},
         End::kBroken,
         "chunk 2 has 5 bytes but no data",
         1},
        {"a chunk that leaves the data as it was",
         {{1, 5, Answer::kLeave}},
         End::kBroken,
         "data is as the host left",
         0},
        {"a chunk in no block of the host's",
         {{1, 5, Answer::kForeign}},
         End::kBroken,
         "not in a block from the host's Allocate",
         0},
        {"a chunk in a larger block",
         {{1, 5, Answer::kLargerBlock}},
         End::kBroken,
         "came in a block of 6",
         0},
        {"an answer neither 1 nor 0", {{2, 5, Answer::kLeave}}, End::kBroken, "answered 2, not 1 or 0", 0},
        {"a failure that leaves no reason", {Failure(hostkit::kNoReason)}, End::kBroken, "left no reason", 0},
        {"a failure that writes the length",
         {{0, 0, Answer::kLeave, 30}},
         End::kBroken,
         "a failure leaves the chunk as it was",
         0},
        {"a failure with data null, then the end",
         {Chunk(5), {0, hostkit::kUntouchedLength, Answer::kNull, 8}, kEnd},
         End::kFailed,
         "",
         1},
        {"a failure, then another chunk",
         {Chunk(5), Failure(30), Chunk(5)},
         End::kFailed,
         "after ReadText failed, the next call answered 1",
         1},
        {"no text: the same failure twice", {Failure(2), Failure(2)}, End::kFailed, "", 0},
        {"no text: another reason the second time",
         {Failure(2), Failure(3)},
         End::kFailed,
         "or fail again with the same reason",
         0},
        {"a text that never ends", std::vector<Answer>(20, Chunk(1)), End::kEndless, "did not end within 10",
         10},
        {"a double-byte character cut between two chunks",
         {Chunk("aaa\x88"),
          Chunk("\x9F"
                "aaa"),
          kEnd},
         End::kEnd,
         "1 double-byte character was split between two chunks",
         2,
         10,
         true},
        {"double-byte characters whole in each chunk, trail bytes of lead values among them",
         {Chunk("aa\x88\x9F"), Chunk("\x88\x9F\x88\x9F"), Chunk("a"), kEnd},
         End::kEnd,
         "",
         3,
         10,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh script and allocator for each case, so that liveBlocks counts only this case's
        // blocks.
        const AddinInterface addin = ScriptedAddin(c.answers);
        hostkit::CountingAllocator host;
        hostkit::ReadOptions options;
        options.lastError = [] { return lastError; };
        options.setLastError = [](uint32_t code) { lastError = code; };
        options.blocks = &host;
        // A null `lead` leaves the split-character check out.
        options.lead = c.doubleByte ? &hostkit::LeadBytesOf(932) : nullptr;
        options.maxCalls = c.maxCalls;
        // This lets the reading call again after a failure, as the "failure, then another chunk"
        // and "same failure twice" cases need. The second test leaves it off.
        options.callAfterFailure = true;
        const hostkit::ReadResult read =
            hostkit::ReadToEnd(addin, host.services(), nullptr, options, [&](const TextChunk& chunk) {
                // Each chunk handed over is released here. The check at the end then catches only
                // blocks the reading kept.
                host.ReleaseOwned(chunk.data);
                return true;
            });
        // A block the reading took but did not hand over is released here while it is still live,
        // so that it is not counted as a leak.
        if (read.untaken != nullptr && host.IsLive(read.untaken)) host.ReleaseOwned(read.untaken);

        EXPECT_EQ(static_cast<int>(read.end), static_cast<int>(c.end));
        EXPECT_EQ(read.chunks, c.chunks);
        if (*c.problem == '\0') {
            // gtest streams the message only when the check fails, so front() is read only when
            // problems is non-empty.
            EXPECT_TRUE(read.problems.empty()) << read.problems.front();
        } else if (read.problems.size() != 1) {
            ADD_FAILURE() << read.problems.size() << " problems, expected one: " << c.problem;
        } else {
            // A substring match, so only a phrase of the message is held fixed.
            EXPECT_NE(read.problems[0].find(c.problem), std::string::npos) << read.problems[0];
        }
        EXPECT_EQ(host.liveBlocks(), 0u) << "a block the reading did not hand back";
    }
}

// Default options: no setLastError, no allocator, and no call after a failure. Chunk(5) gives 5
// bytes, then Failure(30) ends the reading with reason 30 after 2 calls, and kEnd is never asked
// for.
TEST(Reading, AHostThatOnlyReadsStopsAtTheFirstFailureWithItsReason) {
    const AddinInterface addin = ScriptedAddin({Chunk(5), Failure(30), kEnd});
    hostkit::CountingAllocator host;
    hostkit::ReadOptions options;
    options.lastError = [] { return lastError; };
    const hostkit::ReadResult read =
        hostkit::ReadToEnd(addin, host.services(), nullptr, options,
                           [&](const TextChunk& chunk) { return host.ReleaseOwned(chunk.data); });
    EXPECT_EQ(static_cast<int>(read.end), static_cast<int>(hostkit::ReadEnd::kFailed));
    EXPECT_EQ(read.last.reason, 30u);
    EXPECT_EQ(read.calls, 2u) << "no call after the failure";
    EXPECT_EQ(read.bytes, 5u);
    EXPECT_TRUE(read.problems.empty());
}
