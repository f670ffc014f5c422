// The text chunk reader under the seam: failed and short reads of the text file, and the
// double-byte boundary cases with the lead bytes of real code pages.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "addin_reason.h"
#include "document_test.h"
#include "double_byte_cases.h"
#include "extract/contract.h"
#include "platform/win32.h"
#include "platform_seam.h"

using documents::Letters;
using platform_seam::Failure;
using platform_seam::Service;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// The reader's two ways of looking back at a chunk's end: the blockwise scan over the code page's
// ranges, and the walk with IsDBCSLeadByte, taken when the processor lacks SSE2
// (IsProcessorFeaturePresent answers FALSE) or the code page does not tell its ranges (GetCPInfo
// fails).
struct Way {
    const char* name;
    std::optional<Service> failing;  // failed on every call
};
const Way kWays[] = {{"blockwise", std::nullopt},
                     {"no SSE2: the walk", Service::IsProcessorFeaturePresent},
                     {"no code page ranges: the walk", Service::GetCPInfo}};

}  // namespace

class ReadTextSeamTest : public platform_seam::WithPlatformSeam<DocumentTest> {
protected:
    DocumentState* OpenText(const std::string& text) {
        source_ = std::make_unique<hostkit::ScriptedSource>(documents::Make(text));
        DocumentState* state = Open(*source_);
        EXPECT_NE(state, nullptr);
        EXPECT_EQ(tmp->FilesStartingWith(contract::kTextPrefix).size(), 2u) << "no text file open";
        return state;
    }

    std::unique_ptr<hostkit::ScriptedSource> source_;
};

TEST_F(ReadTextSeamTest, AFailedReadIsZeroThenOneEndThenTheTextGoesOn) {
    const std::string text = Letters(3 * kChunkRead);
    for (int nth : {1, 2, 3}) {
        SCOPED_TRACE("read " + std::to_string(nth) + " fails");
        DocumentState* state = OpenText(text);
        platform_seam::Fail({Service::ReadFile, nth, 1, Failure::kFail, hostkit::kErrorAccessDenied});
        std::vector<std::string> before;
        for (int i = 1; i < nth; ++i) {
            TextChunk chunk = {};
            ASSERT_EQ(addin().ReadText(instance, state, &chunk), 1);
            before.emplace_back(static_cast<const char*>(chunk.data), static_cast<size_t>(chunk.length));
            host.ReleaseOwned(chunk.data);
        }
        const int allocations = host.allocateCalls();
        TextChunk chunk = UntouchedChunk();
        EXPECT_EQ(addin().ReadText(instance, state, &chunk), 0);
        EXPECT_EQ(TestedLastError(), hostkit::kErrorAccessDenied) << "the read's own code";
        EXPECT_EQ(chunk.data, UntouchedData()) << "a failed read touched the chunk";
        EXPECT_EQ(chunk.length, kUntouchedLength) << "a failed read touched the chunk";
        EXPECT_EQ(host.allocateCalls(), allocations) << "memory taken for a failed read";

        EXPECT_EQ(addin().ReadText(instance, state, &chunk), 1);
        EXPECT_EQ(chunk.length, 0);
        EXPECT_EQ(chunk.data, UntouchedData());

        // The failed read took nothing from the file: the rest of the text follows whole.
        const std::vector<std::string> after = ReadChunks(state);
        EXPECT_EQ(Joined(before) + Joined(after), text);
        EXPECT_EQ(addin().CloseDocument(instance, state), 1);
        platform_seam::Reset();
    }
}

TEST_F(ReadTextSeamTest, AShortReadLosesNothing) {
    const std::string text = Letters(3 * kChunkRead);
    for (int nth : {1, 2, 3}) {
        SCOPED_TRACE("read " + std::to_string(nth) + " falls one byte short");
        DocumentState* state = OpenText(text);
        platform_seam::Fail({Service::ReadFile, nth, 1, Failure::kShort});
        const std::vector<std::string> chunks = ReadChunks(state);
        EXPECT_EQ(Joined(chunks), text);
        EXPECT_EQ(addin().CloseDocument(instance, state), 1);
        platform_seam::Reset();
    }
}

