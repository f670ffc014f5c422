/*
 * Keeps the add-in's entry and table in statics found once, and gives each test a fresh temporary
 * directory, cleared journal and instance. TearDown destroys the instance, then requires an empty
 * directory and every block given back.
 */
#include "addin_test.h"

#include <gmock/gmock.h>

#include "addin_reason.h"

GetAddinInterfaceFunction AddinTest::entry_ = nullptr;
std::string AddinTest::error_;
AddinInterface AddinTest::table_ = {};

void AddinTest::SetUpTestSuite() {
    // The statics outlive each suite, so the lookup runs once per program; a failed lookup leaves
    // error_ set, is not retried, and every SetUp fails with it.
    if (entry_ == nullptr && error_.empty()) {
        entry_ = FindTestedAddin(&error_);
        if (entry_ != nullptr) entry_(&table_);
    }
}

void AddinTest::SetUp() {
    ASSERT_NE(entry_, nullptr) << error_;
    tmp = std::make_unique<temp_dir::ScopedTempDir>();
    // Cleared before the instance is made, so the journal holds only this test's calls.
    addin_module::ResetJournal();
    instance = addin().CreateInstance(host.services(), nullptr);
    ASSERT_NE(instance, nullptr) << "CreateInstance over a working allocator";
}

void AddinTest::TearDown() {
    if (instance != nullptr) {
        EXPECT_EQ(addin().DestroyInstance(instance), 1);
    }
    if (tmp == nullptr) return;  // SetUp stopped before anything was made: no add-in to test
    EXPECT_THAT(tmp->Files(), ::testing::IsEmpty()) << "files left in " << tmp->path();
    EXPECT_EQ(host.liveBlocks(), 0u) << "blocks the add-in took and did not give back";
    EXPECT_EQ(host.badReleases(), 0) << "releases of blocks that were not live";
    tmp.reset();
}

void AddinTest::RenewInstance() {
    EXPECT_EQ(addin().DestroyInstance(instance), 1);
    instance = addin().CreateInstance(host.services(), nullptr);
    ASSERT_NE(instance, nullptr);
}

std::string AddinTest::Reason() {
    const uint32_t reason = TestedLastError();
    return reason == kNoReason ? "no reason" : hostkit::ReasonName(reason);
}

void AddinTest::ForgetReason() {
    SetTestedLastError(kNoReason);
}

QelStandInJournal AddinTest::Journal() {
    QelStandInJournal journal = {};
    if (!addin_module::ReadJournal(&journal)) {
        // A non-fatal failure: the test goes on with a zeroed journal.
        ADD_FAILURE() << "the loaded conversion library keeps no journal; run with the stand-in";
    }
    return journal;
}
