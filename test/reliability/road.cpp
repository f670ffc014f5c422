#include "road.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "addin_module.h"
#include "addin_reason.h"
#include "documents.h"
#include "extract/contract.h"
#include "processes.h"
#include "reading.h"
#include "text.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace road {
namespace {

constexpr size_t kChunkRead = hostkit::kChunkRead;

// The files and handles the process holds open: descriptors natively, handles on Windows.
int OpenHandles() {
#if defined(_WIN32)
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) ? static_cast<int>(count) : -1;
#else
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) return -1;
    int count = 0;
    while (readdir(directory) != nullptr) ++count;
    closedir(directory);
    return count;
#endif
}

// The conversion helpers this process started that exist still (natively, ended ones that were
// never waited for too).
std::vector<int> HelpersLeft() {
#if defined(_WIN32)
    const int self = static_cast<int>(GetCurrentProcessId());
#else
    const int self = static_cast<int>(getpid());
#endif
    std::vector<int> ids;
    for (const processes::Helper& helper : processes::HelpersOf(self)) ids.push_back(helper.id);
    return ids;
}

std::string Describe(const TextCall& call) {
    return hostkit::Described(call.made);
}

// The first offset where two texts differ, for a message that says where the text went wrong.
size_t FirstDifference(const std::string& a, const std::string& b) {
    const size_t common = std::min(a.size(), b.size());
    return static_cast<size_t>(std::mismatch(a.begin(), a.begin() + common, b.begin()).first - a.begin());
}

void CheckTextEquals(const std::string& got, const std::string& expected, Violations* out) {
    if (got == expected) return;
    Report(out, "text of ", got.size(), " bytes differs from the expected ", expected.size(),
           " bytes at offset ", FirstDifference(got, expected));
}

void CheckEnd(const Outcome& outcome, size_t index, Violations* out) {
    if (index >= outcome.reads.size()) {
        Report(out, "ReadText call ", index + 1, " was never made: the text did not end");
        return;
    }
    const TextCall& call = outcome.reads[index];
    if (call.result != 1 || call.made.chunk.length != 0 || !call.made.dataUntouched()) {
        Report(out, "ReadText call ", index + 1, " ", Describe(call),
               "; expected the end (1, length 0, data untouched)");
    }
}

std::string Named(uint32_t reason) {
    return reason == kNoReason ? "no reason (the last error untouched)" : hostkit::ReasonName(reason);
}

void CheckReason(uint32_t got, uint32_t expected, const std::string& what, Violations* out) {
    if (got != expected) Report(out, what, " left ", Named(got), "; expected ", Named(expected));
}

// What the host kit's reading found against the rules every host relies on.
void CheckReading(const Outcome& outcome, Violations* out) {
    for (const std::string& problem : outcome.readProblems) Report(out, problem);
}

std::string Join(const std::vector<int32_t>& lengths) {
    std::ostringstream line;
    for (size_t i = 0; i < lengths.size(); ++i) line << (i ? "," : "") << lengths[i];
    return line.str();
}

// The reason an entry left, read at once after an answer that failed.
uint32_t ReasonAfter(bool failed) {
    return failed ? TestedLastError() : kNoReason;
}

// Reads the text to its end through the host kit's reading, which holds every call to the rules a
// host relies on, noting what each call gave and giving every chunk back as the host's.
void ReadAll(const AddinInterface& addin, Host& host, HostServices* instance, DocumentState* state,
             size_t maxReads, Outcome* outcome) {
    const auto platformCalls = [&host] { return host.platformCalls ? host.platformCalls() : 0; };
    hostkit::ReadOptions how;
    how.lastError = TestedLastError;
    how.setLastError = SetTestedLastError;
    how.blocks = host.allocator;
    how.maxCalls = maxReads;
    how.callAfterFailure = true;
    TextCall call;
    how.beforeCall = [&] {
        call = TextCall();
        call.platformBegin = platformCalls();
        call.allocationsBegin = host.allocator->allocateCalls();
    };
    how.afterCall = [&](const hostkit::ReadCall& made) {
        call.result = made.answer;
        call.reason = made.answer == 0 ? made.reason : kNoReason;
        call.platformEnd = platformCalls();
        call.allocationsEnd = host.allocator->allocateCalls();
        call.made = made;
        outcome->reads.push_back(call);
    };
    const hostkit::ReadResult read =
        hostkit::ReadToEnd(addin, instance, state, how, [&](const TextChunk& chunk) {
            outcome->chunkLengths.push_back(chunk.length);
            outcome->text.append(static_cast<const char*>(chunk.data), static_cast<size_t>(chunk.length));
            host.allocator->ReleaseOwned(chunk.data);
            return true;
        });
    // The chunk is the host's now; a pointer that is no block of its own counts as a bad release.
    if (read.untaken != nullptr) host.allocator->ReleaseOwned(read.untaken);
    outcome->readEnd = read.end;
    outcome->readProblems = read.problems;
}

