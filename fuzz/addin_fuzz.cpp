// A libFuzzer target for a document's whole road. The input chooses the document (its text, or
// bytes that are no document), the conversion library's answers (through the document's header
// options), the host's script of Read counts (counts outside the contract included), a failing
// Allocate, a failing platform call and the lead-byte table the platform answers from. After each
// road: no file left but the one a failed DeleteFileA could not remove, every block back, no
// descriptor open, the library never called with a file at the text path; when nothing failed,
// the chunks put together are the library's text, cut exactly where a careful reader cuts it, or
// there is no text and the reason is the one the document calls for; every failing answer leaves a
// reason. How an input is read is road_input.h's, which the replay of the corpus through the built
// add-in shares.
// The input also chooses the reader's way of looking back at a chunk's end: the blockwise scan
// over the code page's ranges, or the walk it stands in for (on a processor without SSE2, or a
// code page that does not tell its ranges), so that both are held to the careful reader's cuts
// over every lead-byte set the input picks.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "addin/export.h"
#include "addin_module.h"
#include "counting_allocator.h"
#include "platform_seam.h"
#include "road.h"
#include "road_input.h"
#include "scripted_source.h"
#include "temp_folder.h"
#include "text.h"

using platform_seam::Failure;
using platform_seam::Service;

namespace {

hostkit::TempFolder* directory = nullptr;

// The stand-in conversion library's own answer, for what the host must be told.
extern "C" int32_t QelRecognizeDocument(const void* bytes, int32_t count);

void Die(const std::string& what, const road::Violations& violations) {
    std::fprintf(stderr, "%s\n", what.c_str());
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
    static const std::optional<Service> kWays[] = {std::nullopt, Service::IsProcessorFeaturePresent,
                                                   Service::GetCPInfo};
    const std::optional<Service> walkBecause = kWays[input.walkWay];
    const Failure how = input.shortFailure ? Failure::kShort : Failure::kFail;

    platform_seam::Reset();
    platform_seam::SetLeadBytes(input.leadBytes);
    if (walkBecause) platform_seam::Fail({walkBecause, 1, platform_seam::kEveryCall});
    if (input.failPlatformCall != 0) platform_seam::Fail({std::nullopt, input.failPlatformCall, 1, how});
    addin_module::ResetJournal();

    const std::string bytes = input.document.Bytes();
    hostkit::CountingAllocator allocator;
    if (input.failAllocation != 0) allocator.FailAllocationAt(input.failAllocation);
    hostkit::ScriptedSource recognizeSource(bytes, input.recognizeScript);
    hostkit::ScriptedSource openSource(bytes, input.openScript);
    road::Host host{&allocator, &recognizeSource, &openSource, [] { return platform_seam::TotalCalls(); }};
    AddinInterface addin = {};
    GetAddinInterface(&addin);

    const int handlesBefore = road::OpenHandles();
    const road::Outcome outcome = road::Run(addin, host, road::MaxReadsFor(bytes.size()));
    const int handlesAfter = road::OpenHandles();

    road::Violations violations;
    const auto report = [&violations](const std::string& line) { violations.push_back(line); };

    // What the host was told. Failures that only choose the walk leave the road clean.
    const int32_t count = recognizeSource.results().empty() ? -1 : recognizeSource.results()[0];
    const std::optional<int32_t> libraryAnswer =
        count >= 0 && count <= 100 ? std::optional<int32_t>(QelRecognizeDocument(bytes.data(), count))
                                   : std::nullopt;
    int chosenFailures = 0;
    for (const platform_seam::Call& call : platform_seam::Log())
        chosenFailures += call.failed && call.service == walkBecause;
    const bool nothingFailed =
        allocator.failedAllocations() == 0 && platform_seam::FailedCalls() == chosenFailures;
    road_input::CheckTold(input, outcome, recognizeSource.results(), openSource.results(),
                          openSource.delivered(), libraryAnswer, &input.leadBytes, nothingFailed,
                          &violations);

    // What the road left.
    std::vector<std::string> allowed;
    for (const platform_seam::Call& call : platform_seam::Log()) {
        if (call.failed && call.service == Service::DeleteFileA) {
            allowed.push_back(std::filesystem::path(call.path).filename().string());
        }
    }
    for (const std::string& file : directory->Files()) {
        if (std::find(allowed.begin(), allowed.end(), file) == allowed.end())
            report("file " + file + " left behind");
    }
    if (allocator.liveBlocks() != 0)
        report(std::to_string(allocator.liveBlocks()) + " blocks not given back");
    if (allocator.badReleases() != 0)
        report(std::to_string(allocator.badReleases()) + " releases of blocks not live");
    if (handlesAfter != handlesBefore) {
        report("open descriptors went from " + std::to_string(handlesBefore) + " to " +
               std::to_string(handlesAfter));
    }
    QelStandInJournal journal = {};
    if (addin_module::ReadJournal(&journal) && journal.textPathExistedCalls != 0) {
        report("the conversion library was called with a file at the text path");
    }
    if (!violations.empty()) {
        Die("document of " + std::to_string(bytes.size()) + " bytes, Allocate #" +
                std::to_string(input.failAllocation) + " and platform call #" +
                std::to_string(input.failPlatformCall) + " failing (0: none):",
            violations);
    }

    // A file a failed deletion kept is the injected failure's, not the next input's.
    for (const std::string& file : directory->Files()) {
        std::error_code ignored;
        std::filesystem::remove(std::filesystem::path(directory->path()) / file, ignored);
    }
    return 0;
}
