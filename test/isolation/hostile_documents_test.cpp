// Hostile documents among good ones, with conversion isolated in helper processes by the host's
// own environment: a document that crashes the conversion library, overflows its stack, ends its
// process or never returns costs that document's answer, with its reason, and nothing else. Every
// good document's text comes exact, the host lives on, and when the instance is gone nothing of
// it is left: no file in the host's temporary folder, no helper, no block, handle or thread. And a
// host killed while its helper converts leaves no helper behind it.
//
// The program sets the environment as a host that isolates its own conversions does, before it
// creates an instance. With --killed-host it is the host that the second test kills.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "addin_reason.h"
#include "counting_allocator.h"
#include "documents.h"
#include "isolated_host.h"
#include "isolation/settings.h"
#include "processes.h"
#include "reading.h"
#include "scripted_source.h"
#include "temp_dir.h"
#include "temp_folder.h"
#include "tested_addin.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace {

using isolated_host::ReasonNamed;
using isolated_host::SetVariable;
using isolated_host::TheAddin;

constexpr int kThreads = 4;
constexpr int kDocuments = 200;
constexpr int kHostileEvery = 10;  // the last of every ten is hostile
// The base of the time limit: a hanging call is given up after these seconds (2 more for a
// document's conversion, for its MiB begun).
constexpr const char* kLimitSeconds = "2";
constexpr const char* kKilledHostSwitch = "--killed-host";

// What a hostile document asks of the library, where, and the reason its failing answer leaves.
struct Hostility {
    QelFault fault;
    bool inRecognition;
    uint32_t reason;
};

constexpr Hostility kHostilities[] = {
    {QEL_FAULT_CRASH, false, ADDIN_ERROR_LIBRARY_CRASHED},
    {QEL_FAULT_STACK_OVERFLOW, false, ADDIN_ERROR_LIBRARY_CRASHED},
    {QEL_FAULT_EXIT, false, ADDIN_ERROR_LIBRARY_ENDED_PROCESS},
    {QEL_FAULT_HANG, false, ADDIN_ERROR_LIBRARY_TIMED_OUT},
    {QEL_FAULT_PARTIAL_CRASH, false, ADDIN_ERROR_LIBRARY_CRASHED},
    {QEL_FAULT_PARTIAL_HANG, false, ADDIN_ERROR_LIBRARY_TIMED_OUT},
    {QEL_FAULT_CRASH, true, ADDIN_ERROR_LIBRARY_CRASHED},
    {QEL_FAULT_STACK_OVERFLOW, true, ADDIN_ERROR_LIBRARY_CRASHED},
    {QEL_FAULT_EXIT, true, ADDIN_ERROR_LIBRARY_ENDED_PROCESS},
    {QEL_FAULT_HANG, true, ADDIN_ERROR_LIBRARY_TIMED_OUT},
};
constexpr int kKinds = static_cast<int>(sizeof kHostilities / sizeof kHostilities[0]);

std::string Named(const Hostility& hostility) {
    return std::string(QelFaultName(hostility.fault)) +
           (hostility.inRecognition ? " in recognition" : " in conversion");
}

// The hostility of document `serial`, or none.
const Hostility* HostilityOf(int serial) {
    if (serial % kHostileEvery != kHostileEvery - 1) return nullptr;
    return &kHostilities[(serial / kHostileEvery) % kKinds];
}

// A text of its own for every document, from a few bytes to three chunks, of every byte value.
std::string TextOf(int serial) {
    std::string text = "document " + std::to_string(serial) + "\n";
    const size_t payload = static_cast<size_t>(serial) * 7919 % 30000;
    for (size_t i = 0; i < payload; ++i)
        text.push_back(static_cast<char>((i * i + static_cast<size_t>(serial) * 31) >> 3));
    return text;
}

std::string DocumentOf(int serial) {
    const Hostility* hostility = HostilityOf(serial);
    if (hostility == nullptr) return documents::Make(TextOf(serial));
    const char* option = hostility->inRecognition ? ";recognize-fault=" : ";fault=";
    return documents::Make(TextOf(serial), option + std::string(QelFaultName(hostility->fault)));
}

// Whether Recognize is given no instance, as by a host that asks before it has one: one good
// document in four, and each hostile one in the second hundred, so that every kind is met both ways.
bool RecognizedWithoutInstance(int serial) {
    if (HostilityOf(serial) != nullptr) return serial / (kHostileEvery * kKinds) % 2 == 1;
    return serial % 4 == 1;
}

