// Reading the text: single-byte text in chunks of 10239 bytes (a double-byte character completes a
// chunk to 10240: the code-page suites) in fresh host blocks, an empty chunk at the end, and one
// failure turned into one end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "document_test.h"

using documents::Letters;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using ReadTextTest = DocumentTest;

// Each case pairs a text size with the chunk lengths expected in order; a text ending exactly on a
// chunk boundary gets no short data chunk after it, while 2 * kChunkRead + 1 bytes gives
// kChunkRead, kChunkRead, 1.
TEST_F(ReadTextTest, HandsTheTextOverInChunksOfAtMost10239) {
    struct Case {
        size_t size;
        std::vector<int32_t> chunks;
    };
    const Case cases[] = {
        {0, {}},
        {1, {1}},
        {kChunkRead - 1, {kChunkRead - 1}},
        {kChunkRead, {kChunkRead}},
        {kChunkRead + 1, {kChunkRead, 1}},
        {2 * kChunkRead, {kChunkRead, kChunkRead}},
        {2 * kChunkRead + 1, {kChunkRead, kChunkRead, 1}},
        {5 * kChunkRead + 17, {kChunkRead, kChunkRead, kChunkRead, kChunkRead, kChunkRead, 17}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("text of " + std::to_string(c.size) + " bytes");
        const std::string text = Letters(c.size);
        // The allocations recorded so far, plus one for the document's state that TextOf opens
        // next, so the slice taken below holds only the chunk blocks.
        const size_t allocationsBefore = host.sizes().size() + 1;  // and the document's state
        const std::vector<std::string> chunks = TextOf(text);
        EXPECT_THAT(LengthsOf(chunks), ElementsAreArray(c.chunks));
        EXPECT_EQ(Joined(chunks), text) << "the text changed on its way";

        // One Allocate per non-empty chunk, of exactly its length; none for the end.
        const std::vector<uint32_t> sizes = host.sizes();
        // For 5 * kChunkRead + 17 bytes, the slice must hold five blocks of kChunkRead and one of
        // 17, the same list as the lengths, with no block for the empty end chunk.
        const std::vector<uint32_t> chunkSizes(sizes.begin() + static_cast<long>(allocationsBefore),
                                               sizes.end());
        EXPECT_THAT(chunkSizes, ElementsAreArray(std::vector<uint32_t>(c.chunks.begin(), c.chunks.end())));
    }
}

// Once the text is used up, ReadText still answers 1 with length 0 and leaves data as
// UntouchedChunk set it, on every further call.
TEST_F(ReadTextTest, TheEndOfTheTextLeavesDataAsItWasAndRepeats) {
    hostkit::ScriptedSource source(documents::Make("short"));
    DocumentState* state = Open(source);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(Joined(ReadChunks(state)), "short");
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "first read past the end" : "second read past the end");
        TextChunk chunk = UntouchedChunk();
        EXPECT_EQ(addin().ReadText(instance, state, &chunk), 1);
        EXPECT_EQ(chunk.length, 0);
        EXPECT_EQ(chunk.data, UntouchedData()) << "the end wrote chunk.data";
    }
    EXPECT_EQ(addin().CloseDocument(instance, state), 1);
}

// The first chunk of a 3 * kChunkRead + 5 byte text arrives normally and is handed back with
// ReleaseOwned before the failure is set up.
TEST_F(ReadTextTest, ANullFromAllocateLosesThatChunkAndEndsTheText) {
    const std::string text = Letters(3 * kChunkRead + 5);
    hostkit::ScriptedSource source(documents::Make(text));
    DocumentState* state = Open(source);
    ASSERT_NE(state, nullptr);

    TextChunk chunk = {};
    ASSERT_EQ(addin().ReadText(instance, state, &chunk), 1);
    ASSERT_EQ(chunk.length, kChunkRead);
    EXPECT_EQ(std::string(static_cast<const char*>(chunk.data), kChunkRead), text.substr(0, kChunkRead));
    host.ReleaseOwned(chunk.data);

    // With this Allocate refused, ReadText answers 0 with ERROR_NOT_ENOUGH_MEMORY, sets data to
    // null and leaves length untouched; the last size recorded shows that the refused request
    // asked for a full kChunkRead.
    host.FailAllocationAt(1);
    chunk = UntouchedChunk();
    EXPECT_EQ(addin().ReadText(instance, state, &chunk), 0);
    EXPECT_EQ(Reason(), "ERROR_NOT_ENOUGH_MEMORY");
    EXPECT_EQ(chunk.data, nullptr) << "chunk.data after a refused Allocate";
    EXPECT_EQ(chunk.length, kUntouchedLength) << "chunk.length after a refused Allocate";
    EXPECT_EQ(host.sizes().back(), static_cast<uint32_t>(kChunkRead));

    // The call right after the failure is an end: it answers 1 with length 0, leaves data
    // untouched and attempts no Allocate.
    chunk = UntouchedChunk();
    const int allocations = host.allocateCalls();
    EXPECT_EQ(addin().ReadText(instance, state, &chunk), 1) << "the failure is followed by an end";
    EXPECT_EQ(chunk.length, 0);
    EXPECT_EQ(chunk.data, UntouchedData());
    EXPECT_EQ(host.allocateCalls(), allocations);

    // Past the end the text goes on after the lost bytes.
    const std::vector<std::string> rest = ReadChunks(state);
    EXPECT_THAT(LengthsOf(rest), ElementsAre(kChunkRead, 5));
    EXPECT_EQ(Joined(rest), text.substr(2 * kChunkRead));
    EXPECT_EQ(addin().CloseDocument(instance, state), 1);
}

