// The benchmarks, natively and under Wine alike: each comparison's sides run interleaved,
// repetition by repetition, so that a slow moment of the machine falls on all of them; the median
// of the repetitions counts.
//
//   qelaltf_bench [--sizes=1,16,256] [--repetitions=5] [--data=PATH] [--threads=1,2]
//                 [--cjk-text=PATH] [--only=PREFIX]
//
//   --sizes        road sizes in MiB          --repetitions  repetitions of which the median counts
//   --data         the throughput table for gnuplot (bench/throughput.gp)
//   --threads      documents side by side in the threads comparisons
//   --cjk-text     real text in CP932 for the reader (make bench converts Debian's Japanese manual
//                  pages); without it that comparison is left out
//   --only         the comparisons whose name begins so, e.g. --only=threads/
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <time.h>
#endif

#include "addin_side.h"
#include "comparisons.h"
#include "documents.h"
#include "host.h"
#include "report.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each timed sample lasts at least this long, by running the side as often as it takes.
constexpr double kSampleSeconds = 0.2;

struct Options {
    std::vector<uint64_t> roadSizesMiB = {1, 16, 256};
    int repetitions = 5;
    std::string dataPath;
    std::vector<uint64_t> threads = {1, 2};
    std::string cjkTextPath;
    std::string only;
};

std::vector<uint64_t> ParseCounts(const std::string& list, const char* option) {
    std::vector<uint64_t> counts;
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        const uint64_t count = std::strtoull(item.c_str(), nullptr, 10);
        if (count == 0)
            bench::Fail(std::string(option) + " takes a list of whole numbers, as in " + option + "1,16");
        counts.push_back(count);
    }
    return counts;
}

Options ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&arg](const char* flag) { return arg.substr(std::strlen(flag)); };
        if (arg.rfind("--data=", 0) == 0) {
            options.dataPath = value("--data=");
        } else if (arg.rfind("--sizes=", 0) == 0) {
            options.roadSizesMiB = ParseCounts(value("--sizes="), "--sizes=");
        } else if (arg.rfind("--threads=", 0) == 0) {
            options.threads = ParseCounts(value("--threads="), "--threads=");
        } else if (arg.rfind("--only=", 0) == 0) {
            options.only = value("--only=");
        } else if (arg.rfind("--cjk-text=", 0) == 0) {
            options.cjkTextPath = value("--cjk-text=");
        } else if (arg.rfind("--repetitions=", 0) == 0) {
            options.repetitions = std::max(1, std::atoi(value("--repetitions=").c_str()));
        } else {
            bench::Fail("unknown argument " + arg);
        }
    }
    return options;
}

// The processor time this program has used, all its threads together; 0 under Windows, where
// Wine counts it in ticks of several milliseconds and leaves out the wineserver's part of every
// file call, so that it would mislead.
double ProcessSeconds() {
#if defined(_WIN32)
    return 0;
#else
    timespec now = {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
#endif
}

std::string SideName(const bench::Comparison& comparison, const bench::Side& side) {
    return comparison.name + "/" + side.label;
}

// Wall-clock and processor seconds per run over `runs` runs, the setup and teardown of each left
// out. A side that moves the wrong number of bytes stops the program.
bench::Median Sample(const bench::Comparison& comparison, const bench::Side& side, int runs) {
    bench::Median total = {0, 0};
    for (int i = 0; i < runs; ++i) {
        if (side.setup) side.setup();
        const double cpuStart = ProcessSeconds();
        const Clock::time_point start = Clock::now();
        const uint64_t moved = side.timed();
        total.seconds += std::chrono::duration<double>(Clock::now() - start).count();
        total.cpuSeconds += ProcessSeconds() - cpuStart;
        if (moved != side.bytes) {
            bench::Fail(SideName(comparison, side) + ": moved " + std::to_string(moved) + " bytes, not " +
                        std::to_string(side.bytes));
        }
        if (side.teardown) side.teardown();
    }
    return {total.seconds / runs, total.cpuSeconds / runs};
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Runs the comparison's sides interleaved and prints each side's medians.
bench::Measured Run(const bench::Comparison& comparison, int repetitions) {
    const std::vector<bench::Side>& sides = comparison.sides;
    // One run of each warms the files and tells how many runs fill a sample.
    std::vector<int> runs;
    for (const bench::Side& side : sides) {
        const double once = Sample(comparison, side, 1).seconds;
        // A side with an untimed setup would spend most of its time there: ten runs do.
        const double most = side.setup ? 10.0 : 10000.0;
        runs.push_back(static_cast<int>(std::clamp(std::ceil(kSampleSeconds / once), 1.0, most)));
    }
    std::vector<std::vector<double>> wall(sides.size()), cpu(sides.size());
    for (int rep = 0; rep < repetitions; ++rep) {
        for (size_t i = 0; i < sides.size(); ++i) {
            const bench::Median sample = Sample(comparison, sides[i], runs[i]);
            wall[i].push_back(sample.seconds);
            cpu[i].push_back(sample.cpuSeconds);  // 0 where not measured
        }
    }
    bench::Measured measured = {&comparison, {}};
    for (size_t i = 0; i < sides.size(); ++i) {
        const bench::Median median = {Median(wall[i]), Median(cpu[i])};
        measured.sides.push_back(median);
        const std::string speed =
            sides[i].bytes > 0 ? std::to_string(static_cast<int>(sides[i].bytes / median.seconds / 1e6))
                               : "-";
        std::printf("%-32s %10.4f %10.4f %10s %8d\n", SideName(comparison, sides[i]).c_str(),
                    median.seconds * 1e3, median.cpuSeconds * 1e3, speed.c_str(), runs[i]);
        std::fflush(stdout);
    }
    return measured;
}

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    std::printf("ANSI code page %u\n", GetACP());
#else
    // The native layer takes the ANSI code page from the locale's name when the add-in first asks:
    // CP932, so that the CP932 text exercises the look-back at every chunk's end.
    setenv("LC_ALL", "ja_JP.SJIS", 1);
#endif
    const Options options = ParseOptions(argc, argv);
    if (!options.cjkTextPath.empty()) bench::UseCjkText(options.cjkTextPath);
    bench::Prepare();
    bench::CheckEmptyDocument();
    bench::CheckNoFilesLeft("the empty document");
    bench::CheckHelpers("the empty document");

    const std::vector<bench::Comparison> all =
        bench::AllComparisons(options.roadSizesMiB, options.threads, !options.cjkTextPath.empty());
    std::vector<bench::Measured> measured;
    std::printf("%-32s %10s %10s %10s %8s\n", "side (medians)", "wall ms", "cpu ms", "MB/s", "runs");
    for (const bench::Comparison& comparison : all) {
        if (comparison.name.rfind(options.only, 0) != 0) continue;
        measured.push_back(Run(comparison, options.repetitions));
        bench::EndFreshInstance();
        bench::CheckNoFilesLeft(comparison.name);
        bench::CheckHelpers(comparison.name);
    }
    bench::Report(measured, std::cout);
    if (!options.dataPath.empty()) bench::WriteChartData(measured, options.dataPath);
    return 0;
}
