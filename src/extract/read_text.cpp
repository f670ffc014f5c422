// Handing the text to the host: each call reads the next piece of the text file into a fresh host
// block, never ending a chunk between the two bytes of a double-byte character.
//
// One ReadFile per call takes up to a full chunk: the chunk's 10239 bytes and the one after them.
// That byte completes the chunk when the chunk's last byte begins a double-byte character;
// otherwise it is kept in the document's state and begins the next chunk. The file is read once
// from start to end, and every chunk is cut where a read of 10239 bytes and a completing read of
// one would cut it.
//
// The look-back at a chunk's end tells whether the last byte of a read begins a double-byte
// character. Every chunk starts on a character boundary, and a byte that is no lead value always
// ends a character (a single byte or a trail byte), so the last byte begins a character exactly
// when the run of lead values that ends the read is odd in length. Two ways find that run: a walk
// that puts each byte value to the code page once at most, and a blockwise scan over the code
// page's lead-byte ranges that looks at 16 bytes at a time (SSE2). ReadText takes the blockwise
// scan where the processor has SSE2 and the code page tells its ranges, else the walk; the seam
// suite and the fuzz target hold the one to the other.
#include <string.h>

#include "addin/last_error.h"
#include "extract/contract.h"
#include "extract/document_state.h"
#include "extract/entries.h"
#include "platform/win32.h"

#if defined(__i386__) || defined(__x86_64__)
#include <emmintrin.h>
// Only the blockwise scan is compiled for SSE2; everything else runs on any x86 processor.
#define LOOK_BACK_SSE2 __attribute__((target("sse2")))
#endif

namespace look_back {
namespace {

// The lead-byte ranges of a code page, each from first to last inclusive.
struct LeadByteRanges {
    static constexpr int kMax = MAX_LEADBYTES / 2;
    int count;
    BYTE first[kMax];
    BYTE last[kMax];
};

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

bool InRanges(unsigned char byte, const LeadByteRanges& ranges) {
    for (int i = 0; i < ranges.count; ++i) {
        if (byte >= ranges.first[i] && byte <= ranges.last[i]) return true;
    }
    return false;
}

#if defined(LOOK_BACK_SSE2)
// The distance past the `N` ranges of each of the 16 bytes at `at`: zero exactly at the lead
// values. A byte below a range's first wraps round to a large difference, and the saturating
// subtraction of the range's span leaves zero only inside it.
template <int N>
[[gnu::always_inline]] LOOK_BACK_SSE2 inline __m128i DistancePastRanges(const unsigned char* at,
                                                                        const __m128i (&first)[N],
                                                                        const __m128i (&span)[N]) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    __m128i distance = _mm_set1_epi8(-1);
    for (int i = 0; i < N; ++i) {
        distance = _mm_min_epu8(distance, _mm_subs_epu8(_mm_sub_epi8(block, first[i]), span[i]));
    }
    return distance;
}

// One bit per byte of the block, set for a lead value.
[[gnu::always_inline]] LOOK_BACK_SSE2 inline unsigned LeadBits(__m128i distance) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(distance, _mm_setzero_si128())));
}
#endif

// The ranges GetCPInfo reported: pairs up to the first pair of zeros or the end of the array. A
// pair whose last byte is below its first holds no byte and is left out.
LeadByteRanges RangesOf(const CPINFO& info) {
    LeadByteRanges ranges = {};
    for (int pair = 0; pair < LeadByteRanges::kMax; ++pair) {
        const BYTE first = info.LeadByte[2 * pair];
        const BYTE last = info.LeadByte[2 * pair + 1];
        if (first == 0 && last == 0) break;
        if (last < first) continue;
        ranges.first[ranges.count] = first;
        ranges.last[ranges.count] = last;
        ++ranges.count;
    }
    return ranges;
}

#if defined(LOOK_BACK_SSE2)
// The scan for a code page of `N` ranges: a number known here, so that the ranges' bounds stay in
// registers and the test of a block is a few instructions in a row, whatever the compiler.
template <int N>
[[gnu::always_inline]] LOOK_BACK_SSE2 inline bool EndsInLeadByteOverRanges(const unsigned char* bytes,
                                                                           DWORD count,
                                                                           const LeadByteRanges& ranges) {
    __m128i first[N];
    __m128i span[N];
    for (int i = 0; i < N; ++i) {
        first[i] = _mm_set1_epi8(static_cast<char>(ranges.first[i]));
        span[i] = _mm_set1_epi8(static_cast<char>(ranges.last[i] - ranges.first[i]));
    }
    // The run of lead values covers [end, count). Whole 64 bytes of lead values are passed over
    // with one test; the block that holds the run's start is then found 16 bytes at a time.
    DWORD end = count;
    while (end >= 64) {
        const unsigned char* at = bytes + end - 64;
        const __m128i any = _mm_or_si128(
            _mm_or_si128(DistancePastRanges(at, first, span), DistancePastRanges(at + 16, first, span)),
            _mm_or_si128(DistancePastRanges(at + 32, first, span), DistancePastRanges(at + 48, first, span)));
        if (LeadBits(any) != 0xFFFF) break;
        end -= 64;
    }
    while (end >= 16) {
        const unsigned notLead = ~LeadBits(DistancePastRanges(bytes + end - 16, first, span)) & 0xFFFF;
        if (notLead != 0) {
            end = end - 16 + static_cast<DWORD>(31 - __builtin_clz(notLead)) + 1;
            return (count - end) % 2 == 1;
        }
        end -= 16;
    }
    while (end > 0 && InRanges(bytes[end - 1], ranges)) --end;
    return (count - end) % 2 == 1;
}

