// The add-in's side of each comparison: documents opened, read to the end and closed through the
// add-in's entries, as a host does, each checked for what came back.
#ifndef QELALTF_BENCH_ADDIN_SIDE_H
#define QELALTF_BENCH_ADDIN_SIDE_H

#include <cstdint>

#include "addin_interface.h"
#include "documents.h"

namespace bench {

// The whole road: OpenDocument, ReadText to the end, CloseDocument. Answers the document's size.
uint64_t AddinRoad(uint64_t size, Text text, Conversion conversion);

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
