// The look-back at a chunk's end: whether the last byte of a read begins a double-byte character.
//
// Every chunk starts on a character boundary, and a byte that is no lead value always ends a
// character (a single byte or a trail byte), so the last byte begins a character exactly when the
// run of lead values that ends the read is odd in length. Two ways find that run: a walk that puts
// each byte value to the code page once at most, and a blockwise scan over the code page's
// lead-byte ranges that looks at 16 bytes at a time (SSE2). ReadText takes the blockwise scan
// where the processor has SSE2 and the code page tells its ranges, else the walk; the tests and
// the fuzz target hold the one to the other.
#ifndef QELALTF_EXTRACT_LOOK_BACK_H
#define QELALTF_EXTRACT_LOOK_BACK_H

#include "platform/win32.h"

namespace look_back {

// The lead-byte ranges of a code page, each from first to last inclusive.
struct LeadByteRanges {
    static constexpr int kMax = MAX_LEADBYTES / 2;
    int count;
    BYTE first[kMax];
    BYTE last[kMax];
};

// The ranges GetCPInfo reported: pairs up to the first pair of zeros or the end of the array. A
// pair whose last byte is below its first holds no byte and is left out.
LeadByteRanges RangesOf(const CPINFO& info);

// The walk: asks `isLeadByte(byte)` about each byte value once at most, from the last byte back
// to the first that is no lead value. `count` is at least 1.
template <typename IsLeadByte>
bool EndsInLeadByteByWalk(const unsigned char* bytes, DWORD count, IsLeadByte isLeadByte) {
    if (!isLeadByte(bytes[count - 1])) return false;
    enum : unsigned char { kUnasked, kLead, kNotLead };
    unsigned char asked[256] = {};
    asked[bytes[count - 1]] = kLead;
    DWORD run = 1;
    while (run < count) {
        const unsigned char byte = bytes[count - 1 - run];
        if (asked[byte] == kUnasked) asked[byte] = isLeadByte(byte) ? kLead : kNotLead;
        if (asked[byte] != kLead) break;
        ++run;
    }
    return run % 2 == 1;
}

// The blockwise scan over `ranges`, 16 bytes at a time. Uses SSE2 instructions on x86: call it
// only where the processor has them. `count` is at least 1.
bool EndsInLeadByteInBlocks(const unsigned char* bytes, DWORD count, const LeadByteRanges& ranges);

// The reader's look-back: the blockwise scan over the ANSI code page's ranges (GetCPInfo, asked
// on every call) when the processor has SSE2 (IsProcessorFeaturePresent), else the walk with
// IsDBCSLeadByte. `count` is at least 1.
bool EndsInLeadByte(const unsigned char* bytes, DWORD count);

}  // namespace look_back

#endif
