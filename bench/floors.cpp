#include "floors.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "extract/contract.h"
#include "floor_files.h"
#include "host.h"
#include "text.h"

namespace bench {
namespace {

constexpr int32_t kSpoolBlock = contract::kSpoolBlock;  // what the add-in asks of Read
constexpr int32_t kLimitBlock = 64 * 1024;              // the limit's writes and reads
constexpr uint32_t kChunkRead = static_cast<uint32_t>(hostkit::kChunkRead);

// Tells the compiler that the bytes at `block` are used, so that the floor's allocation and copy
// of a chunk it never reads are not optimised away (GCC removes a malloc, memcpy and free whose
// bytes nobody reads).
inline void KeepBytes(void* block) {
    asm volatile("" : : "g"(block) : "memory");
}

// Copies the document into the spool file, taking `block` bytes a Read and writing whenever
// `write` bytes (a whole number of blocks) have gathered, and at the end.
void SpoolIn(GeneratedDocument* document, const std::string& spoolPath, int32_t block, int32_t write) {
    const FileHandle spool = OpenFile(spoolPath, true);
    if (spool == kNoFile) Fail("floor: cannot open the spool file: " + LastFileError());
    std::vector<unsigned char> buffer(static_cast<size_t>(write));
    int32_t filled = 0;
    for (;;) {
        const int32_t count = document->Serve(buffer.data() + filled, block);
        filled += count;
        const bool last = count < block;
        if (filled > 0 && (last || filled == write)) {
            if (!WriteBytes(spool, buffer.data(), static_cast<uint32_t>(filled)))
                Fail("floor: spool write failed: " + LastFileError());
            filled = 0;
        }
        if (last) break;
    }
    if (!CloseFile(spool)) Fail("floor: spool close failed: " + LastFileError());
}

// Reads the text file a chunk a call into the stack and copies each chunk into a block of its own
// length. The naive floor reads the add-in's 10239 bytes and, where the chunk's last byte begins a
// CP932 character (`secondRead`), a second read of one byte; the contract's floor reads a whole
// chunk of 10240 and looks at nothing: what every chunk costs an add-in that must know a chunk's
// length before it asks the host for its block.
uint64_t ChunkReadAll(FileHandle text, uint32_t readSize, bool secondRead) {
    const hostkit::LeadBytes& lead = hostkit::LeadBytesOf(932);
    unsigned char buffer[ADDIN_MAX_CHUNK];
    uint64_t total = 0;
    for (;;) {
        uint32_t count = 0;
        if (!ReadBytes(text, buffer, readSize, &count)) Fail("floor: text read failed: " + LastFileError());
        if (count == 0) break;
        if (secondRead && count == readSize) {
            uint32_t run = 0;  // the run of lead values that ends the read: odd, the last is a lead byte
            while (run < count && lead[buffer[count - 1 - run]]) ++run;
            uint32_t more = 0;
            if (run % 2 == 1 && !ReadBytes(text, buffer + count, 1, &more)) {
                Fail("floor: text read failed: " + LastFileError());
            }
            count += more;
        }
        void* block = HostAllocate(nullptr, count);
        if (block == nullptr) Fail("floor: out of memory");
        std::memcpy(block, buffer, count);
        KeepBytes(block);
        HostRelease(nullptr, block);
        total += count;
    }
    return total;
}

// Reads the text file 64 KiB at a time straight into host memory, one block taken for the whole
// text: the copy out of the page cache is all that is left.
uint64_t LimitReadAll(FileHandle text) {
    void* block = HostAllocate(nullptr, kLimitBlock);
    if (block == nullptr) Fail("limit: out of memory");
    uint64_t total = 0;
    for (;;) {
        uint32_t count = 0;
        if (!ReadBytes(text, block, kLimitBlock, &count)) Fail("limit: text read failed: " + LastFileError());
        KeepBytes(block);
        if (count == 0) break;
        total += count;
    }
    HostRelease(nullptr, block);
    return total;
}

uint64_t ReadAll(Floor floor, FileHandle file, Text text) {
    switch (floor) {
        case Floor::kLimit: return LimitReadAll(file);
        case Floor::kContract: return ChunkReadAll(file, ADDIN_MAX_CHUNK, false);
        default: return ChunkReadAll(file, kChunkRead, text != Text::kSingleByte);
    }
}

// How each floor takes the source and writes the spool: bytes a Read, bytes a write.
std::pair<int32_t, int32_t> SpoolBlocks(Floor floor) {
    switch (floor) {
        case Floor::kLimit: return {kLimitBlock, kLimitBlock};
        case Floor::kContract: return {kSpoolBlock, ADDIN_MAX_CHUNK};
        default: return {kSpoolBlock, kSpoolBlock};
    }
}

}  // namespace

// The document's road through two temporary files, the text file written beside its reserved name
// as the add-in writes it. The reservation stays until the text file is gone, so that no other
// document, in this process or another, reserves the same name and converts onto the same file.
struct FloorFiles {
    std::string spool = MakeTempFile(contract::kSpoolPrefix);
    std::string reserved = MakeTempFile(contract::kTextPrefix);
    std::string text = TextPathBeside(reserved);
    FileHandle file = kNoFile;

    // Spools the document as `floor` does, converts it and opens the text file.
    void Convert(GeneratedDocument* document, Floor floor) {
        const std::pair<int32_t, int32_t> blocks = SpoolBlocks(floor);
        SpoolIn(document, spool, blocks.first, blocks.second);
        const int32_t status = bench::Convert(spool, text);
        DeleteTempFile(spool);
        if (status < 0) Fail("floor: conversion failed with status " + std::to_string(status));
        file = OpenFile(text, false);
        if (file == kNoFile) Fail("floor: cannot open the text file: " + LastFileError());
    }
    ~FloorFiles() {
        if (file != kNoFile) CloseFile(file);
        DeleteTempFile(text);
        DeleteTempFile(reserved);
    }
};

uint64_t FloorRoad(Floor floor, uint64_t size, Text text, Conversion conversion) {
    GeneratedDocument document(size, text, conversion);
    FloorFiles files;
    files.Convert(&document, floor);
    if (ReadAll(floor, files.file, text) != document.textSize()) Fail("floor: the text came back short");
    return size;
}

uint64_t TwoTempFiles() {
    const std::string first = MakeTempFile(contract::kSpoolPrefix);
    const std::string second = MakeTempFile(contract::kTextPrefix);
    DeleteTempFile(first);
    DeleteTempFile(second);
    return 0;
}

FloorReader::FloorReader(Floor floor, uint64_t textSize, Text text)
    : floor_(floor), textSize_(textSize), text_(text) {}

FloorReader::~FloorReader() = default;

void FloorReader::Open() {
    GeneratedDocument document(textSize_ + kEmptyDocumentSize, text_);
    files_ = std::make_unique<FloorFiles>();
    files_->Convert(&document, Floor::kNaive);
}

uint64_t FloorReader::Read() {
    return ReadAll(floor_, files_->file, text_);
}

void FloorReader::Close() {
    files_.reset();
}

}  // namespace bench