void Pause(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// What the documents came to.
struct Tally {
    std::mutex lock;
    int good = 0;
    std::map<std::string, int> hostile;  // by kind and place
    std::vector<std::string> failures;

    void Failed(const std::string& line) {
        std::lock_guard<std::mutex> held(lock);
        failures.push_back(line);
    }
};

// One document's road, as a host drives it: Recognize, then open, read and close, whatever
// Recognize answered, so that a fault in recognition is seen to cost that call alone.
void RunDocument(const AddinInterface& addin, hostkit::CountingAllocator* host, HostServices* instance,
                 int serial, Tally* tally) {
    const Hostility* hostility = HostilityOf(serial);
    const std::string name =
        "document " + std::to_string(serial) + (hostility ? " (" + Named(*hostility) + ")" : "");
    const std::string bytes = DocumentOf(serial);
    const bool failsRecognition = hostility != nullptr && hostility->inRecognition;
    const bool failsConversion = hostility != nullptr && !hostility->inRecognition;

    hostkit::ScriptedSource recognizeSource(bytes);
    SetTestedLastError(kNoReason);
    const int32_t recognized = addin.Recognize(RecognizedWithoutInstance(serial) ? nullptr : instance,
                                               recognizeSource.source(), nullptr);
    const uint32_t recognizeReason = recognized == 0 ? TestedLastError() : kNoReason;
    if (failsRecognition && (recognized != 0 || recognizeReason != hostility->reason)) {
        tally->Failed(name + ": Recognize answered " + std::to_string(recognized) + " leaving " +
                      ReasonNamed(recognizeReason) + "; expected 0 with " + ReasonNamed(hostility->reason));
    } else if (!failsRecognition && recognized != 1) {
        tally->Failed(name + ": Recognize answered " + std::to_string(recognized) + " leaving " +
                      ReasonNamed(recognizeReason) + "; expected 1");
    }

    hostkit::ScriptedSource openSource(bytes);
    DocumentState* state = addin.OpenDocument(instance, openSource.source(), nullptr, nullptr);
    if (state == nullptr) {
        tally->Failed(name + ": OpenDocument gave no state, leaving " + ReasonNamed(TestedLastError()));
        return;
    }
    std::string got;
    hostkit::ReadOptions how;
    how.lastError = TestedLastError;
    how.setLastError = SetTestedLastError;
    how.maxCalls = 16;
    how.callAfterFailure = true;
    const hostkit::ReadResult read =
        hostkit::ReadToEnd(addin, instance, state, how, [&](const TextChunk& chunk) {
            got.append(static_cast<const char*>(chunk.data), static_cast<size_t>(chunk.length));
            host->ReleaseOwned(chunk.data);
            return true;
        });
    for (const std::string& problem : read.problems) tally->Failed(name + ": " + problem);
    if (failsConversion) {
        if (read.end != hostkit::ReadEnd::kFailed || read.last.reason != hostility->reason || !got.empty()) {
            tally->Failed(name + ": its text gave " + std::to_string(got.size()) + " bytes and ended " +
                          (read.end == hostkit::ReadEnd::kFailed
                               ? "in a failure leaving " + ReasonNamed(read.last.reason)
                               : std::string("without a failure")) +
                          "; expected no text and " + ReasonNamed(hostility->reason));
        }
    } else if (read.end != hostkit::ReadEnd::kEnd || got != TextOf(serial)) {
        tally->Failed(
            name + ": text of " + std::to_string(got.size()) + " bytes, expected " +
            std::to_string(TextOf(serial).size()) +
            (read.end == hostkit::ReadEnd::kFailed ? ", cut by " + ReasonNamed(read.last.reason) : ""));
    }
    if (addin.CloseDocument(instance, state) != 1) tally->Failed(name + ": CloseDocument failed");

    std::lock_guard<std::mutex> held(tally->lock);
    if (hostility == nullptr) {
        ++tally->good;
    } else {
        ++tally->hostile[Named(*hostility)];
    }
}

// Runs the documents `serials` on kThreads threads at once, each taking the next one left.
void RunOnThreads(const AddinInterface& addin, hostkit::CountingAllocator* host, HostServices* instance,
                  const std::vector<int>& serials, Tally* tally) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (size_t i = next++; i < serials.size(); i = next++)
                RunDocument(addin, host, instance, serials[i], tally);
        });
    }
    for (std::thread& thread : threads) thread.join();
}