// The document's part of the road, with `instance`: recognize, open, read to the end, close.
void RunDocument(const AddinInterface& addin, Host& host, HostServices* instance, size_t maxReads,
                 Outcome* outcome) {
    const auto platformCalls = [&host] { return host.platformCalls ? host.platformCalls() : 0; };
    outcome->recognizeBegin = platformCalls();
    SetTestedLastError(kNoReason);
    outcome->recognized = addin.Recognize(nullptr, host.recognizeSource->source(), nullptr);
    outcome->recognizeReason = ReasonAfter(outcome->recognized == 0);
    outcome->recognizeEnd = platformCalls();

    outcome->openBegin = platformCalls();
    outcome->openAllocationsBegin = host.allocator->allocateCalls();
    SetTestedLastError(kNoReason);
    DocumentState* state = addin.OpenDocument(instance, host.openSource->source(), nullptr, nullptr);
    outcome->openReason = ReasonAfter(state == nullptr);
    outcome->openEnd = platformCalls();
    outcome->openAllocationsEnd = host.allocator->allocateCalls();
    outcome->opened = state != nullptr;
    if (state == nullptr) return;
    ReadAll(addin, host, instance, state, maxReads, outcome);
    outcome->closeBegin = platformCalls();
    SetTestedLastError(kNoReason);
    outcome->closed = addin.CloseDocument(instance, state);
    outcome->closeReason = ReasonAfter(outcome->closed == 0);
    outcome->closeEnd = platformCalls();
}

}  // namespace

std::string Document::Bytes() const {
    if (raw) return *raw;
    std::string options;
    if (answer) options += ";answer=" + std::to_string(*answer);
    if (status) options += ";status=" + std::to_string(*status);
    if (!makeText) options += ";text=none";
    if (partialText) options += ";text=partial";
    return documents::Make(payload, options);
}

std::optional<std::string> Document::TextOf(size_t delivered) const {
    if (raw) return std::nullopt;
    const std::string bytes = Bytes();
    const size_t header = bytes.find('\n') + 1;
    // Cut inside the header line, it is no document to the library.
    if (delivered < header || status.value_or(0) < 0 || !makeText) return std::nullopt;
    return bytes.substr(header, std::min(delivered, bytes.size()) - header);
}

Expected Document::ExpectedOf(size_t delivered) const {
    const std::optional<std::string> text = TextOf(delivered);
    if (text) return Expected::Text(*text);
    // Bytes that are no whole header, or a status below 0, the library refuses; a status of 0 or
    // more without a text file is success that made nothing.
    const bool refused = raw || delivered < Bytes().find('\n') + 1 || status.value_or(0) < 0;
    return Expected::NoText(refused ? ADDIN_ERROR_DOCUMENT_REFUSED : ADDIN_ERROR_NO_TEXT_FILE);
}

int32_t Document::RecognitionOf(int32_t count) const {
    if (count < 0 || count > contract::kRecognitionBytes) return 0;
    const std::string bytes = Bytes().substr(0, static_cast<size_t>(count));
    if (raw || bytes.size() < QEL_MAGIC_LENGTH || bytes.compare(0, QEL_MAGIC_LENGTH, QEL_MAGIC) != 0)
        return 0;
    return answer.value_or(1) != 0 ? 1 : 0;
}

Outcome Run(const AddinInterface& addin, Host& host, size_t maxReads) {
    Outcome outcome;
    addin_module::ResetJournal();
    outcome.left.handlesBefore = OpenHandles();
    const auto platformCalls = [&host] { return host.platformCalls ? host.platformCalls() : 0; };
    outcome.createBegin = platformCalls();
    SetTestedLastError(kNoReason);
    HostServices* instance = addin.CreateInstance(host.allocator->services(), nullptr);
    outcome.createReason = ReasonAfter(instance == nullptr);
    outcome.createEnd = platformCalls();
    outcome.created = instance != nullptr;
    if (instance != nullptr) {
        RunDocument(addin, host, instance, maxReads, &outcome);
        outcome.destroyBegin = platformCalls();
        SetTestedLastError(kNoReason);
        outcome.destroyed = addin.DestroyInstance(instance);
        outcome.destroyReason = ReasonAfter(outcome.destroyed == 0);
        outcome.destroyEnd = platformCalls();
    }
    outcome.left.handlesAfter = OpenHandles();
    if (host.lookForHelpers) outcome.left.helpers = HelpersLeft();
    outcome.left.files = host.folder->Files();
    outcome.left.liveBlocks = host.allocator->liveBlocks();
    outcome.left.badReleases = host.allocator->badReleases();
    outcome.left.haveJournal = addin_module::ReadJournal(&outcome.left.journal);
    return outcome;
}