TEST_F(ReadTextSeamTest, ASingleBytePageIsAskedOncePerFullChunkAndNeverExtends) {
    platform_seam::SetLeadBytes(dbcs::LeadBytes{});
    const std::string text(2 * kChunkRead + 5, '\x82');  // a lead value in every double-byte page
    DocumentState* state = OpenText(text);
    platform_seam::Reset();  // counts from here; the table stays empty
    platform_seam::SetLeadBytes(dbcs::LeadBytes{});
    const std::vector<std::string> chunks = ReadChunks(state);
    EXPECT_THAT(LengthsOf(chunks), ElementsAre(kChunkRead, kChunkRead, 5));
    EXPECT_EQ(Joined(chunks), text);
    EXPECT_EQ(platform_seam::Calls(Service::GetCPInfo), 2)
        << "one question per full chunk, none for the last";
    EXPECT_EQ(platform_seam::Calls(Service::IsDBCSLeadByte), 0);
    EXPECT_EQ(platform_seam::Calls(Service::ReadFile), 4) << "one read per call, the end's included";
    EXPECT_EQ(addin().CloseDocument(instance, state), 1);
}

class ReadTextCodePageSeamTest : public ReadTextSeamTest, public ::testing::WithParamInterface<unsigned> {
protected:
    const dbcs::CodePage& Page() const {
        return GetParam() == 932 ? dbcs::CodePage932() : dbcs::CodePage936();
    }
};

TEST_P(ReadTextCodePageSeamTest, ChunksEndOnWholeCharactersAtEveryBoundary) {
    const dbcs::LeadBytes lead = hostkit::LeadBytesOf(GetParam());
    platform_seam::SetLeadBytes(lead);
    for (const dbcs::BoundaryCase& c : dbcs::BoundaryCases(Page())) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> chunks = TextOf(c.text);
        EXPECT_THAT(LengthsOf(chunks), ElementsAreArray(c.chunks));
        EXPECT_TRUE(Joined(chunks) == c.text) << "the chunks put together differ from the text";
        if (!c.valid) continue;
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(dbcs::CutCharacterAt(chunks[i], lead), -1) << "chunk " << i << " cuts a character";
        }
    }
}