// The helpers of this process seen while documents run, sampled until stopped.
class HelperWatch {
public:
    HelperWatch()
        : thread_([this] {
              while (!stop_.load()) {
                  for (const processes::Helper& helper : processes::HelpersOf(hostkit::ProcessId()))
                      seen_.insert(helper.id);
                  Pause(50);
              }
          }) {}
    size_t Stop() {
        stop_ = true;
        thread_.join();
        return seen_.size();
    }

private:
    std::atomic<bool> stop_{false};
    std::set<int> seen_;
    std::thread thread_;
};

// The helpers of this process that still exist, given `milliseconds` to end.
std::vector<processes::Helper> HelpersLeftAfter(int milliseconds) {
    std::vector<processes::Helper> left;
    for (const processes::Helper& helper : processes::HelpersOf(hostkit::ProcessId())) {
        processes::Watched watched(helper.id);
        if (helper.zombie || !watched.EndsWithin(milliseconds)) left.push_back(helper);
    }
    return left;
}

TEST(HostileDocuments, EveryTenthOfTwoHundredOnFourThreadsCostsItsOwnAnswerAndNothingElse) {
    AddinInterface addin = {};
    ASSERT_TRUE(TheAddin(&addin));
    temp_dir::ScopedTempDir temp;
    const isolation::Settings settings = isolation::ReadSettings();
    ASSERT_TRUE(settings.isolate) << "the program's environment did not turn isolation on";

    // A first instance through a document of each kind on as many threads, so that what the system
    // sets up once for a process (a DLL loaded, a key opened, a thread of its own) is in place
    // before the counts are taken.
    {
        std::vector<int> serials = {0, 1};
        for (int kind = 0; kind < kKinds; ++kind) serials.push_back(kind * kHostileEvery + kHostileEvery - 1);
        hostkit::CountingAllocator host;
        HostServices* instance = addin.CreateInstance(host.services(), nullptr);
        ASSERT_NE(instance, nullptr);
        Tally warming;
        RunOnThreads(addin, &host, instance, serials, &warming);
        EXPECT_EQ(addin.DestroyInstance(instance), 1);
        for (const std::string& failure : warming.failures) ADD_FAILURE() << "first instance: " << failure;
        HelpersLeftAfter(5000);
    }
    const processes::HandleCount handlesBefore = processes::OpenHandles();
    const int threadsBefore = processes::Threads();

    // The run's own host, tally and watch (and the watch's thread) end before the handles and
    // threads are counted again.
    {
        hostkit::CountingAllocator host;
        HostServices* instance = addin.CreateInstance(host.services(), nullptr);
        ASSERT_NE(instance, nullptr);
        Tally tally;
        HelperWatch watch;
        std::vector<int> serials(kDocuments);
        for (int serial = 0; serial < kDocuments; ++serial) serials[static_cast<size_t>(serial)] = serial;
        const auto start = std::chrono::steady_clock::now();
        RunOnThreads(addin, &host, instance, serials, &tally);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const size_t helpersSeen = watch.Stop();
        const size_t helpersAtDestroy = processes::HelpersOf(hostkit::ProcessId()).size();
        EXPECT_EQ(addin.DestroyInstance(instance), 1);
        const size_t stillEnding = processes::HelpersOf(hostkit::ProcessId()).size();
        const std::vector<processes::Helper> left = HelpersLeftAfter(2000);

        for (const std::string& failure : tally.failures) ADD_FAILURE() << failure;
        int hostile = 0;
        for (const auto& kind : tally.hostile) hostile += kind.second;
        EXPECT_EQ(tally.good + hostile, kDocuments) << "documents that did not reach CloseDocument";
        for (const processes::Helper& helper : left) {
            ADD_FAILURE() << "helper process " << helper.id
                          << (helper.zombie ? " ended but was never waited for" : " still runs")
                          << " 2 s after DestroyInstance";
        }
        EXPECT_EQ(temp.Files(), std::vector<std::string>())
            << "files left in the host's temporary folder " << temp.path();
        EXPECT_EQ(host.liveBlocks(), 0u) << "blocks the add-in took and did not give back";
        EXPECT_EQ(host.badReleases(), 0) << "releases of blocks that were not live";

        std::printf("isolation: %d documents on %d threads in %.2f s, time limit %s s (+%u s a MiB)\n",
                    kDocuments, kThreads, seconds, kLimitSeconds, isolation::kSecondsPerMiB);
        std::printf("isolation: %d good, %d hostile:", tally.good, hostile);
        for (const auto& [kind, count] : tally.hostile) std::printf(" %s %d;", kind.c_str(), count);
        std::printf(
            "\nisolation: %zu helper processes seen running, %zu at DestroyInstance, %zu still ending at its "
            "return, %zu left 2 s later\n",
            helpersSeen, helpersAtDestroy, stillEnding, left.size());
    }

    // The host's own threads are joined, but a busy Wine takes their last handle and their place in
    // the process's list away a moment after the join: the counts are given a few seconds to come
    // back, which a handle or a thread that was kept never does.
    processes::HandleCount handlesAfter = processes::OpenHandles();
    int threadsAfter = processes::Threads();
    for (int tries = 0;
         tries < 50 && (handlesAfter.Compared() != handlesBefore.Compared() || threadsAfter != threadsBefore);
         ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        handlesAfter = processes::OpenHandles();
        threadsAfter = processes::Threads();
    }
    if (handlesBefore.count >= 0) {
        std::string added;
        for (const std::string& handle : processes::HandlesAdded(handlesBefore, handlesAfter))
            added += " " + handle;
        EXPECT_EQ(handlesAfter.Compared(), handlesBefore.Compared())
            << "open handles but the events of the program's own locks, counted by " << handlesBefore.how
            << "; open now and not before:" << added;
        std::printf(
            "isolation: handles %d before and %d after, of which events of the program's own locks %d and %d "
            "(%s)\n",
            handlesBefore.count, handlesAfter.count, handlesBefore.lockEvents, handlesAfter.lockEvents,
            handlesBefore.how.c_str());
    } else {
        std::printf(
            "isolation: the process's handles cannot be counted here; helpers, files, blocks and threads "
            "were checked instead\n");
    }
    EXPECT_EQ(threadsAfter, threadsBefore) << "threads of the host";
    std::printf("isolation: threads %d before and %d after\n", threadsBefore, threadsAfter);
}