Entry EntryOf(const Outcome& outcome, int n) {
    const auto in = [n](int begin, int end) { return begin < n && n <= end; };
    if (in(outcome.createBegin, outcome.createEnd)) return Entry::kCreateInstance;
    if (in(outcome.recognizeBegin, outcome.recognizeEnd)) return Entry::kRecognize;
    if (in(outcome.openBegin, outcome.openEnd)) return Entry::kOpenDocument;
    for (const TextCall& call : outcome.reads) {
        if (in(call.platformBegin, call.platformEnd)) return Entry::kReadText;
    }
    if (in(outcome.closeBegin, outcome.closeEnd)) return Entry::kCloseDocument;
    if (in(outcome.destroyBegin, outcome.destroyEnd)) return Entry::kDestroyInstance;
    return Entry::kNone;
}

const char* NameOf(Entry entry) {
    switch (entry) {
        case Entry::kCreateInstance: return "CreateInstance";
        case Entry::kRecognize: return "Recognize";
        case Entry::kOpenDocument: return "OpenDocument";
        case Entry::kReadText: return "ReadText";
        case Entry::kCloseDocument: return "CloseDocument";
        case Entry::kDestroyInstance: return "DestroyInstance";
        case Entry::kNone: break;
    }
    return "no entry";
}

size_t MaxReadsFor(size_t size) {
    return size / (kChunkRead - 1) + 8;
}

void ClearFolder(const hostkit::TempFolder& folder) {
    for (const std::string& file : folder.Files()) {
        std::error_code ignored;
        std::filesystem::remove(std::filesystem::path(folder.path()) / file, ignored);
    }
}

void CheckDocument(const Outcome& outcome, const Expected& expected, const std::array<bool, 256>* leadBytes,
                   Violations* out) {
    if (expected.text) {
        CheckText(outcome, *expected.text, leadBytes, out);
    } else {
        CheckNoText(outcome, expected.reason, out);
    }
}

void CheckNoText(const Outcome& outcome, uint32_t reason, Violations* out) {
    if (!outcome.opened) {
        Report(out, "OpenDocument gave no state");
        return;
    }
    CheckReading(outcome, out);
    if (outcome.reads.size() != 2) {
        Report(out, "expected two ReadText calls answering 0, the host made ", outcome.reads.size());
    }
    for (size_t i = 0; i < outcome.reads.size() && i < 2; ++i) {
        const TextCall& call = outcome.reads[i];
        if (call.result != 0 || !call.made.dataUntouched() || !call.made.lengthUntouched()) {
            Report(out, "ReadText call ", i + 1, " on a state without text ", Describe(call),
                   "; expected 0 with the chunk untouched");
        }
        if (call.result == 0)
            CheckReason(call.reason, reason, "ReadText call " + std::to_string(i + 1) + " without text", out);
    }
    if (!outcome.text.empty()) Report(out, "a state without text delivered ", outcome.text.size(), " bytes");
}

void CheckText(const Outcome& outcome, const std::string& text, const std::array<bool, 256>* leadBytes,
               Violations* out) {
    if (!outcome.opened) {
        Report(out, "OpenDocument gave no state");
        return;
    }
    CheckReading(outcome, out);
    if (outcome.readEnd != hostkit::ReadEnd::kEnd) {
        Report(out, "the text did not come to its end: ", outcome.chunkLengths.size(),
               " chunks, then ReadText call ", outcome.reads.size(), " ",
               outcome.reads.empty() ? std::string("never made") : Describe(outcome.reads.back()));
    }
    CheckTextEquals(outcome.text, text, out);
    if (leadBytes != nullptr && outcome.text == text) {
        const std::vector<int32_t> expected = hostkit::ChunkLengths(text, *leadBytes);
        if (outcome.chunkLengths != expected) {
            Report(out, "chunks of [", Join(outcome.chunkLengths), "] bytes; expected [", Join(expected),
                   "]");
        }
    }
}

