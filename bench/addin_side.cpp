#include "addin_side.h"

#include <string>
#include <vector>

#include "extract/contract.h"
#include "host.h"
#include "isolation/settings.h"
#include "reading.h"

namespace bench {
namespace {

DocumentState* AddinOpen(HostServices* instance, GeneratedDocument* document) {
    DocumentState* state = Addin().OpenDocument(instance, document->source(), nullptr, nullptr);
    if (state == nullptr) FailEntry("add-in: OpenDocument answered null");
    return state;
}

void AddinClose(HostServices* instance, DocumentState* state) {
    if (Addin().CloseDocument(instance, state) != 1) FailEntry("add-in: CloseDocument failed");
}

// Reads the document's text to its end, giving each chunk back as a host would. Each chunk but
// the last must be a full read: completed by one byte for lead values only, by one byte or not
// for real CJK text, never for single-byte text.
uint64_t AddinReadAll(HostServices* instance, DocumentState* state, Text text) {
    constexpr int32_t kChunkRead = contract::kChunkRead;
    const int32_t full = text == Text::kSingleByte ? kChunkRead : ADDIN_MAX_CHUNK;
    const int32_t shortest = text == Text::kCp932Lead ? ADDIN_MAX_CHUNK : kChunkRead;
    int32_t previous = full;
    const hostkit::ReadResult read =
        hostkit::ReadToEnd(Addin(), instance, state, [&](const TextChunk& chunk) {
            if (previous < shortest || previous > full) {
                Fail("add-in: a short chunk before the end (is the ANSI code page 932?)");
            }
            previous = chunk.length;
            HostRelease(nullptr, chunk.data);
            return true;
        });
    if (read.end != hostkit::ReadEnd::kEnd) FailEntry("add-in: ReadText failed");
    return read.bytes;
}

uint64_t Road(HostServices* instance, uint64_t size, Text text, Conversion conversion) {
    GeneratedDocument document(size, text, conversion);
    DocumentState* state = AddinOpen(instance, &document);
    const uint64_t read = AddinReadAll(instance, state, text);
    AddinClose(instance, state);
    if (read != document.textSize()) Fail("add-in: the text came back short");
    return size;
}

// The isolated sides' instance, while it lives.
HostServices* isolated = nullptr;

// Made at the first use, so that a run without the isolated sides starts no helper. A document
// through it must leave a helper running, kept for the next documents: else the add-in converted
// in this process, and the isolated figures would be in-process ones.
HostServices* IsolatedInstance() {
    if (isolated != nullptr) return isolated;
#if defined(_WIN32)
    static const std::string kPolicyOff =
        std::string(", or the policy key ") + isolation::kPolicyKeyName + " says 0";
#else
    static const std::string kPolicyOff;
#endif
    isolated = CreateInstance(Mode::kIsolated);
    Road(isolated, kEmptyDocumentSize, Text::kSingleByte, Conversion::kChecksum);
    const std::vector<uint32_t> helpers = RunningHelpers();
    if (helpers.empty()) {
        Fail(std::string("with ") + isolation::kIsolateVariable +
             "=1 the add-in converted a document and no helper process is running: it converts in this "
             "process (an add-in built without isolation" +
             kPolicyOff + "), so the isolated figures would be in-process ones");
    }
    KeepHelpers(helpers);
    return isolated;
}

// The fresh sides' instance, while it lives: each of its helpers serves one document, and the
// next is started as it goes.
HostServices* fresh = nullptr;

HostServices* FreshInstance() {
    if (fresh == nullptr) fresh = CreateInstance(Mode::kIsolatedFresh);
    return fresh;
}

HostServices* InstanceOf(Mode mode) {
    switch (mode) {
        case Mode::kIsolated: return IsolatedInstance();
        case Mode::kIsolatedFresh: return FreshInstance();
        case Mode::kInProcess: break;
    }
    return Instance();
}

}  // namespace

uint64_t AddinRoad(uint64_t size, Text text, Conversion conversion, Mode mode) {
    return Road(InstanceOf(mode), size, text, conversion);
}

void StartIsolatedInstance() {
    IsolatedInstance();
}

void EndFreshInstance() {
    if (fresh == nullptr) return;
    DestroyInstance(fresh);
    fresh = nullptr;
}

void EndIsolatedInstance() {
    if (isolated == nullptr) return;
    DestroyInstance(isolated);
    isolated = nullptr;
    KeepHelpers({});
}

uint64_t AddinOpenClose() {
    GeneratedDocument empty(kEmptyDocumentSize, Text::kSingleByte);
    AddinClose(Instance(), AddinOpen(Instance(), &empty));
    return 0;
}

void CheckEmptyDocument() {
    GeneratedDocument empty(kEmptyDocumentSize, Text::kSingleByte);
    DocumentState* state = AddinOpen(Instance(), &empty);
    if (AddinReadAll(Instance(), state, Text::kSingleByte) != 0) Fail("add-in: the empty document has text");
    AddinClose(Instance(), state);
}

uint64_t AddinRecognize(Mode mode, int calls) {
    HostServices* instance = InstanceOf(mode);
    for (int i = 0; i < calls; ++i) {
        GeneratedDocument document(kMiB / 1024, Text::kSingleByte);
        if (Addin().Recognize(instance, document.source(), nullptr) != 1)
            FailEntry("add-in: Recognize did not take the stand-in's document");
    }
    return 0;
}

uint64_t AddinInstanceRoad(Mode mode, uint64_t size) {
    HostServices* instance = CreateInstance(mode);
    Road(instance, size, Text::kSingleByte, Conversion::kChecksum);
    DestroyInstance(instance);
    return 0;
}

void AddinReader::Open() {
    GeneratedDocument document(textSize_ + kEmptyDocumentSize, text_);
    state_ = AddinOpen(Instance(), &document);
}

uint64_t AddinReader::Read() {
    return AddinReadAll(Instance(), state_, text_);
}

void AddinReader::Close() {
    AddinClose(Instance(), state_);
    state_ = nullptr;
}

}  // namespace bench
