// The add-in's side of each comparison: documents opened, read to the end and closed through the
// add-in's entries, as a host does, each checked for what came back. In process, through the
// instance Prepare made; isolated, through one instance with isolation on, made at its first use
// and checked to convert in a helper, whose helpers it keeps between documents.
#ifndef QELALTF_BENCH_ADDIN_SIDE_H
#define QELALTF_BENCH_ADDIN_SIDE_H

#include <cstdint>

#include "addin_interface.h"
#include "documents.h"
#include "host.h"

namespace bench {

// The whole road: OpenDocument, ReadText to the end, CloseDocument. Answers the document's size.
uint64_t AddinRoad(uint64_t size, Text text, Conversion conversion, Mode mode);

// The isolated sides' instance lives from its first use, or from StartIsolatedInstance, until
// EndIsolatedInstance, which destroys it and its helpers.
void StartIsolatedInstance();
void EndIsolatedInstance();
// Destroys the instance of the fresh sides, if one lives, so that its helper is not taken for one
// left running.
void EndFreshInstance();

// `calls` Recognize calls, each on a new document of 1 KiB (it reads the first 100 bytes); aborts
// unless the add-in takes each. Answers 0.
uint64_t AddinRecognize(Mode mode, int calls);

// What a host that makes an instance for each document pays: CreateInstance, the road of a
// document of `size`, DestroyInstance. Isolated, a helper is started for the document and ended
// with the instance. Answers 0.
uint64_t AddinInstanceRoad(Mode mode, uint64_t size);

// Opens the empty document and closes it again, without reading. Answers 0.
uint64_t AddinOpenClose();
// Aborts unless the empty document opens to an empty text: else the fixed cost measures a failure.
void CheckEmptyDocument();

// The reader alone: a document opened before the clock, read to its end on it, closed after it.
class AddinReader {
public:
    AddinReader(uint64_t textSize, Text text) : textSize_(textSize), text_(text) {}
    void Open();
    uint64_t Read();  // answers the text's bytes
    void Close();

private:
    uint64_t textSize_;
    Text text_;
    DocumentState* state_ = nullptr;
};

}  // namespace bench

#endif