// One instance of the tested add-in, made with isolation on, in a temporary folder of its own.
class PooledHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(TheAddin(&addin));
        instance = addin.CreateInstance(host.services(), nullptr);
        ASSERT_NE(instance, nullptr);
    }
    // Destroys the instance: nothing of it may be left.
    void ExpectNothingLeft() {
        EXPECT_EQ(addin.DestroyInstance(instance), 1);
        EXPECT_EQ(HelpersLeftAfter(2000).size(), 0u) << "helpers left after DestroyInstance";
        EXPECT_EQ(temp.Files(), std::vector<std::string>()) << "files left in " << temp.path();
    }

    AddinInterface addin = {};
    temp_dir::ScopedTempDir temp;
    hostkit::CountingAllocator host;
    HostServices* instance = nullptr;
};

// An instance's idle helpers serve every thread of the host: a helper started for a document on
// one thread serves the next document on another, and lives on when the thread that started it
// ends, as host threads do in a pool. Here the thread ends while the helper it started hangs in a
// call for another thread: the call must end by its time limit, not by the helper's death.
TEST_F(PooledHelpers, AHelperLivesOnWhenTheHostThreadThatStartedItEnds) {
    // A good document on a thread of its own, whose helper goes back to the instance; the thread
    // stays until it is let go.
    Tally tally;
    std::atomic<bool> done{false};
    std::atomic<bool> letGo{false};
    std::thread starter([&] {
        RunDocument(addin, &host, instance, 0, &tally);
        done = true;
        while (!letGo.load()) Pause(10);
    });
    while (!done.load()) Pause(10);
    std::thread ender([&] {
        Pause(500);
        letGo = true;
        starter.join();
    });
    hostkit::ScriptedSource source(documents::Make("text", ";recognize-fault=hang"));
    SetTestedLastError(kNoReason);
    const int32_t recognized = addin.Recognize(instance, source.source(), nullptr);
    const uint32_t reason = recognized == 0 ? TestedLastError() : kNoReason;
    ender.join();
    for (const std::string& failure : tally.failures) ADD_FAILURE() << failure;
    EXPECT_EQ(recognized, 0);
    EXPECT_EQ(ReasonNamed(reason), ReasonNamed(ADDIN_ERROR_LIBRARY_TIMED_OUT))
        << "a hanging call on a helper whose starting thread ended meanwhile";
    ExpectNothingLeft();
}

