// Double-byte texts for the chunk reader's suites, module and seam alike: the cases where a read
// ends at or inside a run of lead values, generated valid text, and the lengths of the runs of lead
// values the look-back is held to, for the code pages that a double-byte host runs under.
#ifndef QELALTF_TEST_DOUBLE_BYTE_CASES_H
#define QELALTF_TEST_DOUBLE_BYTE_CASES_H

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "text.h"

namespace dbcs {

using hostkit::CutCharacterAt;
using hostkit::kChunkRead;
using hostkit::LeadBytes;
using hostkit::LeadRuns;
using Pair = std::pair<unsigned char, unsigned char>;

// What the cases need of a double-byte code page.
struct CodePage {
    unsigned number;
    Pair plain;      // a double-byte character whose trail byte is no lead value
    Pair leadTrail;  // one whose trail byte has a lead value too
    int single;      // a single byte above 0x7F that is no lead value (half-width katakana), or -1
};

inline const CodePage& CodePage932() {
    static const CodePage page = {932, {0x82, 0xA0}, {0x82, 0x9F}, 0xB1};  // あ, ぁ, ｱ
    return page;
}

inline const CodePage& CodePage936() {
    static const CodePage page = {936, {0x81, 0x40}, {0xB0, 0xA1}, -1};  // 丂, 啊
    return page;
}

inline std::string Bytes(Pair pair) {
    return {static_cast<char>(pair.first), static_cast<char>(pair.second)};
}

inline std::string Repeat(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

struct BoundaryCase {
    std::string name;
    std::string text;
    std::vector<int32_t> chunks;  // the lengths the text comes in
    bool valid;                   // whole characters of the code page only
};

// Texts whose first read (or a later one) ends at or inside a run of lead-valued bytes.
inline std::vector<BoundaryCase> BoundaryCases(const CodePage& page) {
    const std::string plain = Bytes(page.plain);
    const std::string leadTrail = Bytes(page.leadTrail);
    const std::string lead(1, static_cast<char>(page.plain.first));
    auto filler = [](size_t n) { return std::string(n, 'a'); };
    std::vector<BoundaryCase> cases = {
        {"lead byte truly last in the read",
         filler(kChunkRead - 1) + plain + "tail",
         {kChunkRead + 1, 4},
         true},
        {"trail byte with a lead value last in the read",
         filler(kChunkRead - 2) + leadTrail + "tail",
         {kChunkRead, 4},
         true},
        {"text of one read ending in a lead byte", filler(kChunkRead - 1) + lead, {kChunkRead}, false},
        {"lead byte last in the second read, after an extended chunk",
         filler(kChunkRead - 1) + plain + filler(kChunkRead - 1) + plain + "tail",
         {kChunkRead + 1, kChunkRead + 1, 4},
         true},
        {"lead byte last in the second read, after a plain chunk",
         filler(kChunkRead) + filler(kChunkRead - 1) + plain + "tail",
         {kChunkRead, kChunkRead + 1, 4},
         true},
        {"the whole read one run of lead values, odd",
         Repeat(leadTrail, kChunkRead / 2 + 1) + "tail",
         {kChunkRead + 1, 4},
         true},
        {"the whole read but one byte a run of lead values, even",
         filler(1) + Repeat(leadTrail, kChunkRead / 2 + 1) + "tail",
         {kChunkRead, 2 + 4},
         true},
    };
    // A run of k lead-valued bytes ends the read: pairs of a lead byte and a lead-valued trail,
    // cut after k bytes. Odd k leaves a lead byte last; even k a whole character.
    for (size_t k : {1, 2, 3, 4, 9, 10, 101, 200}) {
        const size_t pairs = k / 2 + 1;
        const std::string text = filler(kChunkRead - k) + Repeat(leadTrail, pairs) + "tail";
        const int32_t first = (k % 2 == 1) ? kChunkRead + 1 : kChunkRead;
        cases.push_back({"run of " + std::to_string(k) + " lead values at the end of the read",
                         text,
                         {first, static_cast<int32_t>(text.size()) - first},
                         true});
    }
    if (page.single >= 0) {
        const std::string single(1, static_cast<char>(page.single));
        cases.push_back({"half-width katakana before a lead byte last in the read",
                         filler(kChunkRead - 2) + single + plain + "tail",
                         {kChunkRead + 1, 4},
                         true});
        cases.push_back({"half-width katakana last in the read",
                         filler(kChunkRead - 1) + single + plain,
                         {kChunkRead, 2},
                         true});
    }
    return cases;
}

// The lead bytes of the page, and the double-byte characters the generator may use, by the
// code page's byte ranges.
inline std::vector<Pair> DoubleByteCandidates(const LeadBytes& lead, unsigned codePage) {
    const unsigned lastTrail = codePage == 932 ? 0xFC : 0xFE;
    std::vector<Pair> pairs;
    for (unsigned l = 0x81; l <= 0xFE; ++l) {
        if (!lead[l]) continue;
        for (unsigned t = 0x40; t <= lastTrail; ++t) {
            if (t != 0x7F) pairs.emplace_back(static_cast<unsigned char>(l), static_cast<unsigned char>(t));
        }
    }
    return pairs;
}

// Valid text of about `size` bytes: ASCII, the page's single bytes above 0x7F, and double-byte
// characters, half of them with a lead-valued trail, so that long runs of lead values are common.
inline std::string Generate(uint32_t seed, size_t size, const LeadBytes& lead,
                            const std::vector<Pair>& doubles, const std::vector<unsigned char>& singles) {
    std::vector<Pair> leadTrail, plainTrail;
    for (const Pair& p : doubles) (lead[p.second] ? leadTrail : plainTrail).push_back(p);
    std::mt19937 random(seed);
    auto pick = [&random](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random); };
    std::string text;
    text.reserve(size + 1);
    while (text.size() < size) {
        const size_t kind = pick(20);
        if (kind < 5) {
            text.push_back(static_cast<char>(0x20 + pick(0x5F)));
        } else if (kind < 8 && !singles.empty()) {
            text.push_back(static_cast<char>(singles[pick(singles.size())]));
        } else {
            const std::vector<Pair>& from = (kind % 2 == 0 || plainTrail.empty()) ? leadTrail : plainTrail;
            const Pair& p = from[pick(from.size())];
            text.push_back(static_cast<char>(p.first));
            text.push_back(static_cast<char>(p.second));
        }
    }
    return text;
}

// The lengths of the runs of lead values the look-back is held to at a read's end: every length
// up to a few hundred bytes, where its blocks of 16 and 64 bytes begin and end, and those of a
// whole read.
inline std::vector<size_t> LeadRunLengths() {
    std::vector<size_t> runs;
    for (size_t run = 0; run <= 300; ++run) runs.push_back(run);
    for (int32_t run : {kChunkRead - 2, kChunkRead - 1, kChunkRead}) runs.push_back(static_cast<size_t>(run));
    return runs;
}

}  // namespace dbcs

#endif
