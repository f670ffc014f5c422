// The benchmark's cases: each a comparison of one side of the add-in's with the floors it is
// measured against. The sides of a comparison run interleaved, repetition by repetition, so that a
// slow moment of the machine falls on all of them, and its ratios are the add-in's side beside
// each floor.
#ifndef QELALTF_BENCH_COMPARISONS_H
#define QELALTF_BENCH_COMPARISONS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// One side of a comparison. Only `timed` is timed; `setup` and `teardown`, which may be empty, run
// around each timed call. `timed` answers the bytes it moved, which must be `bytes`.
struct Side {
    std::string label;  // "add-in", "naive", "limit", "single-byte", ...
    uint64_t bytes;     // moved by each run; 0 for a fixed cost
    std::function<uint64_t()> timed;
    std::function<void()> setup;
    std::function<void()> teardown;
};

struct Comparison {
    std::string name;         // "road/16MiB", "reader/cjk-real", ...: what --only matches
    std::vector<Side> sides;  // the add-in's first, then the floors it is set beside
    bool charted = false;     // a row of the throughput chart: the size in MiB, then each side's MB/s
    // What isolation costs: the first side's time beside each other side's (above 1: it takes
    // longer), by wall clock only, for a helper's processor time is not this program's.
    bool costs = false;
    bool perSecond = false;  // a fixed cost shown as runs a second rather than microseconds a run
    int callsPerRun = 1;     // a fixed cost's run makes this many calls; its figures are per call
};

// Every comparison, in the order they run: the whole road at each size with each conversion, the
// reader on each text (real CJK text only when `cjkText`), the fixed cost of a document, what
// converting in helper processes costs, and the road in 1, 2, ... threads at once.
std::vector<Comparison> AllComparisons(const std::vector<uint64_t>& roadSizesMiB,
                                       const std::vector<uint64_t>& threadCounts, bool cjkText);

}  // namespace bench

#endif
