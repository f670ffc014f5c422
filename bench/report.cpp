#include "report.h"

#include <fstream>
#include <iomanip>
#include <sstream>

#include "documents.h"
#include "host.h"

namespace bench {
namespace {

std::string Fixed(double value, int digits) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(digits) << value;
    return s.str();
}

double MBps(const Side& side, const Median& median) {
    return static_cast<double>(side.bytes) / median.seconds / 1e6;
}

// The work of one run: its bytes, or the run itself for a fixed cost.
double Work(const Side& side) {
    return side.bytes > 0 ? static_cast<double>(side.bytes) : 1.0;
}

// The speed of side `a` beside side `b`, by wall clock [and by processor time]; for what isolation
// costs, the time of `a` beside that of `b`, by wall clock.
std::string Ratio(const Comparison& comparison, const Side& a, const Median& am, const Side& b,
                  const Median& bm) {
    const double speeds = Work(a) / am.seconds / (Work(b) / bm.seconds);
    if (comparison.costs) return "time " + Fixed(1 / speeds, 3);
    std::string text = Fixed(speeds, 3);
    if (a.bytes == b.bytes && am.cpuSeconds > 0 && bm.cpuSeconds > 0) {
        text += " [" + Fixed(bm.cpuSeconds / am.cpuSeconds, 3) + "]";
    }
    return text;
}

}  // namespace

void Report(const std::vector<Measured>& measured, std::ostream& out) {
    out << "\nmedians; ratios are speeds (above 1: the add-in is faster), by wall clock [and by processor\n"
           "time]; MB = 10^6 bytes, us a run. naive: the naive floor; limit: 64 KiB writes and reads, one\n"
           "copy; contract: the least an add-in must do (1 KiB Reads, 10 KiB spool writes, whole-chunk\n"
           "reads, no look-back); single-byte: the add-in's reader on single-byte text; temp-files: two\n"
           "made and deleted; one-thread: the add-in's road alone. isolated/in-process time: what\n"
           "converting in a helper process costs (above 1: isolated takes longer; the 64 MiB road aims at\n"
           "1.05 or below), by wall clock; /s: documents a second; mixed: in process while an isolated\n"
           "instance lives in the program\n";
    for (const Measured& m : measured) {
        const std::vector<Side>& sides = m.comparison->sides;
        const bool fixedCost = sides[0].bytes == 0;
        const bool perSecond = fixedCost && m.comparison->perSecond;
        out << std::left << std::setw(20) << m.comparison->name << std::right;
        for (size_t i = 0; i < sides.size(); ++i) {
            const double seconds = m.sides[i].seconds / m.comparison->callsPerRun;
            const double figure = perSecond   ? 1 / seconds
                                  : fixedCost ? seconds * 1e6
                                              : MBps(sides[i], m.sides[i]);
            out << "  " << sides[i].label << " " << std::setw(7) << Fixed(figure, figure < 10 ? 3 : 1);
        }
        out << (perSecond ? " /s" : fixedCost ? " us" : " MB/s");
        for (size_t i = 1; i < sides.size(); ++i) {
            out << "   " << sides[0].label << "/" << sides[i].label << " "
                << Ratio(*m.comparison, sides[0], m.sides[0], sides[i], m.sides[i]);
        }
        out << "\n";
    }
}

void WriteChartData(const std::vector<Measured>& measured, const std::string& path) {
    std::ofstream data(path);
    if (!data) Fail("cannot write " + path);
    bool headed = false;
    for (const Measured& m : measured) {
        if (!m.comparison->charted) continue;
        const std::vector<Side>& sides = m.comparison->sides;
        if (!headed) {
            data << "# MiB";
            for (const Side& side : sides) data << "  " << side.label << "_MBps";
            data << "  (wall clock, median)\n";
            headed = true;
        }
        data << sides[0].bytes / kMiB;
        for (size_t i = 0; i < sides.size(); ++i) data << " " << MBps(sides[i], m.sides[i]);
        data << "\n";
    }
}

}  // namespace bench
