// A host's allocator that accounts for every block: behind a HostServices record, it hands out
// blocks through Allocate and takes them back through Release, keeping count.
#ifndef QELALTF_HOSTKIT_COUNTING_ALLOCATOR_H
#define QELALTF_HOSTKIT_COUNTING_ALLOCATOR_H

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "addin_interface.h"
#include "non_copyable.h"

namespace hostkit {

// Word 0 of the record points back here, so the allocator is found again from any copy of it, the
// add-in's instance included. A callback given a record that is neither this allocator's nor a
// copy of it in one of its blocks is counted as foreign; one whose word 0 leads to no allocator is
// served and counted by the newest. Safe to share between threads.
class CountingAllocator : hostkit::NonCopyable {
public:
    CountingAllocator();
    ~CountingAllocator();  // frees whatever the add-in left, after the counts have been read

    HostServices* services() { return &services_; }

    // Every Allocate answers null while set.
    void FailAllocations(bool fail) {
        Locked([&] { failAll_ = fail; });
    }
    // The n-th Allocate from now on (1 for the next) answers null; 0 cancels.
    void FailAllocationAt(int n) {
        Locked([&] { failCountdown_ = n; });
    }

    int allocateCalls() const {
        return Locked([&] { return static_cast<int>(sizes_.size()); });
    }
    int failedAllocations() const {
        return Locked([&] { return failed_; });
    }
    // The bytes of every block handed out.
    int64_t allocatedBytes() const {
        return Locked([&] { return allocatedBytes_; });
    }
    // The sizes of every Allocate call, failed ones included.
    std::vector<uint32_t> sizes() const {
        return Locked([&] { return sizes_; });
    }
    int releaseCalls() const {
        return Locked([&] { return releases_; });
    }
    // Release calls that gave back a live block.
    int releasedByAddin() const {
        return Locked([&] { return releasedByAddin_; });
    }
    size_t liveBlocks() const {
        return Locked([&] { return live_.size(); });
    }
    int64_t liveBytes() const;
    bool IsLive(void* block) const {
        return Locked([&] { return live_.count(block) != 0; });
    }
    // 0 for a block that is not live.
    uint32_t SizeOf(void* block) const {
        return Locked([&] { return live_.count(block) != 0 ? live_.at(block) : 0u; });
    }
    // Blocks given back that this allocator does not hold (a double or foreign release): by Release,
    // and by ReleaseOwned where it answered false.
    int badReleases() const {
        return Locked([&] { return badReleases_; });
    }
    // Release calls for a chunk the host had taken over (ReleaseOwned): left alone, not freed.
    int releasedChunks() const {
        return Locked([&] { return releasedChunks_; });
    }
    // Callbacks given a record that is neither this allocator's nor a copy of it.
    int foreignRecordCalls() const {
        return Locked([&] { return foreignRecordCalls_; });
    }
    // The record and block of the last Release call.
    HostServices* lastReleaseServices() const {
        return Locked([&] { return lastReleaseServices_; });
    }
    void* lastReleaseBlock() const {
        return Locked([&] { return lastReleaseBlock_; });
    }

    // Blocks taken since the last StartCall, in order: what one entry did.
    void StartCall() {
        Locked([&] { taken_.clear(); });
    }
    std::vector<void*> TakenInCall() const {
        return Locked([&] { return taken_; });
    }

    // Gives back a block the host owns (a text chunk), as a host would with its own allocator;
    // false, counted in badReleases, for a block that is not live (never taken, or given back).
    bool ReleaseOwned(void* block);
    int releasedByHost() const {
        return Locked([&] { return releasedByHost_; });
    }

private:
    // What `read` answers, read under the lock.
    template <typename Read>
    auto Locked(Read read) const -> decltype(read()) {
        std::lock_guard<std::mutex> lock(mutex_);
        return read();
    }

    static void* ADDIN_CALL Allocate(HostServices* services, uint32_t size);
    static void ADDIN_CALL Release(HostServices* services, void* block);
    static CountingAllocator* Of(HostServices* services);
    void CountRecord(HostServices* services);
    void* Take(HostServices* services, uint32_t size);
    void Give(HostServices* services, void* block);

    HostServices services_;
    mutable std::mutex mutex_;
    std::map<void*, uint32_t> live_;
    std::set<void*> handedOver_;  // chunks the host took over and freed
    std::vector<void*> taken_;
    std::vector<uint32_t> sizes_;
    bool failAll_ = false;
    int failCountdown_ = 0;
    int failed_ = 0;
    int64_t allocatedBytes_ = 0;
    int releases_ = 0;
    int releasedByAddin_ = 0;
    int releasedByHost_ = 0;
    int badReleases_ = 0;
    int releasedChunks_ = 0;
    int foreignRecordCalls_ = 0;
    HostServices* lastReleaseServices_ = nullptr;
    void* lastReleaseBlock_ = nullptr;
};

}  // namespace hostkit

#endif