TEST_P(ReadTextCodePageSeamTest, GeneratedTextComesThroughInWholeCharacters) {
    const dbcs::LeadBytes lead = hostkit::LeadBytesOf(GetParam());
    platform_seam::SetLeadBytes(lead);
    const std::vector<dbcs::Pair> doubles = dbcs::DoubleByteCandidates(lead, GetParam());
    std::vector<unsigned char> singles;
    if (Page().single >= 0) {
        for (unsigned b = 0xA1; b <= 0xDF; ++b) singles.push_back(static_cast<unsigned char>(b));
    }
    for (uint32_t seed : {11u, 12u, 13u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::string text = dbcs::Generate(seed, 200000 + seed * 977, lead, doubles, singles);
        ASSERT_EQ(dbcs::CutCharacterAt(text, lead), -1);
        const std::vector<std::string> chunks = TextOf(text);
        EXPECT_TRUE(Joined(chunks) == text) << "the chunks put together differ from the text";
        for (size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(dbcs::CutCharacterAt(chunks[i], lead), -1) << "chunk " << i << " cuts a character";
        }
    }
}

// Without SSE2 (IsProcessorFeaturePresent answers FALSE) or without the code page's ranges
// (GetCPInfo fails) the reader walks with IsDBCSLeadByte, and cuts every text where the blockwise
// scan does.
TEST_P(ReadTextCodePageSeamTest, TheWalkAndTheBlockwiseScanCutAlike) {
    const dbcs::LeadBytes lead = hostkit::LeadBytesOf(GetParam());
    const std::vector<dbcs::BoundaryCase> cases = dbcs::BoundaryCases(Page());
    for (const Way& way : kWays) {
        for (const dbcs::BoundaryCase& c : cases) {
            SCOPED_TRACE(std::string(way.name) + ": " + c.name);
            platform_seam::Reset();
            platform_seam::SetLeadBytes(lead);
            if (way.failing) platform_seam::Fail({way.failing, 1, platform_seam::kEveryCall});
            const std::vector<std::string> chunks = TextOf(c.text);
            EXPECT_THAT(LengthsOf(chunks), ElementsAreArray(c.chunks));
            EXPECT_EQ(platform_seam::Calls(Service::ReadFile), static_cast<int>(chunks.size()) + 1)
                << "one read per call";
            // A text shorter than a full chunk needs no look-back at all.
            const bool lookedBack = c.text.size() >= ADDIN_MAX_CHUNK;
            EXPECT_EQ(platform_seam::Calls(Service::IsDBCSLeadByte) > 0, way.failing && lookedBack)
                << "the walk is for a processor without SSE2 or a page without ranges alone";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CodePages, ReadTextCodePageSeamTest, ::testing::Values(932u, 936u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return "CP" + std::to_string(info.param);
                         });

// The look-back at each read's end, by the blockwise scan and by the walk it stands in for, over
// the lead-byte sets of the real double-byte code pages and of made-up ones: every run of lead
// values that ends a read, up to a few hundred bytes and the whole read, is cut where a careful
// reader cuts it. A page of more ranges than GetCPInfo can report (six) is walked whatever the
// processor.
TEST_F(ReadTextSeamTest, EveryRunOfLeadValuesIsCutAsACarefulReaderCutsIt) {
    using Ranges = std::vector<std::pair<int, int>>;
    auto table = [](const Ranges& ranges) {
        dbcs::LeadBytes lead{};
        for (const auto& [first, last] : ranges) {
            for (int b = first; b <= last; ++b) lead[b] = true;
        }
        return lead;
    };
    // The runs of lead values in a table, as GetCPInfo would report them.
    auto rangesIn = [](const dbcs::LeadBytes& lead) {
        int ranges = 0;
        for (int b = 0; b < 256; ++b) ranges += lead[b] && (b == 0 || !lead[b - 1]) ? 1 : 0;
        return ranges;
    };
    const Ranges six = {{0x02, 0x05}, {0x10, 0x10}, {0x40, 0x7E}, {0x80, 0x80}, {0xA0, 0xC0}, {0xF0, 0xFF}};
    Ranges seven = six;
    seven.insert(seven.end() - 1, {0xE0, 0xE8});
    struct Set {
        const char* name;
        dbcs::LeadBytes lead;
        int ranges;  // its runs of lead values, each a range GetCPInfo reports
    };
    const Set sets[] = {
        {"none", {}, 0},
        {"CP932", hostkit::LeadBytesOf(932), 2},
        {"CP936", hostkit::LeadBytesOf(936), 1},
        {"single values", table({{0x01, 0x01}, {0x7F, 0x80}, {0xFF, 0xFF}}), 3},
        {"every byte but zero", table({{0x01, 0xFF}}), 1},
        {"six ranges", table(six), 6},
        {"seven ranges, more than a code page reports", table(seven), 7},
    };
    const std::vector<size_t> runs = dbcs::LeadRunLengths();
    for (const Set& set : sets) {
        ASSERT_EQ(rangesIn(set.lead), set.ranges) << set.name;
        const bool reported = set.ranges <= MAX_LEADBYTES / 2;
        const std::string text = dbcs::LeadRuns(set.lead, runs, 1);
        const std::vector<int32_t> expected = hostkit::ChunkLengths(text, set.lead);
        for (const Way& way : kWays) {
            SCOPED_TRACE(std::string(set.name) + ", " + way.name);
            platform_seam::Reset();
            platform_seam::SetLeadBytes(set.lead);
            if (way.failing) platform_seam::Fail({way.failing, 1, platform_seam::kEveryCall});
            const std::vector<std::string> chunks = TextOf(text);
            EXPECT_EQ(LengthsOf(chunks), expected);
            EXPECT_TRUE(Joined(chunks) == text) << "the chunks put together differ from the text";
            EXPECT_EQ(platform_seam::Calls(Service::IsDBCSLeadByte) > 0, way.failing.has_value() || !reported)
                << "the walk is for a processor without SSE2 or a page without ranges alone";
        }
    }
}

// GetCPInfo's pairs are read up to the first pair of zeros, and a pair whose last byte is below
// its first holds no byte: here the reader cuts as for code page 932's own two ranges.
TEST_F(ReadTextSeamTest, TheCodePagesRangesEndAtAPairOfZerosAndAReversedPairHoldsNothing) {
    const dbcs::LeadBytes& lead = hostkit::LeadBytesOf(932);
    const std::string filler(kChunkRead - 1, 'a');
    for (const char* last : {"\x80", "\x85", "\x90", "\xA0", "\xE0"}) {
        SCOPED_TRACE("last byte of the read " + std::to_string(static_cast<unsigned char>(*last)));
        platform_seam::Reset();
        platform_seam::SetLeadBytes(lead);
        platform_seam::ReportLeadBytePairs({0x81, 0x9F, 0x90, 0x80, 0xE0, 0xFC, 0x00, 0x00, 0xA0, 0xA0});
        const std::string text = filler + last + "tail";
        EXPECT_EQ(LengthsOf(TextOf(text)), hostkit::ChunkLengths(text, lead));
        EXPECT_EQ(platform_seam::Calls(Service::IsDBCSLeadByte), 0) << "the ranges were not taken";
    }
}
