// The anomaly loop over the failure points a host alone can drive (every Allocate, every Read), on
// the module a host loads: natively and, in the Windows build, QELALTF.dll under Wine.
#include <gtest/gtest.h>

#include "addin_test.h"
#include "anomaly.h"

namespace {

using HostAnomalyLoop = AddinTest;

TEST_F(HostAnomalyLoop, EveryAllocateAndReadOfTheRoadIsAnsweredAndLeavesNothingBehind) {
    for (const std::string& failure : anomaly::Loop(addin(), nullptr)) ADD_FAILURE() << failure;
}

}  // namespace
