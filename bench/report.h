// The figures of a run: for each comparison one line with its sides' speeds and the add-in's side
// beside each floor, and the rows of the throughput chart that bench/throughput.gp draws.
#ifndef QELALTF_BENCH_REPORT_H
#define QELALTF_BENCH_REPORT_H

#include <ostream>
#include <string>
#include <vector>

#include "comparisons.h"

namespace bench {

// The median of one side's repetitions, per run: wall-clock seconds, and the processor time the
// program used, 0 where it was not measured. The processor time leaves out other programs' share
// of a busy machine.
struct Median {
    double seconds;
    double cpuSeconds;
};

// A comparison that ran, and the medians of its sides, in the order of its sides.
struct Measured {
    const Comparison* comparison;
    std::vector<Median> sides;
};

// Prints each comparison's line: ratios are speeds (above 1 the add-in is faster), by wall clock
// and, where both sides did the same work and the processor time was measured, by processor time.
void Report(const std::vector<Measured>& measured, std::ostream& out);

// Writes the charted comparisons to `path`, a row each: the size in MiB, then each side's MB/s.
void WriteChartData(const std::vector<Measured>& measured, const std::string& path);

}  // namespace bench

#endif
