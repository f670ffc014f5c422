// Text as a code page reads it: whether a cut between two chunks falls inside a double-byte
// character, the cuts a careful reader makes, and texts that meet the reader at every kind of cut.
// Reading a document's text to its end is reading.h's.
#ifndef QELALTF_HOSTKIT_TEXT_H
#define QELALTF_HOSTKIT_TEXT_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "addin_interface.h"
#include "extract/contract.h"

namespace hostkit {

// The largest read of one chunk; a chunk grows past it by one completing byte.
using contract::kChunkRead;

// Which byte values begin a double-byte character in a code page.
using LeadBytes = std::array<bool, 256>;
// A double-byte code page's: 932 (Shift JIS) 0x81..0x9F and 0xE0..0xFC; 936 (GBK), 949 (Unified
// Hangul) and 950 (Big5) 0x81..0xFE. None for any other code page.
const LeadBytes& LeadBytesOf(unsigned codePage);

// Walks text as a code page reads it, one character after the other, across any number of pieces.
class CharacterWalk {
public:
    explicit CharacterWalk(const LeadBytes& lead) : lead_(lead) {}
    void Walk(const void* bytes, size_t count);
    void Walk(const std::string& bytes) { Walk(bytes.data(), bytes.size()); }
    // Whether the last byte walked began a double-byte character: a cut here would split it.
    bool inCharacter() const { return inCharacter_; }

private:
    const LeadBytes& lead_;
    bool inCharacter_ = false;
};

// Where a walk of whole characters from the start of `bytes` fails to end at its end: the offset
// of a lead byte cut off by the end, or -1 when the bytes are whole characters.
long CutCharacterAt(const std::string& bytes, const LeadBytes& lead);
// The lengths of the chunks a careful reader cuts `text` into: full reads of kChunkRead bytes,
// each completed by one byte when it would otherwise end inside a double-byte character and more
// text follows, then what is left.
std::vector<int32_t> ChunkLengths(const std::string& text, const LeadBytes& lead);

// Text whose reads end, one after the other, in runs of lead values of the lengths `runs` asks
// for, each length three times: the last run bytes of the read are lead values of `lead` and the
// byte before them is none. The rest of the read is drawn half, nine tenths and 99 in 100 from the
// lead values, so that the run often has long runs of lead values broken by a single other byte
// before it. A run as long as a read fills it. Each read begins where a careful reader begins it,
// after the completing byte of an extended chunk, so that the runs meet the reader at every
// length and both parities, with and without a carried byte in front. "tail" ends the text.
std::string LeadRuns(const LeadBytes& lead, const std::vector<size_t>& runs, uint32_t seed);

}  // namespace hostkit

#endif
