// The host's side of the boundary: the services record over the C runtime's allocator, and a
// source that serves a document file through Read. The accounting allocator is the host kit's.
#ifndef QELHOST_HOST_SERVICES_H
#define QELHOST_HOST_SERVICES_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "addin_interface.h"
#include "counting_allocator.h"
#include "host_platform.h"
#include "module_loader.h"
#include "non_copyable.h"
#include "temp_folder.h"

namespace qelhost {

// malloc and free behind Allocate and Release. Chunks of text belong to the host once handed
// over; it gives them back with FreeChunk.
HostServices PlainServices();
void FreeChunk(void* block);

// One source document: a file served from its first byte through Read, always filling the
// add-in's buffer until the end of the file so that only the last count is short.
struct FileSource : hostkit::NonCopyable {
    HostSource record;  // first, so that Read finds the rest from the record it is given
    InputFile file;
    int64_t delivered = 0;
    int32_t reads = 0;
    int32_t largestCapacity = 0;
    bool ended = false;   // a Read delivered less than asked: the add-in was told the document ends
    bool failed = false;  // the file could not be read; Read answered -1, so nothing of it is converted
    std::string error;

    FileSource();
    bool Open(const std::string& path, std::string* openError) { return file.Open(path, openError); }
};

}  // namespace qelhost

#endif
