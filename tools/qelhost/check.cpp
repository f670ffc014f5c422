/*
 * Runs one document through an add-in's whole lifecycle (create an instance, recognize, open, read
 * the text to its end, close, destroy), timing each call with Timed and checking each answer
 * against the contract. A CountingAllocator supplies the services record, so every block the
 * add-in takes or releases is tallied, and the temporary folder is listed for files the add-in
 * leaves. Each step depends on the one before it: no OpenDocument without an instance, no ReadText
 * without a document. The allocation tallies are read only after DestroyInstance. Broken rules go
 * into one list and report lines into another, both printed at the end; the result is 0 with no
 * problems, 1 with any, and 2 when the check itself cannot run.
 */
#include "check.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "addin_interface.h"
#include "host_platform.h"
#include "host_services.h"

namespace qelhost {
namespace {

// The most bytes Recognize may ask for in any single Read; checked against the source's
// largestCapacity after recognition.
constexpr int32_t kRecognitionBytes = 100;
// A text this much larger than its document means an add-in that never reports the end.
constexpr int64_t kRunawayFactor = 64;
// Added to the factor's share: for a 1,000-byte document, reading stops once the text passes
// 64,000 + 67,108,864 bytes.
constexpr int64_t kRunawayBytes = 64 << 20;

// Plural(1, "byte", "bytes") gives "1 byte", and Plural(0, "byte", "bytes") gives "0 bytes"; every
// count other than 1 takes the plural.
std::string Plural(int64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Names joined with ", " and no separator before the first: {"a", "b"} gives "a, b", and an empty
// list gives "".
std::string Joined(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

// Tallies the lengths of the text chunks. After Add(5), Add(3), Add(9): count 3, bytes 17,
// smallest 3, largest 9.
struct ChunkFigures {
    int64_t count = 0;
    int64_t bytes = 0;
    int32_t smallest = 0;
    int32_t largest = 0;
    void Add(int32_t length) {
        // smallest starts at 0, so the first chunk must set it; otherwise no positive length would
        // ever replace it.
        if (count == 0 || length < smallest) smallest = length;
        if (length > largest) largest = length;
        ++count;
        bytes += length;
    }
};

// Milliseconds per phase; read is the sum over every ReadText call of the loop.
struct Timings {
    double create = 0, recognize = 0, open = 0, read = 0, close = 0, destroy = 0;
    double Total() const { return create + recognize + open + read + close + destroy; }
};

// Times one call of the add-in.
template <typename Call>
auto Timed(double* elapsed, Call call) {
    // The elapsed time is added rather than assigned, which is what lets the read loop accumulate
    // across calls.
    const double start = NowMilliseconds();
    auto result = call();
    *elapsed += NowMilliseconds() - start;
    return result;
}

}  // namespace

int RunCheck(const std::string& documentPath, const std::string& addinPath) {
    std::string error;
    // The probe is opened only to learn the document's size and is closed at the end of its scope,
    // so no handle is held during the run.
    int64_t documentSize = 0;
    {
        FileSource probe;
        if (!probe.Open(documentPath, &error)) {
            std::fprintf(stderr, "qelhost: %s\n", error.c_str());
            return 2;
        }
        documentSize = probe.file.size();
    }
    hostkit::AddinModule module;
    if (!LoadAddin(&module, addinPath, &error)) {
        std::fprintf(stderr, "qelhost: %s\n", error.c_str());
        return 2;
    }
    const AddinInterface& table = module.table();
    // The folder is made for this run; the add-in's leftover files are found by listing it after
    // recognition and after destruction.
    hostkit::TempFolder folder;
    if (!folder.Create("qelhost-check", &error)) {
        std::fprintf(stderr, "qelhost: %s\n", error.c_str());
        return 2;
    }

    std::vector<std::string> problems;
    auto problem = [&problems](const std::string& text) { problems.push_back(text); };
    std::vector<std::string> report;
    // "%-13s" left-aligns the label in 13 columns; "add-in:" becomes its 7 characters and 6
    // spaces. padded holds 15 characters and the terminator.
    auto line = [&report](const char* label, const std::string& text) {
        char padded[16];
        std::snprintf(padded, sizeof padded, "%-13s", label);
        report.push_back(std::string(padded) + text);
    };
    line("add-in:", addinPath);
    line("document:", documentPath + " (" + Plural(documentSize, "byte", "bytes") + ")");
    line("temp folder:", folder.path() + " (made for this run, removed after it)");

    Timings time;
    hostkit::CountingAllocator accounting;
    HostServices* const services = accounting.services();
    // A copy of the record taken before the add-in sees it, so the instance comparison below is
    // made against the host's own five words.
    const HostServices record = *services;

    // The instance: a copy of the services record in one block of host memory.
    HostServices* instance = Timed(&time.create, [&] { return table.CreateInstance(services, nullptr); });
    // With a null instance, OpenDocument, CloseDocument and DestroyInstance are all skipped by the
    // instance != nullptr tests below.
    if (instance == nullptr) {
        problem("CreateInstance returned null although the host's Allocate works");
    } else {
        if (!accounting.IsLive(instance)) {
            problem("the instance is not a block from the host's Allocate");
        } else if (accounting.SizeOf(instance) < sizeof(HostServices) ||
                   std::memcmp(instance, &record, sizeof(HostServices)) != 0) {
            problem("the instance is not a copy of the five words of the host's services record");
        }
    }
    if (table.Noop(nullptr) != 1) problem("Noop did not answer 1");

    // Recognition, from a source of its own as a host may give it.
    FileSource recognizeSource;
    // A source of its own, so the read counts reported for Recognize are not mixed with those of
    // OpenDocument.
    if (!recognizeSource.Open(documentPath, &error)) {
        std::fprintf(stderr, "qelhost: %s\n", error.c_str());
        return 2;
    }
    const int32_t answer =
        Timed(&time.recognize, [&] { return table.Recognize(instance, &recognizeSource.record, nullptr); });
    // A failed source means the host's own file read failed, not the add-in; this is trouble (2),
    // not a problem.
    if (recognizeSource.failed) {
        std::fprintf(stderr, "qelhost: cannot read %s: %s\n", documentPath.c_str(),
                     recognizeSource.error.c_str());
        return 2;
    }
    line("recognized:", std::string(answer != 0 ? "yes" : "no") + " (Recognize read " +
                            Plural(recognizeSource.delivered, "byte", "bytes") + " in " +
                            Plural(recognizeSource.reads, "call", "calls") + " of Read)");
    if (answer != 0 && answer != 1) problem("Recognize answered " + std::to_string(answer) + ", not 1 or 0");
    // largestCapacity is the biggest capacity passed to any Read call during Recognize.
    if (recognizeSource.largestCapacity > kRecognitionBytes) {
        problem("Recognize asked Read for " + std::to_string(recognizeSource.largestCapacity) +
                " bytes; it judges a document by its first " + std::to_string(kRecognitionBytes));
    }
    if (!folder.Files().empty())
        problem("Recognize left files in the temporary folder: " + Joined(folder.Files()));

    // Opening: the whole document spooled, converted, and its text file held open.
    FileSource source;
    if (!source.Open(documentPath, &error)) {
        std::fprintf(stderr, "qelhost: %s\n", error.c_str());
        return 2;
    }
    DocumentState* state = nullptr;
    if (instance != nullptr) {
        state =
            Timed(&time.open, [&] { return table.OpenDocument(instance, &source.record, nullptr, nullptr); });
    }
    // The host's read failed under OpenDocument. The document and instance are handed back before
    // returning 2, so the add-in's cleanup still runs.
    if (source.failed) {
        if (state != nullptr) table.CloseDocument(instance, state);
        if (instance != nullptr) table.DestroyInstance(instance);
        std::fprintf(stderr, "qelhost: cannot read %s: %s\n", documentPath.c_str(), source.error.c_str());
        return 2;
    }
    // Counted while the document is open and only reported; temporary files are a problem only if
    // they are still there after DestroyInstance.
    const size_t filesWhileOpen = folder.Files().size();
    if (instance != nullptr && state == nullptr)
        problem("OpenDocument returned null although the host's Allocate works");
    if (state != nullptr) {
        line("opened:", "OpenDocument read " + Plural(source.delivered, "byte", "bytes") + " in " +
                            Plural(source.reads, "call", "calls") + " of Read; " +
                            Plural(static_cast<int64_t>(filesWhileOpen), "temp file", "temp files") +
                            " while open");
        // OpenDocument must spool the whole document: reading until the source reports its end.
        if (!source.ended) {
            problem("OpenDocument stopped reading after " + std::to_string(source.delivered) + " of " +
                    std::to_string(documentSize) + " bytes, before the source reported its end");
        }
    }

    // The text, read to its end.
    ChunkFigures chunks;
    const CodePage codePage = AnsiCodePage();
    // The walk keeps its place across chunks, so a double-byte character begun in one chunk is
    // seen when the next chunk starts.
    hostkit::CharacterWalk walk(AnsiLeadBytes());
    int64_t splits = 0;  // chunks that ended inside a double-byte character
    std::string ending = "no document to read";
    // The loop runs only with an open document. Each pass clears reading, and only a valid chunk
    // sets it again.
    for (bool reading = state != nullptr; reading;) {
        // A length of -1 is preset, so an answer of 1 that never fills the chunk shows up as a
        // negative length.
        TextChunk chunk = {nullptr, -1};
        // StartCall and TakenInCall bracket the ReadText call, so the blocks allocated during this
        // call alone are known.
        accounting.StartCall();
        const int32_t result = Timed(&time.read, [&] { return table.ReadText(instance, state, &chunk); });
        const std::vector<void*> taken = accounting.TakenInCall();
        const std::string which = "chunk " + std::to_string(chunks.count + 1);
        reading = false;
        // An answer of 0 ends the text. The message tells a first-call failure (nothing converted)
        // from a failure partway through.
        if (result == 0) {
            ending = chunks.count == 0
                         ? "no text: the first ReadText failed (the document was not converted)"
                         : "ReadText failed at byte " + std::to_string(chunks.bytes) + " of the text";
        } else if (result != 1) {
            problem("ReadText answered " + std::to_string(result) + ", not 1 or 0");
        } else if (chunk.length == 0) {
            ending = "ended by an empty chunk";
            if (!taken.empty()) problem("ReadText took a block for the empty chunk that ends the text");
        } else if (chunk.length < 0) {
            problem("ReadText answered 1 with a chunk length of " + std::to_string(chunk.length));
        } else if (chunk.data == nullptr) {
            problem(which + " has " + std::to_string(chunk.length) + " bytes but no data");
        } else if (!accounting.IsLive(chunk.data)) {
            problem(which + " is not in a block from the host's Allocate");
        } else {
            reading = true;
            // An oversized chunk is reported, but it is still counted and reading goes on.
            if (chunk.length > ADDIN_MAX_CHUNK) {
                problem(which + " is " + std::to_string(chunk.length) + " bytes, over the " +
                        std::to_string(ADDIN_MAX_CHUNK) + " a chunk may hold");
            }
            const uint32_t blockSize = accounting.SizeOf(chunk.data);
            // The chunk must be the one and only block taken during its call, and that block must
            // be exactly the chunk's length.
            if (taken.size() != 1 || taken[0] != chunk.data) {
                problem(which + " was not handed over as the one block taken in its call (" +
                        Plural(static_cast<int64_t>(taken.size()), "block", "blocks") + " taken)");
            } else if (blockSize != static_cast<uint32_t>(chunk.length)) {
                problem(which + " of " + std::to_string(chunk.length) + " bytes came in a block of " +
                        std::to_string(blockSize));
            }
            // The smaller of the block size and the chunk length, so the walk never reads past the
            // block: length 100 in a block of 80 walks 80 bytes.
            const size_t readable =
                blockSize < static_cast<uint32_t>(chunk.length) ? blockSize : chunk.length;
            if (codePage.doubleByte && readable > 0) {
                // Still inside a character when a new chunk starts means the previous chunk ended
                // on a lead byte: one split.
                if (walk.inCharacter()) ++splits;  // the previous chunk ended on a lead byte
                walk.Walk(chunk.data, readable);
            }
            chunks.Add(chunk.length);
            // The host frees the chunk it now owns; this is counted apart from the releases the
            // add-in makes.
            accounting.ReleaseOwned(chunk.data);
            // Guards against an add-in that never answers with an empty chunk.
            if (chunks.bytes > kRunawayFactor * documentSize + kRunawayBytes) {
                problem("ReadText went on past " + std::to_string(chunks.bytes) +
                        " bytes of text from a document of " + std::to_string(documentSize) +
                        " bytes; the check stopped reading");
                reading = false;
            }
        }
    }
    if (state != nullptr) {
        std::string text =
            Plural(chunks.bytes, "byte", "bytes") + " in " + Plural(chunks.count, "chunk", "chunks");
        if (chunks.count > 0) {
            text += " (smallest " + std::to_string(chunks.smallest) + ", largest " +
                    std::to_string(chunks.largest) + ")";
        }
        line("text:", text + "; " + ending);
    }
    // On platforms where AnsiCodePage does not query the system, no split can be counted.
    if (!codePage.known) {
        line("double-byte:", "not checked natively (the ANSI code page is the add-in's own here)");
    } else if (!codePage.doubleByte) {
        line("double-byte:",
             "code page " + std::to_string(codePage.number) + " has no double-byte characters");
    } else {
        line("double-byte:", "code page " + std::to_string(codePage.number) + ": " +
                                 Plural(splits, "character", "characters") + " split between chunks");
        if (splits != 0) {
            problem(Plural(splits, "double-byte character was", "double-byte characters were") +
                    " split between two chunks");
        }
    }

    // Closing and destroying: everything given back, nothing left on disk.
    if (state != nullptr) {
        // The document is closed before the instance that opened it is destroyed.
        const int32_t closed = Timed(&time.close, [&] { return table.CloseDocument(instance, state); });
        if (closed != 1) problem("CloseDocument answered " + std::to_string(closed) + ", not 1");
    }
    if (instance != nullptr) {
        const int32_t destroyed = Timed(&time.destroy, [&] { return table.DestroyInstance(instance); });
        if (destroyed != 1) problem("DestroyInstance answered " + std::to_string(destroyed) + ", not 1");
    }

    // Failed allocations took no block, so they are subtracted from the allocate calls.
    line("allocations:",
         Plural(static_cast<int64_t>(accounting.allocateCalls() - accounting.failedAllocations()), "block",
                "blocks") +
             " taken (" + Plural(accounting.allocatedBytes(), "byte", "bytes") +
             "): " + std::to_string(accounting.releasedByAddin()) + " released by the add-in, " +
             Plural(accounting.releasedByHost(), "chunk", "chunks") + " freed by the host, " +
             std::to_string(accounting.liveBlocks()) + " never released");
    if (accounting.liveBlocks() != 0) {
        problem(Plural(static_cast<int64_t>(accounting.liveBlocks()), "block", "blocks") + " (" +
                Plural(accounting.liveBytes(), "byte", "bytes") + ") never released");
    }
    // Chunks released after the handover are reported on their own.
    const int64_t strangeReleases = accounting.badReleases() - accounting.releasedChunks();
    if (strangeReleases != 0) {
        problem("Release was given " + Plural(strangeReleases, "block", "blocks") +
                " that the add-in did not hold");
    }
    if (accounting.releasedChunks() != 0) {
        problem("the add-in released " + Plural(accounting.releasedChunks(), "chunk", "chunks") +
                " it had handed to the host");
    }
    if (accounting.foreignRecordCalls() != 0) {
        problem(Plural(accounting.foreignRecordCalls(), "callback was", "callbacks were") +
                " given a services record that is neither the host's nor the instance");
    }
    // Listed after DestroyInstance, so only files that outlive the add-in count.
    const std::vector<std::string> left = folder.Files();
    line("temp files:", left.empty() ? "none left" : std::to_string(left.size()) + " left: " + Joined(left));
    if (!left.empty())
        problem(Plural(static_cast<int64_t>(left.size()), "temporary file", "temporary files") +
                " left: " + Joined(left));

    // snprintf truncates rather than overflows if the formatted times exceed 159 characters.
    char timing[160];
    std::snprintf(timing, sizeof timing,
                  "%.2f ms (create %.2f, recognize %.2f, open %.2f, read %.2f, close %.2f, destroy %.2f)",
                  time.Total(), time.create, time.recognize, time.open, time.read, time.close, time.destroy);
    line("time:", timing);

    // Report lines first, then the result line, then one line per problem.
    for (const std::string& text : report) std::printf("%s\n", text.c_str());
    if (problems.empty()) {
        std::printf(
            "result:      balanced: every block released, no temporary file left, every chunk within %d "
            "bytes\n",
            ADDIN_MAX_CHUNK);
        return 0;
    }
    std::printf("result:      FAILED: %s\n",
                Plural(static_cast<int64_t>(problems.size()), "problem", "problems").c_str());
    for (const std::string& text : problems) std::printf("problem:     %s\n", text.c_str());
    std::fflush(stdout);
    return 1;
}

}  // namespace qelhost
