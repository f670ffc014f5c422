// The fixture every suite shares: the add-in's table, a fresh counting allocator and instance, and
// a temporary directory of the test's own that must be empty, with every block given back, when
// the test ends.
#ifndef QELALTF_TEST_ADDIN_TEST_H
#define QELALTF_TEST_ADDIN_TEST_H

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "addin_module.h"
#include "counting_allocator.h"
#include "scripted_source.h"
#include "temp_dir.h"
#include "tested_addin.h"

class AddinTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    static const AddinInterface& addin() { return table_; }
    static GetAddinInterfaceFunction entry() { return entry_; }

    // What the stand-in conversion library saw; a failure when another library is loaded.
    QelStandInJournal Journal();

    // The reason the last entry called left, by name (ERROR_..., ADDIN_ERROR_...): read it right
    // after the entry. ForgetReason sets a value no entry leaves, so that an answer that leaves
    // none shows as "no reason".
    static std::string Reason();
    static void ForgetReason();

    // Destroys the instance and makes another, as a host that leaves a temporary folder does: an
    // isolated instance's helper started ahead of need has its workspace in the folder that was
    // the temporary one when it started, and goes with the instance.
    void RenewInstance();

    hostkit::CountingAllocator host;
    HostServices* instance = nullptr;
    std::unique_ptr<temp_dir::ScopedTempDir> tmp;

private:
    static GetAddinInterfaceFunction entry_;
    static std::string error_;
    static AddinInterface table_;
};

#endif
