// The reader's look-back held to the walk it replaces: for buffers of every length up to a few
// hundred bytes, and of a chunk's length, over the lead-byte ranges of the real double-byte code
// pages and of made-up ones, the blockwise scan answers as the walk does. Built natively and for
// 32-bit Windows (run under Wine), where the scan is the one function compiled for SSE2.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "addin_interface.h"
#include "extract/look_back.h"

namespace {

using look_back::LeadByteRanges;

struct RangeSet {
    std::string name;
    std::vector<std::pair<BYTE, BYTE>> ranges;
};

LeadByteRanges Ranges(const RangeSet& set) {
    CPINFO info = {};
    for (size_t i = 0; i < set.ranges.size(); ++i) {
        info.LeadByte[2 * i] = set.ranges[i].first;
        info.LeadByte[2 * i + 1] = set.ranges[i].second;
    }
    return look_back::RangesOf(info);
}

// Whether the ranges as read from CPINFO hold `byte`.
bool InSet(const RangeSet& set, unsigned char byte) {
    const LeadByteRanges ranges = Ranges(set);
    for (int i = 0; i < ranges.count; ++i) {
        if (byte >= ranges.first[i] && byte <= ranges.last[i]) return true;
    }
    return false;
}

std::vector<RangeSet> RangeSets() {
    return {
        {"none", {}},
        {"CP932", {{0x81, 0x9F}, {0xE0, 0xFC}}},
        {"CP936, CP949, CP950", {{0x81, 0xFE}}},
        {"single values", {{0x01, 0x01}, {0x7F, 0x80}, {0xFF, 0xFF}}},
        {"every byte", {{0x01, 0xFF}}},
        {"six ranges", {{0x02, 0x05}, {0x10, 0x10}, {0x40, 0x7F}, {0x80, 0x80}, {0xA0, 0xC0}, {0xF0, 0xFF}}},
        {"a reversed pair left out", {{0x90, 0x80}, {0x41, 0x5A}}},
    };
}

// Bytes drawn mostly from the set's lead values, so that runs of every length and parity end the
// buffers.
std::vector<unsigned char> Buffer(const RangeSet& set, uint32_t seed, size_t size, int leadPercent) {
    std::vector<unsigned char> lead, other;
    for (int b = 0; b < 256; ++b) {
        (InSet(set, static_cast<unsigned char>(b)) ? lead : other).push_back(static_cast<unsigned char>(b));
    }
    std::mt19937 random(seed);
    std::vector<unsigned char> bytes(size);
    for (unsigned char& byte : bytes) {
        const bool pickLead =
            !lead.empty() && (other.empty() || static_cast<int>(random() % 100) < leadPercent);
        const std::vector<unsigned char>& from = pickLead ? lead : other;
        byte = from[random() % from.size()];
    }
    return bytes;
}

void ExpectAlike(const RangeSet& set, const std::vector<unsigned char>& bytes, DWORD count) {
    const LeadByteRanges ranges = Ranges(set);
    bool lead[256];
    for (int b = 0; b < 256; ++b) lead[b] = InSet(set, static_cast<unsigned char>(b));
    const bool walk =
        look_back::EndsInLeadByteByWalk(bytes.data(), count, [&lead](unsigned char b) { return lead[b]; });
    const bool blocks = look_back::EndsInLeadByteInBlocks(bytes.data(), count, ranges);
    EXPECT_EQ(blocks, walk) << set.name << ", " << count << " bytes";
}

}  // namespace

TEST(LookBack, TheBlockwiseScanAnswersAsTheWalkForEveryLength) {
    for (const RangeSet& set : RangeSets()) {
        for (int leadPercent : {50, 90, 100}) {
            for (uint32_t seed = 1; seed <= 4; ++seed) {
                const std::vector<unsigned char> bytes = Buffer(set, seed, 300, leadPercent);
                for (DWORD count = 1; count <= bytes.size(); ++count) ExpectAlike(set, bytes, count);
            }
        }
    }
}

TEST(LookBack, AChunkOfLeadValuesOnlyIsScannedToItsStart) {
    for (const RangeSet& set : RangeSets()) {
        for (int leadPercent : {99, 100}) {
            const std::vector<unsigned char> bytes = Buffer(set, 7, ADDIN_MAX_CHUNK, leadPercent);
            for (DWORD count :
                 {DWORD{ADDIN_MAX_CHUNK} - 2, DWORD{ADDIN_MAX_CHUNK} - 1, DWORD{ADDIN_MAX_CHUNK}}) {
                ExpectAlike(set, bytes, count);
            }
        }
    }
}

TEST(LookBack, RangesAreReadUpToThePairOfZerosLeavingOutReversedPairs) {
    CPINFO info = {};
    const BYTE pairs[] = {0x81, 0x9F, 0x90, 0x80, 0xE0, 0xFC, 0x00, 0x00, 0xA0, 0xA0};
    std::copy(std::begin(pairs), std::end(pairs), info.LeadByte);
    const LeadByteRanges ranges = look_back::RangesOf(info);
    ASSERT_EQ(ranges.count, 2);
    EXPECT_EQ(ranges.first[0], 0x81);
    EXPECT_EQ(ranges.last[0], 0x9F);
    EXPECT_EQ(ranges.first[1], 0xE0);
    EXPECT_EQ(ranges.last[1], 0xFC);
}
