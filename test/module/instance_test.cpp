// The module's export, its table, and the entries that belong to no document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "addin_test.h"

using ::testing::ElementsAre;

using InstanceTest = AddinTest;

// The table is first filled with 0xA5 bytes, so any entry the call skipped would still hold that
// pattern.
TEST_F(InstanceTest, GetAddinInterfaceFillsAllSevenEntriesAndReturnsItsArgument) {
    AddinInterface first;
    std::memset(&first, 0xA5, sizeof first);
    ASSERT_EQ(entry()(&first), &first);
    // unwritten is the same 0xA5 pattern at a pointer's width: the value a skipped entry would
    // still hold.
    void* unwritten;
    std::memset(&unwritten, 0xA5, sizeof unwritten);
    // The table is read as seven pointers in a row, the layout both loops below rely on.
    void* const* entries = reinterpret_cast<void* const*>(&first);
    for (int i = 0; i < 7; ++i) {
        EXPECT_NE(entries[i], nullptr) << "entry " << i;
        EXPECT_NE(entries[i], unwritten) << "entry " << i << " was not written";
    }
    // Each pair i < j is compared once, 21 pairs for seven entries, so no two entries share an
    // address.
    for (int i = 0; i < 7; ++i) {
        for (int j = i + 1; j < 7; ++j) EXPECT_NE(entries[i], entries[j]) << "entries " << i << " and " << j;
    }

    // This table starts zeroed rather than 0xA5, so equal bytes afterwards mean both calls wrote
    // the same seven addresses, not that both left them alone.
    AddinInterface second = {};
    ASSERT_EQ(entry()(&second), &second);
    EXPECT_EQ(std::memcmp(&first, &second, sizeof first), 0) << "a second call gives other entries";
}

TEST_F(InstanceTest, GetAddinInterfaceTakesNothingFromTheHost) {
    // The fixture's own instance already counts as an Allocate, so the count is compared with its
    // value before the call rather than with zero.
    const int before = host.allocateCalls();
    AddinInterface table = {};
    entry()(&table);
    EXPECT_EQ(host.allocateCalls(), before);
    EXPECT_EQ(entry()(nullptr), nullptr) << "no table to fill";
    EXPECT_EQ(Reason(), "ERROR_INVALID_PARAMETER");
}

// The record comes from a separate allocator, and words 3 and 4 get marker values, so a
// byte-for-byte copy can be told apart from a default record.
TEST_F(InstanceTest, CreateInstanceCopiesAllFiveWordsIntoOneBlock) {
    hostkit::CountingAllocator other;
    HostServices record = *other.services();
    record.hostWord3 = reinterpret_cast<void*>(uintptr_t(0x3333));
    record.hostWord4 = reinterpret_cast<void*>(uintptr_t(0x4444));

    // The second argument is a marker that the call goes past; the copy must be one block of
    // exactly sizeof(HostServices) from other's Allocate.
    HostServices* copy = addin().CreateInstance(&record, reinterpret_cast<void*>(uintptr_t(0xBAD)));
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, &record);
    EXPECT_THAT(other.sizes(), ElementsAre(sizeof(HostServices)));
    EXPECT_EQ(std::memcmp(copy, &record, sizeof record), 0) << "the instance differs from the record";

    // Later changes to the host's record do not reach the instance.
    record.hostWord3 = nullptr;
    EXPECT_EQ(copy->hostWord3, reinterpret_cast<void*>(uintptr_t(0x3333)));

    EXPECT_EQ(addin().DestroyInstance(copy), 1);
    EXPECT_EQ(other.liveBlocks(), 0u);
}

// Each of three failure paths is checked by a null result and its reason: a null record, a record
// without Allocate, and an allocator that answers null.
TEST_F(InstanceTest, CreateInstanceFailsCleanlyAndSaysWhy) {
    EXPECT_EQ(addin().CreateInstance(nullptr, nullptr), nullptr) << "null services";
    EXPECT_EQ(Reason(), "ERROR_INVALID_PARAMETER");
    HostServices noAllocator = *host.services();
    noAllocator.Allocate = nullptr;
    EXPECT_EQ(addin().CreateInstance(&noAllocator, nullptr), nullptr) << "a record without Allocate";
    EXPECT_EQ(Reason(), "ERROR_INVALID_PARAMETER");

    hostkit::CountingAllocator refusing;
    refusing.FailAllocations(true);
    EXPECT_EQ(addin().CreateInstance(refusing.services(), nullptr), nullptr) << "allocator answers null";
    EXPECT_EQ(Reason(), "ERROR_NOT_ENOUGH_MEMORY");
    // One Allocate attempt and no Release: the failed call does not retry and has no block to give
    // back.
    EXPECT_EQ(refusing.allocateCalls(), 1);
    EXPECT_EQ(refusing.releaseCalls(), 0);
    EXPECT_EQ(refusing.liveBlocks(), 0u);
}

TEST_F(InstanceTest, DestroyInstanceReleasesTheInstanceThroughItself) {
    hostkit::CountingAllocator other;
    HostServices* copy = addin().CreateInstance(other.services(), nullptr);
    ASSERT_NE(copy, nullptr);

    // Release is reached through the copy, so both its services argument and its block argument
    // are the copy's own address.
    EXPECT_EQ(addin().DestroyInstance(copy), 1);
    EXPECT_EQ(other.releaseCalls(), 1);
    EXPECT_EQ(other.lastReleaseServices(), copy) << "Release's first argument";
    EXPECT_EQ(other.lastReleaseBlock(), copy) << "Release's second argument";
    EXPECT_EQ(other.liveBlocks(), 0u);
}

TEST_F(InstanceTest, DestroyInstanceOfNullCallsNothing) {
    const int releases = host.releaseCalls();
    EXPECT_EQ(addin().DestroyInstance(nullptr), 0);
    EXPECT_EQ(Reason(), "ERROR_INVALID_PARAMETER");
    EXPECT_EQ(host.releaseCalls(), releases);
}

TEST_F(InstanceTest, NoopAnswersOneForAnyArgument) {
    int something = 0;
    EXPECT_EQ(addin().Noop(nullptr), 1);
    EXPECT_EQ(addin().Noop(&something), 1);
    EXPECT_EQ(addin().Noop(instance), 1);
    // The single Allocate counted is the fixture's instance, so Noop allocated nothing.
    EXPECT_EQ(host.allocateCalls(), 1) << "only the fixture's instance";
}
