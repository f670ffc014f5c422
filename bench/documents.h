// The documents the benchmarks feed the add-in and its floors: the stand-in's header line, then
// text of one kind, made up as it is read, so that a document of any size costs no memory and a
// host's copy into the add-in's buffer is all that reading it takes.
#ifndef QELALTF_BENCH_DOCUMENTS_H
#define QELALTF_BENCH_DOCUMENTS_H

#include <cstdint>
#include <string>

#include "addin_interface.h"
#include "non_copyable.h"
#include "qel_document.h"

namespace bench {

constexpr uint64_t kMiB = 1024 * 1024;

enum class Text {
    kSingleByte,  // lines of ASCII letters
    kCp932Lead,   // "亜" over and over in CP932: every byte a lead-byte value
    kCjkSample,   // real Japanese text in CP932 (UseCjkText), repeated
};

// The conversion the header asks of the stand-in library: its usual one, which checksums the
// text as it copies it, or one that costs only its copy.
enum class Conversion { kChecksum, kCopyOnly };

// A document of this size has a header and no text.
constexpr uint64_t kEmptyDocumentSize = sizeof QEL_MAGIC "\n" - 1;

// The file of real CP932 text that Text::kCjkSample repeats; aborts when it cannot serve.
void UseCjkText(const std::string& path);

// A document of `size` bytes, header included, served through HostSource.Read: each Read copies
// the next bytes into the add-in's buffer, as a host's source would.
class GeneratedDocument : hostkit::NonCopyable {
public:
    GeneratedDocument(uint64_t size, Text text, Conversion conversion = Conversion::kChecksum);

    HostSource* source() { return &record_; }
    Text text() const { return text_; }
    // What the conversion makes of it: the bytes after the header.
    uint64_t textSize() const { return size_ - headerLength_; }

    // Serves up to `capacity` bytes from the current position into `buffer`.
    int32_t Serve(unsigned char* buffer, int32_t capacity);

private:
    static int32_t ADDIN_CALL Read(HostSource* source, void* buffer, int32_t capacity);

    HostSource record_;
    uint64_t size_;
    Text text_;
    const char* header_;
    uint64_t headerLength_;
    uint64_t position_ = 0;
};

}  // namespace bench

#endif
