/*
 * Supplies the host's callbacks over malloc and free: a plain pair, and an accounting pair that
 * sends every call to the one current Accounting. That Accounting records each block's size in
 * live_ until the add-in releases it or the host takes it over as a chunk. FileSource's Read
 * callback fills the add-in's buffer from an InputFile, counting calls and bytes and marking the
 * end or a failure. An Accounting must exist before the add-in calls its callbacks, because they
 * reach it only through current_.
 */
#include "host_services.h"

#include <cstdlib>

namespace qelhost {
namespace {

void* ADDIN_CALL PlainAllocate(HostServices* /*services*/, uint32_t size) {
    // A request for zero bytes still gets a distinct one-byte block, so a null return means malloc
    // itself failed.
    return std::malloc(size != 0 ? size : 1);
}

void ADDIN_CALL PlainRelease(HostServices* /*services*/, void* block) {
    std::free(block);
}

// Serves the file in full buffers; a short count, the end of the file or a failed read, is the
// add-in's sign that the document ends.
int32_t ADDIN_CALL ReadFileSource(HostSource* record, void* buffer, int32_t capacity) {
    auto* source = reinterpret_cast<FileSource*>(record);
    ++source->reads;
    // Counted before the checks, so calls with a null buffer or a capacity of zero or less still
    // show in reads and largestCapacity.
    if (capacity > source->largestCapacity) source->largestCapacity = capacity;
    // After one failed read every later call returns 0 without touching the file again.
    if (buffer == nullptr || capacity <= 0 || source->failed) return 0;
    size_t filled = 0;
    // Loops because one file read may return fewer bytes than asked. For example, capacity 4096 on
    // a 5000-byte file gives 4096, then 904 with ended set, then 0.
    while (filled < static_cast<size_t>(capacity)) {
        size_t count = 0;
        if (!source->file.Read(static_cast<unsigned char*>(buffer) + filled,
                               static_cast<size_t>(capacity) - filled, &count, &source->error)) {
            source->failed = true;
            break;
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

// ---- accounting ----

Accounting* Accounting::current_ = nullptr;

// Becomes the current instance. Constructing a second one sends the callbacks to it, and
// destroying the first then leaves current_ alone.
Accounting::Accounting() {
    services_.Allocate = Allocate;
    services_.Release = Release;
    // The host's own words, which the instance must carry over unchanged.
    services_.hostWord0 = &services_;
    services_.hostWord3 = reinterpret_cast<void*>(static_cast<uintptr_t>(0x51E1));
    services_.hostWord4 = this;
    current_ = this;
}

Accounting::~Accounting() {
    for (const auto& block : live_) std::free(block.first);
    if (current_ == this) current_ = nullptr;
}

void Accounting::CountRecord(HostServices* services) {
    // Accepts its own services_ or the instance record once set. Any other pointer only raises
    // foreignRecordCalls, and the call still goes ahead.
    if (services != &current_->services_ && services != current_->instance) ++current_->foreignRecordCalls;
}

void* ADDIN_CALL Accounting::Allocate(HostServices* services, uint32_t size) {
    Accounting* self = current_;
    CountRecord(services);
    void* block = std::malloc(size != 0 ? size : 1);
    if (block == nullptr) {
        ++self->failedAllocations;
        return nullptr;
    }
    ++self->allocations;
    self->allocatedBytes += size;
    self->live_[block] = size;
    self->handedOver_.erase(block);  // the address of a freed chunk, given out again
    self->taken_.push_back(block);
    return block;
}

void ADDIN_CALL Accounting::Release(HostServices* services, void* block) {
    Accounting* self = current_;
    CountRecord(services);
    if (self->handedOver_.count(block) != 0) {
        ++self->releasedChunks;  // the host's block now: left alone, the host frees it
        return;
    }
    auto found = self->live_.find(block);
    // This also covers a null block, since Allocate never puts null in live_.
    if (found == self->live_.end()) {
        ++self->badReleases;
        return;
    }
    self->live_.erase(found);
    ++self->releasedByAddin;
    std::free(block);
}

uint32_t Accounting::SizeOf(void* block) const {
    auto found = live_.find(block);
    return found != live_.end() ? found->second : 0;
}

// Once the address is in handedOver_, a later Release of it by the add-in is counted in
// releasedChunks instead of being freed twice. This lasts until malloc hands the same address out
// again.
bool Accounting::TakeChunk(void* block) {
    auto found = live_.find(block);
    if (found == live_.end()) return false;
    live_.erase(found);
    handedOver_.insert(block);
    ++freedByHost;
    std::free(block);
    return true;
}

int64_t Accounting::LiveBytes() const {
    int64_t bytes = 0;
    // Sums the sizes asked for, so a zero-size request counts 0 bytes though one byte was taken.
    for (const auto& block : live_) bytes += block.second;
    return bytes;
}

}  // namespace qelhost