void CheckCutAt(const Outcome& outcome, const Outcome& baseline, size_t failedCall, bool allocation,
                uint32_t reason, Violations* out) {
    if (!outcome.opened) {
        Report(out, "OpenDocument gave no state");
        return;
    }
    CheckReading(outcome, out);
    if (outcome.reads.size() != failedCall + 1) {
        Report(out, "the host made ", outcome.reads.size(), " ReadText calls; expected ", failedCall + 1,
               " (a failure at call ", failedCall, ", then the end)");
    }
    size_t delivered = 0;
    for (size_t i = 0; i + 1 < failedCall && i < outcome.reads.size(); ++i) {
        const TextCall& call = outcome.reads[i];
        const int32_t expected = i < baseline.chunkLengths.size() ? baseline.chunkLengths[i] : -1;
        if (call.result != 1 || call.made.chunk.length != expected) {
            Report(out, "ReadText call ", i + 1, " ", Describe(call), "; expected a chunk of ", expected,
                   " bytes");
        }
        if (expected > 0) delivered += static_cast<size_t>(expected);
    }
    if (failedCall - 1 < outcome.reads.size()) {
        const TextCall& call = outcome.reads[failedCall - 1];
        const bool asExpected =
            call.result == 0 && (allocation ? call.made.chunk.data == nullptr
                                            : call.made.dataUntouched() && call.made.lengthUntouched());
        if (!asExpected) {
            Report(out, "ReadText call ", failedCall, " ", Describe(call), "; expected 0 with ",
                   allocation ? "data null" : "the chunk untouched");
        }
        if (call.result == 0)
            CheckReason(call.reason, reason, "the failed ReadText call " + std::to_string(failedCall), out);
    }
    CheckEnd(outcome, failedCall, out);
    CheckTextEquals(outcome.text, baseline.text.substr(0, delivered), out);
}

void CheckPrefixOf(const Outcome& outcome, const Expected& expected, bool anyReason, Violations* out) {
    if (!outcome.opened) return;
    const std::optional<std::string>& text = expected.text;
    if (!text && !anyReason) {
        CheckNoText(outcome, expected.reason, out);
        return;
    }
    CheckReading(outcome, out);
    const auto& reads = outcome.reads;
    const bool noText = reads.size() == 2 && reads[0].result == 0 && reads[1].result == 0;
    if (!text) {
        if (!noText) Report(out, "text came from a document that has none");
        return;
    }
    if (text->compare(0, outcome.text.size(), outcome.text) != 0 || outcome.text.size() > text->size()) {
        Report(out, "text of ", outcome.text.size(), " bytes is no prefix of the expected ", text->size(),
               " bytes; it differs at offset ", FirstDifference(outcome.text, *text));
    }
}

void CheckRecognized(const Outcome& outcome, int32_t answer, uint32_t reason, Violations* out) {
    if (outcome.recognized != answer) {
        Report(out, "Recognize answered ", outcome.recognized, "; expected ", answer);
    } else if (answer == 0) {
        CheckReason(outcome.recognizeReason, reason, "Recognize's 0", out);
    }
}

void CheckClosedAndDestroyed(const Outcome& outcome, Violations* out) {
    if (outcome.opened && outcome.closed != 1) Report(out, "CloseDocument answered ", outcome.closed);
    if (outcome.created && outcome.destroyed != 1)
        Report(out, "DestroyInstance answered ", outcome.destroyed);
}

void CheckNothingLeft(const Outcome& outcome, const std::vector<std::string>& allowedFiles, Violations* out) {
    const Left& left = outcome.left;
    for (const std::string& file : left.files) {
        if (std::find(allowedFiles.begin(), allowedFiles.end(), file) == allowedFiles.end())
            Report(out, "file ", file, " left in the temporary directory");
    }
    if (left.liveBlocks != 0) Report(out, left.liveBlocks, " blocks the add-in took were not given back");
    if (left.badReleases != 0) Report(out, left.badReleases, " releases of blocks that were not live");
    if (left.handlesAfter != left.handlesBefore)
        Report(out, "open handles went from ", left.handlesBefore, " to ", left.handlesAfter);
    for (const int helper : left.helpers)
        Report(out, "a conversion helper (process ", helper, ") left after DestroyInstance");
    if (left.haveJournal && left.journal.textPathExistedCalls != 0)
        Report(out, "the conversion library was called with a file at the text path");
}

}  // namespace road
