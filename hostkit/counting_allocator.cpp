#include "counting_allocator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace hostkit {
namespace {

// The allocators alive, newest last: a callback finds its allocator here by the record's word 0,
// and one given a record that leads to none is counted by the newest instead of being followed.
std::mutex registryMutex;
std::vector<CountingAllocator*> registry;

}  // namespace

// Words 3 and 4 are the host's own, which a copy must carry over unchanged: values no copy
// would hold by chance.
CountingAllocator::CountingAllocator()
    : services_{this, &Allocate, &Release, reinterpret_cast<void*>(static_cast<uintptr_t>(0x51E1)),
                &services_} {
    std::lock_guard<std::mutex> lock(registryMutex);
    registry.push_back(this);
}

CountingAllocator::~CountingAllocator() {
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        registry.erase(std::find(registry.begin(), registry.end(), this));
    }
    for (auto& [block, size] : live_) std::free(block);
}

int64_t CountingAllocator::liveBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    int64_t bytes = 0;
    for (const auto& block : live_) bytes += block.second;
    return bytes;
}

bool CountingAllocator::ReleaseOwned(void* block) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = live_.find(block);
    if (found == live_.end()) {
        ++badReleases_;
        return false;
    }
    live_.erase(found);
    handedOver_.insert(block);  // noted before the block goes: its address is all that is kept
    std::free(block);
    ++releasedByHost_;
    return true;
}

CountingAllocator* CountingAllocator::Of(HostServices* services) {
    std::lock_guard<std::mutex> lock(registryMutex);
    for (CountingAllocator* allocator : registry) {
        if (services == &allocator->services_) return allocator;
        if (services != nullptr && services->hostWord0 == allocator) return allocator;
    }
    return registry.back();
}

void* ADDIN_CALL CountingAllocator::Allocate(HostServices* services, uint32_t size) {
    return Of(services)->Take(services, size);
}

void ADDIN_CALL CountingAllocator::Release(HostServices* services, void* block) {
    Of(services)->Give(services, block);
}

// Called with the lock held.
void CountingAllocator::CountRecord(HostServices* services) {
    const bool copy = live_.count(services) != 0 && services->hostWord0 == this;
    if (services != &services_ && !copy) ++foreignRecordCalls_;
}

void* CountingAllocator::Take(HostServices* services, uint32_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    CountRecord(services);
    sizes_.push_back(size);
    const bool failThis = failAll_ || (failCountdown_ > 0 && --failCountdown_ == 0);
    if (failThis) {
        ++failed_;
        return nullptr;
    }
    void* block = std::malloc(std::max<uint32_t>(size, 1));
    if (block == nullptr) {
        ++failed_;
        return nullptr;
    }
    // A pattern, so that a reader of bytes never written shows up in the text.
    std::memset(block, 0xCD, size);
    live_[block] = size;
    allocatedBytes_ += size;
    handedOver_.erase(block);  // the address of a freed chunk, given out again
    taken_.push_back(block);
    return block;
}

void CountingAllocator::Give(HostServices* services, void* block) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++releases_;
    lastReleaseServices_ = services;
    lastReleaseBlock_ = block;
    CountRecord(services);
    auto found = live_.find(block);
    if (found == live_.end()) {
        ++badReleases_;
        if (handedOver_.count(block) != 0) ++releasedChunks_;  // the host's block now: left alone
        return;
    }
    // Scribble over the block first: a use after release shows as wrong data rather than luck.
    std::memset(block, 0xDD, found->second);
    std::free(block);
    live_.erase(found);
    ++releasedByAddin_;
}

}  // namespace hostkit
