#include "host_services.h"

#include <cstdlib>

namespace qelhost {
namespace {

void* ADDIN_CALL PlainAllocate(HostServices* /*services*/, uint32_t size) {
    return std::malloc(size != 0 ? size : 1);
}

void ADDIN_CALL PlainRelease(HostServices* /*services*/, void* block) {
    std::free(block);
}

// Serves the file in full buffers; a short count, the end of the file, is the add-in's sign that
// the document ends. A read that fails answers -1, so that the add-in never converts part of it.
int32_t ADDIN_CALL ReadFileSource(HostSource* record, void* buffer, int32_t capacity) {
    auto* source = reinterpret_cast<FileSource*>(record);
    ++source->reads;
    if (capacity > source->largestCapacity) source->largestCapacity = capacity;
    if (source->failed) return -1;
    if (buffer == nullptr || capacity <= 0) return 0;
    size_t filled = 0;
    while (filled < static_cast<size_t>(capacity)) {
        size_t count = 0;
        if (!source->file.Read(static_cast<unsigned char*>(buffer) + filled,
                               static_cast<size_t>(capacity) - filled, &count, &source->error)) {
            source->failed = true;
            return -1;
        }
        if (count == 0) break;
        filled += count;
    }
    source->delivered += static_cast<int64_t>(filled);
    if (filled < static_cast<size_t>(capacity)) source->ended = true;
    return static_cast<int32_t>(filled);
}

}  // namespace

HostServices PlainServices() {
    HostServices services = {};
    services.Allocate = PlainAllocate;
    services.Release = PlainRelease;
    return services;
}

void FreeChunk(void* block) {
    std::free(block);
}

FileSource::FileSource() : record{} {
    record.Read = ReadFileSource;
}

}  // namespace qelhost
