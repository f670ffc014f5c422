// Replays fuzz inputs through the add-in module as a host loads it (QELALTF.dll under Wine, or the
// native module): the host's side of each input (the document, the source's answers, a failing
// Allocate; the platform's failures are the seam build's alone) down the whole road. One line per
// input says what the host was told: Recognize's answer and reason, whether the document opened,
// the text's size and checksum or why there was none; below it, whatever broke what a host must
// see (road.h), told or left behind. Two builds that agree on every line handle the corpus alike.
//
//   qelaltf_replay FILE_OR_FOLDER...
//
// The module is the one beside the program, or $QELALTF_ADDIN.
// Exit status: 0 when every input passed its checks, 1 otherwise, 2 for a usage error.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "addin_reason.h"
#include "road.h"
#include "road_input.h"
#include "temp_folder.h"
#include "tested_addin.h"

namespace fs = std::filesystem;

namespace {

uint64_t Fnv1a(const std::string& bytes) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (unsigned char byte : bytes) hash = (hash ^ byte) * 0x100000001B3ull;
    return hash;
}

std::string ReasonOf(uint32_t reason) {
    return reason == kNoReason ? "none" : hostkit::ReasonName(reason);
}

// What the host was told of one road, platform aside: no chunk sizes, which follow the code page.
std::string Told(const road::Outcome& outcome) {
    std::ostringstream line;
    if (!outcome.created) {
        line << "no instance (" << ReasonOf(outcome.createReason) << ")";
        return line.str();
    }
    line << "recognized " << outcome.recognized;
    if (outcome.recognized == 0) line << " (" << ReasonOf(outcome.recognizeReason) << ")";
    if (!outcome.opened) {
        line << "; not opened (" << ReasonOf(outcome.openReason) << ")";
    } else {
        char checksum[20];
        std::snprintf(checksum, sizeof checksum, "%016llx",
                      static_cast<unsigned long long>(Fnv1a(outcome.text)));
        line << "; text " << outcome.text.size() << " bytes " << checksum;
        for (const road::TextCall& call : outcome.reads) {
            if (call.result == 0) line << "; ReadText 0 (" << ReasonOf(call.reason) << ")";
        }
        line << "; closed " << outcome.closed;
    }
    line << "; destroyed " << outcome.destroyed;
    return line.str();
}

std::vector<fs::path> InputsOf(const std::vector<std::string>& arguments) {
    std::vector<fs::path> inputs;
    for (const std::string& argument : arguments) {
        if (fs::is_directory(argument)) {
            for (const auto& entry : fs::directory_iterator(argument)) {
                if (entry.is_regular_file()) inputs.push_back(entry.path());
            }
        } else {
            inputs.push_back(argument);
        }
    }
    std::sort(inputs.begin(), inputs.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    return inputs;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.empty()) {
        std::fprintf(stderr, "usage: qelaltf_replay FILE_OR_FOLDER...\n");
        return 2;
    }
    std::string error;
    const GetAddinInterfaceFunction entry = FindTestedAddin(&error);
    if (entry == nullptr) {
        std::fprintf(stderr, "qelaltf_replay: %s\n", error.c_str());
        return 2;
    }
    AddinInterface addin = {};
    entry(&addin);
    hostkit::TempFolder folder;
    if (!folder.Create("qelaltf-replay", &error)) {
        std::fprintf(stderr, "qelaltf_replay: %s\n", error.c_str());
        return 2;
    }

    int failed = 0;
    const std::vector<fs::path> inputs = InputsOf(arguments);
    for (const fs::path& path : inputs) {
        std::ifstream file(path, std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const road_input::Input input =
            road_input::Decode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        road_input::HostSide side(input);
        road::Host host = side.Host(&folder);
        const road::Outcome outcome = road::Run(addin, host, road::MaxReadsFor(side.bytes.size()));

        // The platform's failures are the seam build's: here only an Allocate can fail.
        road::Violations violations;
        road_input::CheckTold(side, outcome, std::nullopt, nullptr, side.allocator.failedAllocations() == 0,
                              &violations);
        road::CheckNothingLeft(outcome, {}, &violations);
        road::ClearFolder(folder);

        std::printf("%s: %s\n", path.filename().string().c_str(), Told(outcome).c_str());
        for (const std::string& violation : violations) std::printf("  broken: %s\n", violation.c_str());
        failed += violations.empty() ? 0 : 1;
    }
    std::fprintf(stderr, "qelaltf_replay: %zu inputs, %d broke a rule\n", inputs.size(), failed);
    return failed == 0 ? 0 : 1;
}
