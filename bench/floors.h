// The floors the add-in is set beside, plain loops over the same files with nothing of the
// add-in's own. The naive floor does the add-in's file operations the naive way: the source
// written 1 KiB at a time, a second read for each chunk that a completing byte extends. The limit
// moves the same bytes through the same files as fast as the machine does: 64 KiB writes and
// reads, the text read straight into host memory (the one copy the host needs). The contract's
// floor does the least that any add-in must do under its contract and its stack bound: the
// source taken 1 KiB a Read and written 10 KiB at a time, the text read one whole chunk a call
// into the stack and copied into a block of the chunk's length, with no look-back.
#ifndef QELALTF_BENCH_FLOORS_H
#define QELALTF_BENCH_FLOORS_H

#include <cstdint>
#include <memory>

#include "documents.h"

namespace bench {

enum class Floor { kNaive, kLimit, kContract };

// The whole road: the document spooled to a file, converted by the library, its text file read to
// the end; both files deleted. Answers the document's size.
uint64_t FloorRoad(Floor floor, uint64_t size, Text text, Conversion conversion);

// Makes two temporary files and deletes them: the least of a document's fixed cost. Answers 0.
uint64_t TwoTempFiles();

struct FloorFiles;

// The reader alone: a text file that the conversion library wrote before the clock (a file written
// another way can read at another speed from the page cache), read to its end on it.
class FloorReader {
public:
    FloorReader(Floor floor, uint64_t textSize, Text text);
    ~FloorReader();
    void Open();
    uint64_t Read();  // answers the text's bytes
    void Close();

private:
    Floor floor_;
    uint64_t textSize_;
    Text text_;
    std::unique_ptr<FloorFiles> files_;
};

}  // namespace bench

#endif
