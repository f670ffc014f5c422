// How long an instance keeps taking its idle helper, told by moving isolation's clock through the
// seam: a helper ends itself once it has waited its idle time for a request, so the add-in takes
// one only within half of that time, and never hands a document to a helper that is just ending.
// The program runs with isolation on (QELALTF_ISOLATE_CONVERSION=1) and finds the helper beside it
// in bin/. The clock moves for the add-in alone: the helper keeps the system's, and runs on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "document_test.h"
#include "isolation/settings.h"
#include "isolation/wire.h"
#include "platform_seam.h"
#include "processes.h"

using platform_seam::Service;

namespace {

// The idle time the add-in gave a helper on its command line, in seconds: how long the helper
// waits for a request before it ends itself. 0 when it cannot be read.
uint32_t IdleSecondsOf(int helper) {
    std::ifstream file("/proc/" + std::to_string(helper) + "/cmdline", std::ios::binary);
    bool isValue = false;
    for (std::string argument; std::getline(file, argument, '\0');) {
        if (isValue) return static_cast<uint32_t>(std::strtoul(argument.c_str(), nullptr, 10));
        isValue = argument == wire::kIdleSwitch;
    }
    return 0;
}

// The helper the instance keeps: the one helper of this process, still running.
int TheHelper() {
    const std::vector<processes::Helper> helpers = processes::HelpersOf(static_cast<int>(getpid()));
    if (helpers.size() != 1 || helpers[0].zombie) {
        ADD_FAILURE() << helpers.size() << " helpers after a document, where the instance keeps one running";
        return 0;
    }
    return helpers[0].id;
}

class IdleHelperSeamTest : public platform_seam::WithPlatformSeam<DocumentTest> {
protected:
    void SetUp() override {
        platform_seam::WithPlatformSeam<DocumentTest>::SetUp();
        ASSERT_TRUE(isolation::ReadSettings().isolate)
            << "run with QELALTF_ISOLATE_CONVERSION=1 in the environment, as ctest does: this suite "
               "needs the instance's helpers";
    }

    // Converts a document whose text names `name`, and checks that its text comes whole.
    void Convert(const std::string& name) {
        const std::string text = name + ": " + documents::Letters(3000);
        EXPECT_EQ(Joined(TextOf(text)), text) << "the text of " << name;
    }
};

TEST_F(IdleHelperSeamTest, AnIdleHelperIsTakenOnlyWithinHalfOfItsIdleTime) {
    Convert("the first document");
    ASSERT_EQ(platform_seam::Calls(Service::posix_spawn), 1) << "helpers started for the first document";
    int helper = TheHelper();
    ASSERT_NE(helper, 0);
    const uint32_t idleSeconds = IdleSecondsOf(helper);
    ASSERT_GE(idleSeconds, 4u) << "the helper's idle time, from its command line";
    const uint32_t half = idleSeconds * 1000 / 2;

    // How long the helper has waited since its last document when the next comes: a second either
    // side of half its idle time, as little as the time between a host's calls can blur.
    struct Step {
        const char* name;
        uint32_t idleMilliseconds;
        bool sameHelper;
    };
    const Step steps[] = {
        {"a document a second before half the helper's idle time", half - 1000, true},
        {"a document a second after half the helper's idle time", half + 1000, false},
    };
    int starts = 1;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        platform_seam::AdvanceClock(step.idleMilliseconds);
        Convert(step.name);
        if (!step.sameHelper) ++starts;
        EXPECT_EQ(platform_seam::Calls(Service::posix_spawn), starts)
            << (step.sameHelper ? "a helper was started where the idle one could serve"
                                : "the idle helper was taken past half its idle time");
        const int now = TheHelper();
        EXPECT_EQ(now == helper, step.sameHelper)
            << "helper " << helper << " served the last document, " << now << " runs now";
        helper = now;
    }
}

}  // namespace