// When the only chunk's Allocate fails, the end that follows leaves nothing further to read.
TEST_F(ReadTextTest, ANullFromAllocateForTheLastChunkStillEnds) {
    hostkit::ScriptedSource source(documents::Make("only chunk"));
    DocumentState* state = Open(source);
    ASSERT_NE(state, nullptr);
    host.FailAllocationAt(1);
    TextChunk chunk = {};
    EXPECT_EQ(addin().ReadText(instance, state, &chunk), 0);
    EXPECT_THAT(ReadChunks(state), IsEmpty()) << "the lost chunk came back";
    EXPECT_EQ(addin().CloseDocument(instance, state), 1);
}

TEST_F(ReadTextTest, NullArgumentsAndAnEmptyStateLeaveTheChunkUntouched) {
    hostkit::ScriptedSource opened(documents::Make("text"));
    DocumentState* open = Open(opened);
    // The source built with ";status=-1" still yields a non-null state, the empty state of the
    // cases below, which ReadText refuses with ADDIN_ERROR_DOCUMENT_REFUSED on every call.
    hostkit::ScriptedSource failed(documents::Make("text", ";status=-1"));
    DocumentState* empty = Open(failed);
    ASSERT_NE(open, nullptr);
    ASSERT_NE(empty, nullptr);

    struct Case {
        const char* name;
        HostServices* services;
        DocumentState* state;
        bool withChunk;
        const char* reason;
    };
    const Case cases[] = {
        {"null services", nullptr, open, true, "ERROR_INVALID_PARAMETER"},
        {"null state", instance, nullptr, true, "ERROR_INVALID_PARAMETER"},
        {"null chunk", instance, open, false, "ERROR_INVALID_PARAMETER"},
        {"empty state", instance, empty, true, "ADDIN_ERROR_DOCUMENT_REFUSED"},
        {"empty state, twice", instance, empty, true, "ADDIN_ERROR_DOCUMENT_REFUSED"},
    };
    // Every case answers 0 with its reason and leaves both chunk fields as UntouchedChunk set
    // them, and none of the five cases calls Allocate.
    const int allocations = host.allocateCalls();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TextChunk chunk = UntouchedChunk();
        EXPECT_EQ(addin().ReadText(c.services, c.state, c.withChunk ? &chunk : nullptr), 0);
        EXPECT_EQ(Reason(), c.reason);
        EXPECT_EQ(chunk.data, UntouchedData());
        EXPECT_EQ(chunk.length, kUntouchedLength);
    }
    EXPECT_EQ(host.allocateCalls(), allocations);
    // Reading open afterwards still gives all of "text", so no refused call consumed text or
    // turned the next read into an end.
    EXPECT_EQ(Joined(ReadChunks(open)), "text") << "a refused call took text or set the failure latch";

    EXPECT_EQ(addin().CloseDocument(instance, open), 1);
    EXPECT_EQ(addin().CloseDocument(instance, empty), 1);
}

TEST_F(ReadTextTest, ReadsThroughAnyServicesRecordOfTheHost) {
    // The chunks come from the record given to ReadText, not from the instance.
    hostkit::CountingAllocator other;
    hostkit::ScriptedSource source(documents::Make("text for another allocator"));
    DocumentState* state = Open(source);
    ASSERT_NE(state, nullptr);
    TextChunk chunk = {};
    // The block comes from the Allocate of the services passed to this call: other counts it and
    // keeps it live until ReleaseOwned.
    ASSERT_EQ(addin().ReadText(other.services(), state, &chunk), 1);
    EXPECT_EQ(other.allocateCalls(), 1);
    EXPECT_EQ(other.liveBlocks(), 1u);
    other.ReleaseOwned(chunk.data);
    EXPECT_EQ(addin().CloseDocument(instance, state), 1);
}