// The blockwise scan over `ranges`, 16 bytes at a time. Uses SSE2 instructions on x86: call it
// only where the processor has them. `count` is at least 1.
LOOK_BACK_SSE2 bool EndsInLeadByteInBlocks(const unsigned char* bytes, DWORD count,
                                           const LeadByteRanges& ranges) {
    if (!InRanges(bytes[count - 1], ranges)) return false;
    static_assert(LeadByteRanges::kMax == 6, "one case for each number of ranges");
    switch (ranges.count) {
        case 1: return EndsInLeadByteOverRanges<1>(bytes, count, ranges);
        case 2: return EndsInLeadByteOverRanges<2>(bytes, count, ranges);
        case 3: return EndsInLeadByteOverRanges<3>(bytes, count, ranges);
        case 4: return EndsInLeadByteOverRanges<4>(bytes, count, ranges);
        case 5: return EndsInLeadByteOverRanges<5>(bytes, count, ranges);
        default: return EndsInLeadByteOverRanges<6>(bytes, count, ranges);
    }
}
#else
// No vector instructions here: the same scan a byte at a time.
bool EndsInLeadByteInBlocks(const unsigned char* bytes, DWORD count, const LeadByteRanges& ranges) {
    DWORD end = count;
    while (end > 0 && InRanges(bytes[end - 1], ranges)) --end;
    return (count - end) % 2 == 1;
}
#endif

// The reader's look-back: the blockwise scan over the ANSI code page's ranges (GetCPInfo, asked
// on every call) when the processor has SSE2 (IsProcessorFeaturePresent), else the walk with
// IsDBCSLeadByte. `count` is at least 1.
bool EndsInLeadByte(const unsigned char* bytes, DWORD count) {
    CPINFO info;
    if (IsProcessorFeaturePresent(PF_XMMI64_INSTRUCTIONS_AVAILABLE) && GetCPInfo(CP_ACP, &info)) {
        return EndsInLeadByteInBlocks(bytes, count, RangesOf(info));
    }
    // A processor without SSE2, or a code page that does not tell its ranges.
    return EndsInLeadByteByWalk(bytes, count,
                                [](unsigned char byte) { return IsDBCSLeadByte(byte) != FALSE; });
}

}  // namespace
}  // namespace look_back

namespace {

constexpr DWORD kChunkRead = contract::kChunkRead;  // one place left for a completing trail byte
constexpr DWORD kChunkBytes = contract::kChunkBytes;
constexpr DWORD kReadAlignment = 16;

void EndOfText(DocumentState* state, TextChunk* chunk) {
    chunk->length = 0;
    state->readFailed = 0;
}

}  // namespace

int32_t ADDIN_CALL ReadText(HostServices* services, DocumentState* state, TextChunk* chunk) {
    if (services == nullptr || state == nullptr || chunk == nullptr || services->Allocate == nullptr)
        return FailWith(ERROR_INVALID_PARAMETER, 0);
    // A document without text says why at every call.
    if (state->textFile == INVALID_HANDLE_VALUE) return FailWith(state->failure, 0);
    // One failure is followed by one end of text.
    if (state->readFailed) {
        EndOfText(state, chunk);
        return 1;
    }

    // The file's bytes land at an aligned place, the carried byte just before them: a read into a
    // place one byte off alignment costs the system's copy a tenth of its speed.
    alignas(16) unsigned char place[kReadAlignment + kChunkBytes];
    const DWORD carried = state->carriedByte != kNoCarriedByte ? 1 : 0;
    unsigned char* const buffer = place + kReadAlignment - carried;
    if (carried) buffer[0] = static_cast<unsigned char>(state->carriedByte);
    DWORD count = 0;
    // A failed read takes nothing: the carried byte stays in the state. The next call answers the
    // end of the text; a host that reads on after that gets the byte first.
    if (!ReadFile(state->textFile, place + kReadAlignment, kChunkBytes - carried, &count, nullptr)) {
        state->readFailed = 1;
        return FailWith(GetLastError(), 0);
    }
    count += carried;
    if (count == 0) {
        EndOfText(state, chunk);
        return 1;
    }
    // Fewer than a full chunk's bytes are the rest of the text, whole, as a short read and a
    // completing read that finds the end of the file would leave them.
    state->carriedByte = kNoCarriedByte;
    if (count == kChunkBytes && !look_back::EndsInLeadByte(buffer, kChunkRead)) {
        count = kChunkRead;
        state->carriedByte = buffer[kChunkRead];
    }

    // A chunk the host cannot take is lost; the byte after it is not: it stays carried, and a host
    // that reads on past the end the next call answers gets it first.
    void* block = services->Allocate(services, count);
    chunk->data = block;
    if (block == nullptr) {
        state->readFailed = 1;
        return FailWith(ERROR_NOT_ENOUGH_MEMORY, 0);
    }
    memcpy(block, buffer, count);
    chunk->length = static_cast<int32_t>(count);
    state->readFailed = 0;
    return 1;
}
