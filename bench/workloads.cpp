#include "workloads.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <memory>
#include <sstream>
#include <thread>
#include <tuple>

#include "addin_side.h"
#include "documents.h"
#include "floors.h"
#include "host.h"

namespace bench {
namespace {

constexpr uint64_t kReaderTextSize = 16 * kMiB;
constexpr uint64_t kThreadDocumentSize = 16 * kMiB;

// Documents side by side, one thread each; answers the bytes of all of them.
uint64_t SideBySide(int threads, uint64_t (*road)(uint64_t)) {
    if (threads == 1) return road(kThreadDocumentSize);
    std::vector<std::thread> running;
    std::vector<uint64_t> done(static_cast<size_t>(threads), 0);
    for (int i = 0; i < threads; ++i) {
        running.emplace_back([i, road, &done] { done[static_cast<size_t>(i)] = road(kThreadDocumentSize); });
    }
    for (std::thread& t : running) t.join();
    uint64_t total = 0;
    for (uint64_t d : done) total += d;
    return total;
}

uint64_t AddinPlainRoad(uint64_t size) {
    return AddinRoad(size, Text::kSingleByte, Conversion::kChecksum);
}

uint64_t NaivePlainRoad(uint64_t size) {
    return FloorRoad(Floor::kNaive, size, Text::kSingleByte, Conversion::kChecksum);
}

std::vector<uint64_t> ParseSizes(const std::string& list) {
    std::vector<uint64_t> sizes;
    std::istringstream in(list);
    std::string item;
    while (std::getline(in, item, ',')) {
        const uint64_t mib = std::strtoull(item.c_str(), nullptr, 10);
        if (mib == 0) Fail("--sizes takes sizes in MiB, as in --sizes=1,16,256");
        sizes.push_back(mib);
    }
    return sizes;
}

std::string SizeName(uint64_t mib) {
    return std::to_string(mib) + "MiB";
}

}  // namespace

Options TakeOptions(int* argc, char** argv) {
    Options options;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&arg](const char* flag) { return arg.substr(std::strlen(flag)); };
        if (arg.rfind("--data=", 0) == 0) {
            options.dataPath = value("--data=");
        } else if (arg.rfind("--sizes=", 0) == 0) {
            options.roadSizesMiB = ParseSizes(value("--sizes="));
        } else if (arg.rfind("--threads=", 0) == 0) {
            options.threads = ParseSizes(value("--threads="));
        } else if (arg.rfind("--only=", 0) == 0) {
            options.only = value("--only=");
        } else if (arg.rfind("--cjk-text=", 0) == 0) {
            options.cjkTextPath = value("--cjk-text=");
        } else if (arg.rfind("--repetitions=", 0) == 0) {
            options.repetitions = std::max(1, std::atoi(value("--repetitions=").c_str()));
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    return options;
}

void Prepare(const Options& options) {
    UseCjkText(options.cjkTextPath);
    Prepare();
    CheckEmptyDocument();
    CheckNoFilesLeft("the empty document");
}

std::vector<Case> AllCases(const Options& options) {
    std::vector<Case> cases;
    const std::function<void()> none;
    for (uint64_t mib : options.roadSizesMiB) {
        const uint64_t size = mib * kMiB;
        cases.push_back({"road/addin/" + SizeName(mib), size, 1, none,
                         [size] { return AddinRoad(size, Text::kSingleByte, Conversion::kChecksum); }, none});
        cases.push_back(
            {"road/naive/" + SizeName(mib), size, 1, none,
             [size] { return FloorRoad(Floor::kNaive, size, Text::kSingleByte, Conversion::kChecksum); },
             none});
        cases.push_back(
            {"road/limit/" + SizeName(mib), size, 1, none,
             [size] { return FloorRoad(Floor::kLimit, size, Text::kSingleByte, Conversion::kChecksum); },
             none});
    }
    // The conversion that costs only its copy, so that the add-in's own share of the road shows.
    for (uint64_t mib : options.roadSizesMiB) {
        const uint64_t size = mib * kMiB;
        cases.push_back({"copyroad/addin/" + SizeName(mib), size, 1, none,
                         [size] { return AddinRoad(size, Text::kSingleByte, Conversion::kCopyOnly); }, none});
        cases.push_back(
            {"copyroad/naive/" + SizeName(mib), size, 1, none,
             [size] { return FloorRoad(Floor::kNaive, size, Text::kSingleByte, Conversion::kCopyOnly); },
             none});
        cases.push_back(
            {"copyroad/limit/" + SizeName(mib), size, 1, none,
             [size] { return FloorRoad(Floor::kLimit, size, Text::kSingleByte, Conversion::kCopyOnly); },
             none});
    }

    std::vector<std::pair<Text, const char*>> texts = {{Text::kSingleByte, "single-byte"},
                                                       {Text::kCp932Lead, "cp932-lead"}};
    if (!options.cjkTextPath.empty()) texts.push_back({Text::kCjkSample, "cjk-real"});
    for (const auto& [text, name] : texts) {
        auto reader = std::make_shared<AddinReader>(kReaderTextSize, text);
        cases.push_back({std::string("reader/addin/") + name, kReaderTextSize, 1,
                         [reader] { reader->Open(); }, [reader] { return reader->Read(); },
                         [reader] { reader->Close(); }});
    }
    for (const auto& [text, name, side] : {std::make_tuple(Text::kSingleByte, "single-byte", "naive"),
                                           std::make_tuple(Text::kSingleByte, "single-byte", "limit"),
                                           std::make_tuple(Text::kCjkSample, "cjk-real", "naive")}) {
        if (text == Text::kCjkSample && options.cjkTextPath.empty()) continue;
        const Floor floor = std::strcmp(side, "limit") == 0 ? Floor::kLimit : Floor::kNaive;
        auto reader = std::make_shared<FloorReader>(floor, kReaderTextSize, text);
        cases.push_back({std::string("reader/") + side + "/" + name, kReaderTextSize, 1,
                         [reader] { reader->Open(); }, [reader] { return reader->Read(); },
                         [reader] { reader->Close(); }});
    }

    cases.push_back({"open/addin/empty-document", 0, 1, none, [] { return AddinOpenClose(); }, none});
    cases.push_back({"open/naive/empty-document", 0, 1, none,
                     [] { return NaivePlainRoad(kEmptyDocumentSize) - kEmptyDocumentSize; }, none});
    cases.push_back({"open/naive/two-temp-files", 0, 1, none, [] { return TwoTempFiles(); }, none});

    for (uint64_t count : options.threads) {
        const int threads = static_cast<int>(count);
        const std::string shape = std::to_string(threads) + "x" + SizeName(kThreadDocumentSize / kMiB);
        cases.push_back({"threads/addin/" + shape, threads * kThreadDocumentSize, threads, none,
                         [threads] { return SideBySide(threads, &AddinPlainRoad); }, none});
        cases.push_back({"threads/naive/" + shape, threads * kThreadDocumentSize, threads, none,
                         [threads] { return SideBySide(threads, &NaivePlainRoad); }, none});
    }
    return cases;
}

namespace {

const Result* Find(const std::vector<Result>& results, const std::string& name) {
    for (const Result& r : results) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

double MBps(const Result& r) {
    return static_cast<double>(r.bytes) / r.seconds / 1e6;
}

std::string Fixed(double value, int digits) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(digits) << value;
    return s.str();
}

}  // namespace

void Report(const std::vector<Result>& results, std::ostream& out, const std::string& dataPath) {
    out << "\nmedians; ratios are speeds (above 1: the add-in is faster), by wall clock [and by processor\n"
           "time]; MB = 10^6 bytes. naive: the naive floor; limit: 64 KiB writes and reads, one copy\n";
    std::ofstream data;
    if (!dataPath.empty()) {
        data.open(dataPath);
        data << "# MiB  addin_MBps  naive_MBps  limit_MBps  (wall clock, median)\n";
    }
    // The speed of `a` beside `b`, by wall clock and, when both were measured, processor time.
    auto ratio = [](const Result& a, const Result& b) {
        std::string text = Fixed(b.seconds / a.seconds, 3);
        if (a.cpuSeconds > 0 && b.cpuSeconds > 0) text += " [" + Fixed(b.cpuSeconds / a.cpuSeconds, 3) + "]";
        return text;
    };
    // Throughput beside throughput, for runs that move different amounts (by wall clock alone:
    // processor time adds up over threads).
    auto speedRatio = [](const Result& a, const Result& b) {
        auto scaled = [](const Result& r, double seconds) { return static_cast<double>(r.bytes) / seconds; };
        return Fixed(scaled(a, a.seconds) / scaled(b, b.seconds), 3);
    };

    for (const char* group : {"road/", "copyroad/"}) {
        for (const Result& r : results) {
            if (r.name.rfind(std::string(group) + "addin/", 0) != 0) continue;
            const std::string size = r.name.substr(r.name.rfind('/') + 1);
            const Result* naive = Find(results, std::string(group) + "naive/" + size);
            const Result* limit = Find(results, std::string(group) + "limit/" + size);
            if (naive == nullptr || limit == nullptr) continue;
            out << std::setw(9) << group << std::setw(6) << size << "  add-in " << std::setw(7)
                << Fixed(MBps(r), 1) << "  naive " << std::setw(7) << Fixed(MBps(*naive), 1) << "  limit "
                << std::setw(7) << Fixed(MBps(*limit), 1) << " MB/s   add-in/naive " << ratio(r, *naive)
                << "   add-in/limit " << ratio(r, *limit) << "\n";
            if (data.is_open() && std::string(group) == "road/") {
                data << r.bytes / kMiB << " " << MBps(r) << " " << MBps(*naive) << " " << MBps(*limit)
                     << "\n";
            }
        }
    }

    const Result* single = Find(results, "reader/addin/single-byte");
    if (single != nullptr) {
        for (const char* side : {"naive", "limit"}) {
            const Result* floor = Find(results, std::string("reader/") + side + "/single-byte");
            if (floor == nullptr) continue;
            out << "reader single-byte   add-in " << Fixed(MBps(*single), 1) << " MB/s   " << side << " "
                << Fixed(MBps(*floor), 1) << " MB/s   add-in/" << side << " " << ratio(*single, *floor)
                << "\n";
        }
        const Result* cjk = Find(results, "reader/addin/cjk-real");
        const Result* naiveCjk = Find(results, "reader/naive/cjk-real");
        if (cjk != nullptr && naiveCjk != nullptr) {
            out << "reader cjk-real      add-in " << Fixed(MBps(*cjk), 1) << " MB/s   naive "
                << Fixed(MBps(*naiveCjk), 1) << " MB/s   add-in/naive " << ratio(*cjk, *naiveCjk) << "\n";
        }
        for (const char* text : {"cjk-real", "cp932-lead"}) {
            const Result* other = Find(results, std::string("reader/addin/") + text);
            if (other == nullptr) continue;
            out << "reader " << std::setw(13) << std::left << text << std::right << " add-in "
                << Fixed(MBps(*other), 1) << " MB/s   single-byte " << Fixed(MBps(*single), 1) << " MB/s   "
                << text << "/single " << ratio(*other, *single) << "\n";
        }
    }

    const Result* open = Find(results, "open/addin/empty-document");
    for (const char* floorName : {"open/naive/two-temp-files", "open/naive/empty-document"}) {
        const Result* floor = Find(results, floorName);
        if (open == nullptr || floor == nullptr) continue;
        out << "open+close empty     add-in " << Fixed(open->seconds * 1e6, 1) << " us   naive "
            << (floorName + sizeof "open/naive/" - 1) << " " << Fixed(floor->seconds * 1e6, 1)
            << " us   add-in/naive " << ratio(*open, *floor) << "\n";
    }

    for (const Result& r : results) {
        if (r.name.rfind("threads/addin/", 0) != 0) continue;
        const std::string shape = r.name.substr(sizeof "threads/addin/" - 1);
        const Result* one = Find(results, "threads/addin/1x16MiB");
        const Result* naive = Find(results, "threads/naive/" + shape);
        out << "threads " << std::setw(7) << shape << "  add-in " << Fixed(MBps(r), 1) << " MB/s in all";
        if (one != nullptr) out << "   beside one thread " << speedRatio(r, *one);
        if (naive != nullptr) out << "   add-in/naive " << ratio(r, *naive);
        out << "\n";
    }
}

}  // namespace bench
