/*
 * Tracks, byte by byte, whether a position in code-page text falls between the two bytes of a
 * double-byte character. LeadBytesOf supplies the table that each CharacterWalk consults.
 * ChunkLengths and LeadRuns keep one walk across pieces, so its state carries from one read into
 * the next.
 */
#include "text.h"

#include <algorithm>
#include <initializer_list>
#include <random>
#include <utility>

namespace hostkit {

const LeadBytes& LeadBytesOf(unsigned codePage) {
    const auto ranges = [](std::initializer_list<std::pair<int, int>> spans) {
        LeadBytes table{};
        for (const auto& span : spans) {
            for (int b = span.first; b <= span.second; ++b) table[b] = true;
        }
        return table;
    };
    static const LeadBytes kNone{};
    static const LeadBytes k932 = ranges({{0x81, 0x9F}, {0xE0, 0xFC}});
    static const LeadBytes kWide = ranges({{0x81, 0xFE}});  // 936, 949 and 950
    switch (codePage) {
        case 932: return k932;
        case 936:
        case 949:
        case 950: return kWide;
        default: return kNone;
    }
}

void CharacterWalk::Walk(const void* bytes, size_t count) {
    const auto* byte = static_cast<const unsigned char*>(bytes);
    // A byte after a lead byte is its trail whatever its value, so the state clears; otherwise the
    // table decides. For example, two lead values in a row give true, then false: one character.
    for (size_t i = 0; i < count; ++i) inCharacter_ = inCharacter_ ? false : lead_[byte[i]];
}

long CutCharacterAt(const std::string& bytes, const LeadBytes& lead) {
    CharacterWalk walk(lead);
    walk.Walk(bytes);
    // A pending lead can only be the last byte, so for three bytes ending in an unpaired lead this
    // answers 2.
    return walk.inCharacter() ? static_cast<long>(bytes.size()) - 1 : -1;
}

std::vector<int32_t> ChunkLengths(const std::string& text, const LeadBytes& lead) {
    std::vector<int32_t> lengths;
    CharacterWalk walk(lead);
    size_t start = 0;
    while (start < text.size()) {
        size_t n = std::min(static_cast<size_t>(kChunkRead), text.size() - start);
        walk.Walk(text.data() + start, n);
        // Only a full read that ends on a pending lead, with a byte left, takes one more byte.
        // Walking that byte keeps the state right for the next chunk. A short last chunk is never
        // extended.
        if (n == static_cast<size_t>(kChunkRead) && start + n < text.size() && walk.inCharacter()) {
            walk.Walk(text.data() + start + n, 1);
            ++n;
        }
        lengths.push_back(static_cast<int32_t>(n));
        start += n;
    }
    return lengths;
}

std::string LeadRuns(const LeadBytes& lead, const std::vector<size_t>& runs, uint32_t seed) {
    std::vector<char> leadValues, others;
    for (int b = 0; b < 256; ++b) (lead[b] ? leadValues : others).push_back(static_cast<char>(b));
    if (leadValues.empty()) leadValues = others;
    if (others.empty()) others = leadValues;
    std::mt19937 random(seed);
    auto from = [&random](const std::vector<char>& values) { return values[random() % values.size()]; };
    const size_t read = static_cast<size_t>(kChunkRead);
    std::string text;
    CharacterWalk walk(lead);
    for (size_t run : runs) {
        run = std::min(run, read);
        for (unsigned leadPercent : {50u, 90u, 99u}) {
            std::string bytes;
            // Leaves room for one non-lead byte and then exactly run lead values; when run equals
            // a read, nothing else fits.
            while (bytes.size() + run + 1 < read)
                bytes.push_back(random() % 100 < leadPercent ? from(leadValues) : from(others));
            if (run < read) bytes.push_back(from(others));
            while (bytes.size() < read) bytes.push_back(from(leadValues));
            walk.Walk(bytes);
            text += bytes;
            // Adds the completing byte that ChunkLengths would add, so the next read starts where
            // the reader starts.
            if (walk.inCharacter()) {
                text.push_back(from(others));
                walk.Walk(text.data() + text.size() - 1, 1);
            }
        }
    }
    return text + "tail";
}

}  // namespace hostkit
