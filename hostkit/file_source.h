// A document file served to the add-in as a host serves one: opened with the platform's own wide
// calls (a name in any script), read from its first byte through HostSource.Read in full buffers
// until its end, with what was asked and delivered counted.
#ifndef QELALTF_HOSTKIT_FILE_SOURCE_H
#define QELALTF_HOSTKIT_FILE_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "addin_interface.h"
#include "non_copyable.h"

namespace hostkit {

// A file opened for reading (UTF-8 path); closed with the object.
class InputFile : NonCopyable {
public:
    ~InputFile();

    // A regular file alone, opened without waiting on it; false with a one-line reason: "no such
    // file: PATH", "PATH is a directory; ...", "PATH is a FIFO, not a file; ..." (a device, a pipe,
    // a console, NUL), the system's words for a refusal.
    bool Open(const std::string& path, std::string* error);
    // Reads up to `capacity` bytes; `*count` is 0 at the end of the file.
    bool Read(void* buffer, size_t capacity, size_t* count, std::string* error);
    int64_t size() const { return size_; }

private:
#if defined(_WIN32)
    void* handle_ = reinterpret_cast<void*>(static_cast<intptr_t>(-1));
#else
    int fd_ = -1;
#endif
    int64_t size_ = 0;
};

// One source document: the file served from its first byte, always filling the add-in's buffer
// until the end of the file, so that only the last count is short. A read that fails answers -1,
// so that the add-in never converts part of it.
struct FileSource : NonCopyable {
    HostSource record;  // first, so that Read finds the rest from the record it is given
    InputFile file;
    int64_t delivered = 0;
    int32_t reads = 0;
    int32_t largestCapacity = 0;
    bool ended = false;   // a Read delivered less than asked: the add-in was told the document ends
    bool failed = false;  // the file could not be read; Read answered -1
    std::string error;

    FileSource();
    bool Open(const std::string& path, std::string* openError) { return file.Open(path, openError); }
};

}  // namespace hostkit

#endif
