#include "addin_side.h"

#include "extract/contract.h"
#include "host.h"
#include "reading.h"

namespace bench {
namespace {

DocumentState* AddinOpen(GeneratedDocument* document) {
    DocumentState* state = Addin().OpenDocument(Instance(), document->source(), nullptr, nullptr);
    if (state == nullptr) Fail("add-in: OpenDocument answered null");
    return state;
}

void AddinClose(DocumentState* state) {
    if (Addin().CloseDocument(Instance(), state) != 1) Fail("add-in: CloseDocument failed");
}

// Reads the document's text to its end, giving each chunk back as a host would. Each chunk but
// the last must be a full read: completed by one byte for lead values only, by one byte or not
// for real CJK text, never for single-byte text.
uint64_t AddinReadAll(DocumentState* state, Text text) {
    constexpr int32_t kChunkRead = contract::kChunkRead;
    const int32_t full = text == Text::kSingleByte ? kChunkRead : ADDIN_MAX_CHUNK;
    const int32_t shortest = text == Text::kCp932Lead ? ADDIN_MAX_CHUNK : kChunkRead;
    int32_t previous = full;
    const hostkit::ReadResult read =
        hostkit::ReadToEnd(Addin(), Instance(), state, [&](const TextChunk& chunk) {
            if (previous < shortest || previous > full) {
                Fail("add-in: a short chunk before the end (is the ANSI code page 932?)");
            }
            previous = chunk.length;
            HostRelease(nullptr, chunk.data);
            return true;
        });
    if (read.end != hostkit::ReadEnd::kEnd) Fail("add-in: ReadText failed");
    return read.bytes;
}

}  // namespace

uint64_t AddinRoad(uint64_t size, Text text, Conversion conversion) {
    GeneratedDocument document(size, text, conversion);
    DocumentState* state = AddinOpen(&document);
    const uint64_t read = AddinReadAll(state, text);
    AddinClose(state);
    if (read != document.textSize()) Fail("add-in: the text came back short");
    return size;
}

uint64_t AddinOpenClose() {
    GeneratedDocument empty(kEmptyDocumentSize, Text::kSingleByte);
    AddinClose(AddinOpen(&empty));
    return 0;
}

void CheckEmptyDocument() {
    GeneratedDocument empty(kEmptyDocumentSize, Text::kSingleByte);
    DocumentState* state = AddinOpen(&empty);
    if (AddinReadAll(state, Text::kSingleByte) != 0) Fail("add-in: the empty document has text");
    AddinClose(state);
}

void AddinReader::Open() {
    GeneratedDocument document(textSize_ + kEmptyDocumentSize, text_);
    state_ = AddinOpen(&document);
}

uint64_t AddinReader::Read() {
    return AddinReadAll(state_, text_);
}

void AddinReader::Close() {
    AddinClose(state_);
    state_ = nullptr;
}

}  // namespace bench
