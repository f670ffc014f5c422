// A libFuzzer target for a document's whole road. The input chooses the document (its text, or
// bytes that are no document), the conversion library's answers (through the document's header
// options), the host's script of Read counts (counts outside the contract included), a failing
// Allocate, a failing platform call and the lead-byte table the platform answers from; how an
// input is read is road_input.h's, which the replay of the corpus through the built add-in shares.
// The input also chooses the reader's way of looking back at a chunk's end: the blockwise scan
// over the code page's ranges, or the walk it stands in for (on a processor without SSE2, or a
// code page that does not tell its ranges), so that both are held to the careful reader's cuts
// over every lead-byte set the input picks.
// Each road is held to what a host must see, as road.h states it: when nothing failed, the chunks
// put together are the library's text, cut exactly where a careful reader cuts it, or there is no
// text and the reason is the one the document calls for; every failing answer leaves a reason;
// and nothing is left behind but the file a failed DeleteFileA could not remove.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "addin/export.h"
#include "extract/contract.h"
#include "platform_seam.h"
#include "road.h"
#include "road_input.h"
#include "temp_folder.h"

using platform_seam::Failure;
using platform_seam::Service;

namespace {

hostkit::TempFolder* directory = nullptr;

// The stand-in conversion library's own answer, for what the host must be told.
extern "C" int32_t QelRecognizeDocument(const void* bytes, int32_t count);

// Arms the platform as the input asks: its lead-byte table, the failure that makes the reader walk
// instead of scanning in blocks (answered with that service), and the failing platform call.
std::optional<Service> ArmPlatform(const road_input::Input& input) {
    static const std::optional<Service> kWalkBecause[] = {std::nullopt, Service::IsProcessorFeaturePresent,
                                                          Service::GetCPInfo};
    const std::optional<Service> walkBecause = kWalkBecause[input.walkWay];
    platform_seam::Reset();
    platform_seam::SetLeadBytes(input.leadBytes);
    if (walkBecause) platform_seam::Fail({walkBecause, 1, platform_seam::kEveryCall});
    if (input.failPlatformCall != 0) {
        const Failure how = input.shortFailure ? Failure::kShort : Failure::kFail;
        platform_seam::Fail({std::nullopt, input.failPlatformCall, 1, how});
    }
    return walkBecause;
}

// The library's answer for the bytes Recognize read, when its one Read answered a count the add-in
// may pass on.
std::optional<int32_t> LibraryAnswer(const road_input::HostSide& side) {
    const std::vector<int32_t>& results = side.recognizeSource.results();
    const int32_t count = results.empty() ? -1 : results[0];
    if (count < 0 || count > contract::kRecognitionBytes) return std::nullopt;
    return QelRecognizeDocument(side.bytes.data(), count);
}

// Whether the road met no failure but those that only choose the reader's walk, which leave it
// clean.
bool NothingFailedBut(std::optional<Service> walkBecause, const road_input::HostSide& side) {
    int chosenFailures = 0;
    for (const platform_seam::Call& call : platform_seam::Log())
        chosenFailures += call.failed && call.service == walkBecause;
    return side.allocator.failedAllocations() == 0 && platform_seam::FailedCalls() == chosenFailures;
}

void Die(const road_input::HostSide& side, const road::Violations& violations) {
    std::fprintf(stderr, "document of %zu bytes, Allocate #%d and platform call #%d failing (0: none):\n",
                 side.bytes.size(), side.input.failAllocation, side.input.failPlatformCall);
    for (const std::string& line : violations) std::fprintf(stderr, "  %s\n", line.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    directory = new hostkit::TempFolder();  // the platform's temporary directory from now on
    std::string error;
    if (!directory->Create("qelaltf-fuzz", &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const road_input::Input input = road_input::Decode(data, size);
    const std::optional<Service> walkBecause = ArmPlatform(input);
    road_input::HostSide side(input);
    road::Host host = side.Host(directory, [] { return platform_seam::TotalCalls(); });
    // The fuzz runs convert in this process, isolation off: no helper to look for, and the look
    // through the system's processes would cost more than the input's road.
    host.lookForHelpers = false;
    AddinInterface addin = {};
    GetAddinInterface(&addin);
    const road::Outcome outcome = road::Run(addin, host, road::MaxReadsFor(side.bytes.size()));

    road::Violations violations;
    road_input::CheckTold(side, outcome, LibraryAnswer(side), &input.leadBytes,
                          NothingFailedBut(walkBecause, side), &violations);
    road::CheckNothingLeft(outcome, platform_seam::KeptByFailedDeletions(), &violations);
    if (!violations.empty()) Die(side, violations);
    // A file a failed deletion kept is the injected failure's, not the next input's.
    road::ClearFolder(*directory);
    return 0;
}