// An idle helper that has ended meanwhile (killed, as by an administrator or a crash while idle)
// is never given the next document: that document gets a new helper and its exact text.
TEST_F(PooledHelpers, AnIdleHelperThatEndedIsPassedOver) {
    Tally tally;
    RunDocument(addin, &host, instance, 0, &tally);
    const std::vector<processes::Helper> idle = processes::HelpersOf(hostkit::ProcessId());
    ASSERT_EQ(idle.size(), 1u) << "idle helpers after one document";
    processes::Watched helper(idle[0].id);
    helper.Kill();
    ASSERT_TRUE(helper.EndsWithin(5000)) << "helper " << idle[0].id << " still runs after it was killed";
    RunDocument(addin, &host, instance, 1, &tally);
    for (const std::string& failure : tally.failures) ADD_FAILURE() << failure;
    EXPECT_EQ(tally.good, 2);
    ExpectNothingLeft();
}

#if !defined(_WIN32)
// A host that loaded the add-in by a relative path, made its instance, and then changed its current
// folder: the instance's helpers are still found beside the add-in. (Run with
// QELALTF_ADDIN=./libQELALTF.so from bin/.)
TEST_F(PooledHelpers, AHostThatLoadedTheAddinByARelativePathAndChangesItsFolderStillFindsTheHelper) {
    const std::string before = std::filesystem::current_path().string();
    std::filesystem::current_path(temp.path());
    Tally tally;
    RunDocument(addin, &host, instance, 0, &tally);
    std::filesystem::current_path(before);
    for (const std::string& failure : tally.failures) ADD_FAILURE() << failure;
    ExpectNothingLeft();
}
#endif

// Lasts until the test kills it: converts a document that writes part of its text and hangs, with
// a time limit it never reaches.
int RunKilledHost() {
    SetVariable(isolation::kTimeoutVariable, "600");
    std::string error;
    const GetAddinInterfaceFunction entry = FindTestedAddin(&error);
    if (entry == nullptr) {
        std::fprintf(stderr, "killed host: %s\n", error.c_str());
        return 2;
    }
    AddinInterface addin = {};
    entry(&addin);
    hostkit::CountingAllocator host;
    HostServices* instance = addin.CreateInstance(host.services(), nullptr);
    hostkit::ScriptedSource source(documents::Make(documents::Letters(5000), ";fault=partial-hang"));
    DocumentState* state = addin.OpenDocument(instance, source.source(), nullptr, nullptr);
    std::fprintf(stderr, "killed host: OpenDocument returned (%s) while its library hangs\n",
                 state == nullptr ? "no state" : "a state");
    return 3;
}

// Whether a text file has begun in the folder or in a helper's workspace in it.
bool HasTextFile(const std::string& folder) {
    std::error_code error;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(std::filesystem::u8path(folder), error)) {
        if (entry.path().extension() == ".txt") return true;
    }
    return false;
}

TEST(HostKilled, WhileItsHelperConvertsLeavesNoHelper) {
    temp_dir::ScopedTempDir temp;  // the host's temporary folder, which it inherits
    processes::Copy host;
    std::string error;
    ASSERT_TRUE(host.Start(kKilledHostSwitch, &error)) << error;

    // The helper is converting once the library has begun the text file.
    std::vector<processes::Helper> helpers;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(host.Running()) << "the host ended before it was killed (see its message above)";
        helpers = processes::HelpersOf(host.id());
        if (!helpers.empty() && HasTextFile(temp.path())) break;
        Pause(50);
    }
    ASSERT_EQ(helpers.size(), 1u) << "helpers of host " << host.id() << " converting a document, after 60 s";
    ASSERT_TRUE(HasTextFile(temp.path())) << "the helper never began the text file";
    processes::Watched helper(helpers[0].id);
    ASSERT_FALSE(helper.EndsWithin(0))
        << "helper " << helpers[0].id << " cannot be watched, or ended before its host";

    host.Kill();
    const auto killed = std::chrono::steady_clock::now();
    const bool ended = helper.EndsWithin(5000);
    EXPECT_TRUE(ended) << "helper " << helpers[0].id << " still runs 5 s after its host was killed";
    if (ended) {
        std::printf("isolation: the helper ended %.2f s after its host was killed\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count());
    } else {
        helper.Kill();
    }
    // A killed host leaves its document's files; the folder goes with them.
}

}  // namespace

int main(int argc, char** argv) {
    // As a host that isolates its own conversions sets it, before it creates an instance.
    SetVariable(isolation::kIsolateVariable, "1");
    SetVariable(isolation::kTimeoutVariable, kLimitSeconds);
    if (argc == 2 && std::strcmp(argv[1], kKilledHostSwitch) == 0) return RunKilledHost();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
