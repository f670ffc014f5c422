// A document's text read to its end as a host reads it, and the rules every answer of ReadText
// keeps, stated once. qelhost's extract and check, the suites' fixtures, the reliability road and
// the benchmarks all read through here, so that what breaks a rule is found, and told, the same
// way wherever a text is read.
//
// The rules: ReadText answers 1 or 0. A chunk (1, length 1 to ADDIN_MAX_CHUNK) has its bytes in a
// new block: with the host's counting allocator, the one block its call took, of exactly its
// length. The end (1, length 0) leaves the chunk's data as it was and keeps no block it took (one
// taken and given back in the same call passes). A failure (0) leaves the chunk as it was, or its
// data null where Allocate answered null, keeps no block it took, and leaves a reason; the call
// after it ends the text, or, where no chunk came, fails again with the same reason. In a
// double-byte code page no chunk ends inside a character while more text follows.
#ifndef QELALTF_HOSTKIT_READING_H
#define QELALTF_HOSTKIT_READING_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "addin_interface.h"
#include "counting_allocator.h"
#include "text.h"

namespace hostkit {

// "1 byte", "2 bytes": a count as the reports of a reading say it.
std::string Plural(int64_t count, const char* one, const char* many);

// What the host puts in its chunk before each call: values no ReadText writes, so that a call that
// leaves the chunk alone can be told from one that writes it.
constexpr int32_t kUntouchedLength = -7777;
inline void* UntouchedData() {
    return reinterpret_cast<void*>(uintptr_t{0x5EED0001});
}
inline TextChunk UntouchedChunk() {
    TextChunk chunk;
    chunk.data = UntouchedData();
    chunk.length = kUntouchedLength;
    return chunk;
}
// A last error no entry leaves, set before each call where the reader can set it, so that a
// failure that leaves no reason shows; and the reason of a call whose last error cannot be read.
constexpr uint32_t kNoReason = 0x5EED5EEDu;
constexpr uint32_t kUnknownReason = 0xFFFFFFFFu;

// One ReadText call as the host saw it.
struct ReadCall {
    enum Kind {
        kChunk,    // 1 and a chunk the host takes
        kEnd,      // 1 and length 0: the whole text came
        kFailure,  // 0: no chunk, and a reason
        kBroken,   // an answer no host can take: see the reading's problems
    };
    int32_t answer = 0;
    uint32_t reason = kUnknownReason;    // the last error right after an answer other than 1
    TextChunk chunk = UntouchedChunk();  // as the call left it
    Kind kind = kBroken;

    bool dataUntouched() const { return chunk.data == UntouchedData(); }
    bool lengthUntouched() const { return chunk.length == kUntouchedLength; }
};

// What a call answered and how it left the chunk, as every report of a reading says it:
// "answered 1 with length 12, data set", "answered 0 with length as it was, data null".
std::string Described(const ReadCall& call);

// How a reading ended.
enum class ReadEnd {
    kEnd,      // the end came: the whole text
    kFailed,   // a call failed; the text stops there for a host
    kBroken,   // a call broke a rule: the reading stopped there
    kStopped,  // the taker stopped it
    kEndless,  // the calls allowed were made and the text had not ended
};

struct ReadResult {
    ReadEnd end = ReadEnd::kEnd;
    ReadCall last;       // the call that ended the reading: the end, the failure, the broken call
    size_t chunks = 0;   // chunks taken
    uint64_t bytes = 0;  // and their bytes
    size_t calls = 0;    // ReadText calls made
    int64_t splits = 0;  // chunks that ended inside a double-byte character while more text followed
    std::vector<std::string> problems;  // every rule broken, one line each
    void* untaken = nullptr;            // the block of a call that answered 1 but was not taken
};

// What a host does around each call. Everything may be left as it is.
struct ReadOptions {
    // Right before each call, and right after it (once its reason is read), with what it gave.
    std::function<void()> beforeCall;
    std::function<void(const ReadCall&)> afterCall;
    // The calling thread's last error, read right after an answer other than 1 (kUnknownReason
    // where it cannot be told); with setLastError, set to kNoReason before each call.
    std::function<uint32_t()> lastError;
    std::function<void(uint32_t)> setLastError;
    // The instance's allocator, to hold each call's blocks to the rules.
    CountingAllocator* blocks = nullptr;
    // The code page's lead bytes, to count the chunks that end inside a character.
    const LeadBytes* lead = nullptr;
    // The calls after which a text that has not ended is taken for one that never does.
    size_t maxCalls = std::numeric_limits<size_t>::max();
    // Whether to call once more after a failure, to see that the next call ends the text or fails
    // the same way. A host need not; a check does.
    bool callAfterFailure = false;
};

// Calls ReadText as a host does until the text ends, a call fails or breaks a rule, or `take`
// answers false. Each chunk goes to `take`, whose it is from then on; a block that a call handed
// over but the reading did not take (a broken chunk, a chunk after a failure) is the caller's to
// give back (result.untaken).
ReadResult ReadToEnd(const AddinInterface& addin, HostServices* instance, DocumentState* state,
                     const ReadOptions& options, const std::function<bool(const TextChunk&)>& take);
// The same, as a host that only reads.
ReadResult ReadToEnd(const AddinInterface& addin, HostServices* instance, DocumentState* state,
                     const std::function<bool(const TextChunk&)>& take);

}  // namespace hostkit

#endif
