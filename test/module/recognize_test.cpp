// Recognition: the source's first 100 bytes, judged by the conversion library.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "addin_test.h"
#include "documents.h"
#include "extract/contract.h"

using ::testing::ElementsAre;

using RecognizeTest = AddinTest;

// kAsked is the capacity that every Recognize read requests from the source.
constexpr int32_t kAsked = contract::kRecognitionBytes;

// Each source gets exactly one read asking for kAsked bytes and one library call with the count
// that the source returned, even 0: an empty source passes 0, while a 100000-byte document passes
// kAsked.
TEST_F(RecognizeTest, ReadsOnceForExactlyOneHundredBytesWhateverTheSize) {
    struct Case {
        const char* name;
        std::string bytes;
        int32_t expectedCount;
        int32_t expectedAnswer;
    };
    const Case cases[] = {
        {"empty source", "", 0, 0},
        {"one byte", "Q", 1, 0},
        {"bare magic", QEL_MAGIC, 4, 1},
        {"document of 100 bytes", documents::OfSize(kAsked), kAsked, 1},
        {"document of 100000 bytes", documents::OfSize(100000), kAsked, 1},
        {"not a document", std::string(500, 'x'), kAsked, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resetting the journal for each case makes recognizeCalls count only that case's call.
        addin_module::ResetJournal();
        hostkit::ScriptedSource source(c.bytes);
        ForgetReason();
        EXPECT_EQ(addin().Recognize(nullptr, source.source(), nullptr), c.expectedAnswer);
        // A 0 that means no match carries ERROR_SUCCESS, which tells it apart from the 0 of a
        // refused call.
        if (c.expectedAnswer == 0) {
            EXPECT_EQ(Reason(), "ERROR_SUCCESS") << "the library's no is no failure";
        }
        EXPECT_THAT(source.capacities(), ElementsAre(kAsked));
        const QelStandInJournal journal = Journal();
        EXPECT_EQ(journal.recognizeCalls, 1) << "the library is asked once, 0 bytes included";
        EXPECT_EQ(journal.lastRecognizeCount, c.expectedCount) << "the count passed on";
    }
}

// Every nonzero answer from the library, including -1, INT32_MIN and INT32_MAX, becomes 1; only 0
// gives 0.
TEST_F(RecognizeTest, FoldsAnyNonzeroAnswerToOne) {
    struct Case {
        const char* options;
        int32_t expected;
    };
    const Case cases[] = {
        {"", 1},           {";answer=1", 1},           {";answer=2", 1},
        {";answer=-1", 1}, {";answer=-2147483648", 1}, {";answer=2147483647", 1},
        {";answer=0", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        hostkit::ScriptedSource source(documents::Make("text", c.options));
        ForgetReason();
        EXPECT_EQ(addin().Recognize(nullptr, source.source(), nullptr), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(Reason(), "ERROR_SUCCESS");
        }
    }
}

TEST_F(RecognizeTest, IgnoresItsFirstAndThirdArguments) {
    hostkit::ScriptedSource source(documents::Make("text"));
    int unused = 0;
    EXPECT_EQ(addin().Recognize(&unused, source.source(), &unused), 1);
}

// A null source is refused before any read, so the library is never asked.
TEST_F(RecognizeTest, NullSourceAnswersZeroWithoutReadingOrAsking) {
    EXPECT_EQ(addin().Recognize(instance, nullptr, nullptr), 0);
    EXPECT_EQ(Reason(), "ERROR_INVALID_PARAMETER") << "could not ask: no source";
    EXPECT_EQ(Journal().recognizeCalls, 0);
}

// A returned count below 0 or above kAsked, such as kAsked + 1, is refused after that single read
// with ADDIN_ERROR_SOURCE_BROKE_CONTRACT, and the library never sees it.
TEST_F(RecognizeTest, ACountOutsideTheBufferNeverReachesTheLibrary) {
    for (int32_t count : {-1, -100, INT32_MIN, kAsked + 1, 1024, INT32_MAX}) {
        SCOPED_TRACE(count);
        addin_module::ResetJournal();
        hostkit::ScriptedSource source(documents::OfSize(2000), {count});
        EXPECT_EQ(addin().Recognize(nullptr, source.source(), nullptr), 0);
        EXPECT_EQ(Reason(), "ADDIN_ERROR_SOURCE_BROKE_CONTRACT") << "could not ask: a broken source";
        EXPECT_EQ(source.readCalls(), 1);
        EXPECT_EQ(Journal().recognizeCalls, 0);
    }
}

// A source that gives 2 bytes first is not read again: the library judges only those 2 bytes and
// the answer is 0.
TEST_F(RecognizeTest, AShortFirstReadIsAllTheLibrarySees) {
    // The add-in reads once: a source that gives the magic in two pieces is not recognized.
    hostkit::ScriptedSource source(documents::Make("text"), {2});
    EXPECT_EQ(addin().Recognize(nullptr, source.source(), nullptr), 0);
    EXPECT_EQ(Journal().lastRecognizeCount, 2);
}
