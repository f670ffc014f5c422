// Isolation's system calls failed one at a time through the seam, with isolation on (the program
// runs with QELALTF_ISOLATE_CONVERSION=1, and finds the helper QELALTF-convert beside it in bin/):
// every call the native mechanism makes, and the calls of a helper's workspace, during one
// document's road (CreateInstance, Recognize,
// OpenDocument, ReadText to the end, CloseDocument, DestroyInstance), each in every way it can
// fail. Each costs at most the call that made it, with a reason; each entry ends within its call's
// time limit and the grace for ending a helper; and nothing is left: no file in the temporary
// folder, no helper process, no descriptor that was not open before.
#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "addin_reason.h"
#include "addin_test.h"
#include "anomaly.h"
#include "contained/process.h"
#include "isolation/settings.h"
#include "platform_seam.h"
#include "road.h"

using platform_seam::Failure;
using platform_seam::Service;
using road::Entry;

namespace {

// What one of isolation's calls failing costs the road.
enum class Cost {
    kNothing,  // the road answers as without failures
    kStart,    // the helper cannot be started: the call that needed it fails, with one of `reasons`;
               // a helper started ahead of need that cannot start costs nothing until a call takes it
    kCall,     // the helper is lost in the middle of a call: that call fails, with a reason of isolation
    kCallOrNothing,  // either, by where the failing call comes
};

// How strictly a lost helper's reason is judged: any reason of isolation, or only one that blames
// neither the library nor the helper, as the add-in's own failing call deserves.
enum class LostReason { kAnyOfIsolation, kTheAddinsOwn };

struct Row {
    Service service;
    Failure how;
    uint32_t code;  // the errno of the failure; 0: the row's
    Cost cost;
    std::vector<uint32_t> reasons;  // for kStart
    const char* why;
    const char* unreached = nullptr;  // why no road of this program makes the call, where none does
    bool timed = false;               // made as often as time takes: a road may make none
};

// Every call of isolation's, in every way it can fail (the test checks that none is missing).
const std::vector<Row>& Rows() {
    constexpr uint32_t kMissing = ADDIN_ERROR_HELPER_MISSING;
    constexpr uint32_t kRefused = ADDIN_ERROR_HELPER_REFUSED;
    constexpr uint32_t kNotLoaded = ADDIN_ERROR_HELPER_LIBRARY_NOT_LOADED;
    constexpr uint32_t kAccessDenied = 5;  // ERROR_ACCESS_DENIED, the seam's code for each below
    // clang-format off
    static const std::vector<Row> rows = {
        {Service::dladdr, Failure::kFail, 0, Cost::kStart, {kMissing, kNotLoaded},
         "the add-in's own module, or the library its calls are bound to, cannot be named"},
        {Service::readlink, Failure::kFail, 0, Cost::kStart, {kMissing},
         "the current folder of a module loaded by a relative path cannot be read",
         "the add-in here is loaded by its full path"},
        {Service::access, Failure::kFail, EACCES, Cost::kStart, {kRefused}, "the helper may not be run"},
        {Service::access, Failure::kFail, ENOENT, Cost::kStart, {kMissing}, "the helper is gone"},
        {Service::socketpair, Failure::kFail, 0, Cost::kStart, {kRefused},
         "no descriptors are left for a channel"},
        {Service::fcntl, Failure::kFail, 0, Cost::kStart, {kRefused},
         "no descriptor is left to move the helper's end of the channel to",
         "the channel's second descriptor is 3 only in a host whose descriptor 3 is free and one of 0 to 2 "
         "closed; here the stand-in library's journal holds 3"},
        {Service::posix_spawn_file_actions_init, Failure::kFail, 0, Cost::kStart, {kRefused},
         "no memory for the start's file actions"},
        {Service::posix_spawnattr_init, Failure::kFail, 0, Cost::kStart, {kRefused},
         "no memory for the start's attributes"},
        {Service::posix_spawn_file_actions_adddup2, Failure::kFail, 0, Cost::kStart, {kRefused},
         "no memory for a file action"},
        {Service::posix_spawn_file_actions_addopen, Failure::kFail, 0, Cost::kStart, {kRefused},
         "no memory for a file action: the confined helper's standard descriptors on /dev/null"},
        {Service::posix_spawn_file_actions_addclosefrom_np, Failure::kFail, 0, Cost::kStart, {kRefused},
         "no memory for a file action"},
        {Service::posix_spawn_file_actions_addchdir_np, Failure::kFail, 0, Cost::kStart, {kRefused},
         "no memory for a file action", "the conversion helper starts in the host's working folder"},
        {Service::posix_spawnattr_setflags, Failure::kFail, 0, Cost::kStart, {kRefused},
         "the start's flags are refused"},
        {Service::posix_spawnattr_setpgroup, Failure::kFail, 0, Cost::kStart, {kRefused},
         "the process group is refused"},
        {Service::posix_spawnattr_setsigmask, Failure::kFail, 0, Cost::kStart, {kRefused},
         "the signal mask is refused"},
        {Service::posix_spawnattr_setsigdefault, Failure::kFail, 0, Cost::kStart, {kRefused},
         "the signals' defaults are refused"},
        {Service::posix_spawn, Failure::kFail, 0, Cost::kStart, {kRefused},
         "the host's user may start no more processes"},
        {Service::pidfd_open, Failure::kFail, 0, Cost::kNothing, {},
         "the helper's end is looked for every 50 ms instead of waited for"},
        {Service::poll, Failure::kFail, 0, Cost::kCallOrNothing, {},
         "the add-in cannot wait on its helper's channel; a look whether a helper still runs that fails says "
         "it runs, as the system's word on its process has"},
        {Service::poll, Failure::kInterrupted, 0, Cost::kNothing, {}, "the wait is made again"},
        {Service::send, Failure::kFail, 0, Cost::kCall, {}, "the request cannot be sent"},
        {Service::send, Failure::kShort, 0, Cost::kNothing, {}, "the rest of the request is sent after"},
        {Service::send, Failure::kInterrupted, 0, Cost::kNothing, {}, "the request is sent again"},
        {Service::recv, Failure::kFail, 0, Cost::kCallOrNothing, {},
         "a Hello or a reply cannot be read; a look for bytes nobody asked for that fails finds none"},
        {Service::recv, Failure::kShort, 0, Cost::kNothing, {}, "the rest is read after"},
        {Service::recv, Failure::kInterrupted, 0, Cost::kNothing, {}, "the read is made again"},
        {Service::waitid, Failure::kFail, 0, Cost::kNothing, {},
         "another waiter of the host took the helper's end: it has ended all the same"},
        {Service::wait4, Failure::kFail, 0, Cost::kNothing, {},
         "another waiter of the host took the helper's end: it has ended all the same"},
        {Service::nanosleep, Failure::kFail, 0, Cost::kNothing, {}, "a pause between looks cut short", nullptr,
         true},
        {Service::kill, Failure::kFail, 0, Cost::kNothing, {},
         "nothing of the helper's process group was left to end"},
        {Service::close, Failure::kFail, 0, Cost::kNothing, {}, "the descriptor is released all the same"},
        {Service::write, Failure::kFail, 0, Cost::kNothing, {}, "a line told on standard error is lost",
         "the add-in tells a line only of a failure: ALineThatCannotBeToldCostsNothingMore fails both"},
        // A helper's workspace.
        {Service::CreateDirectoryA, Failure::kFail, 0, Cost::kStart, {kAccessDenied},
         "the workspace of a helper cannot be made"},
        {Service::MoveFileA, Failure::kFail, 0, Cost::kStart, {kAccessDenied},
         "the text cannot be moved out of the workspace: the document fails with the system's code"},
        {Service::FindFirstFileA, Failure::kFail, 0, Cost::kNothing, {},
         "the workspace cannot be searched: the add-in's own files in it are gone already"},
        {Service::FindNextFileA, Failure::kFail, 0, Cost::kNothing, {}, "the search of a workspace ends early"},
        {Service::FindClose, Failure::kFail, 0, Cost::kNothing, {}, "the search is closed all the same"},
        {Service::RemoveDirectoryA, Failure::kFail, 0, Cost::kNothing, {},
         "a workspace that cannot be removed is kept (allowed, as a file a failed deletion keeps)"},
    };
    // clang-format on
    return rows;
}

// The workspaces a failed RemoveDirectoryA kept, by name: all a road may leave.
std::vector<std::string> KeptByFailedRemoval(const std::vector<platform_seam::Call>& log) {
    std::vector<std::string> kept;
    for (const platform_seam::Call& call : log) {
        if (call.failed && call.service == Service::RemoveDirectoryA)
            kept.push_back(platform_seam::FileName(call.path));
    }
    return kept;
}

bool IsIsolationReason(uint32_t reason) {
    return reason >= ADDIN_ERROR_LIBRARY_CRASHED && reason <= ADDIN_ERROR_HELPER_OUT_OF_MEMORY;
}

// A reason for a helper lost to a call of the add-in's own that failed: one that blames neither the
// library (its crash, its exit, its time) nor the helper's channel.
bool BlamesNeitherLibraryNorHelper(uint32_t reason) {
    return IsIsolationReason(reason) && reason != ADDIN_ERROR_LIBRARY_CRASHED &&
           reason != ADDIN_ERROR_LIBRARY_ENDED_PROCESS && reason != ADDIN_ERROR_LIBRARY_TIMED_OUT &&
           reason != ADDIN_ERROR_HELPER_BROKE_PROTOCOL;
}

std::string Named(uint32_t reason) {
    return reason == kNoReason ? "no reason" : hostkit::ReasonName(reason);
}

// The add-in's entries that may wait for a helper, each timed: the longest call of each in the
// road that runs. An entry takes no context: the add-in's own table is kept here, for the one road
// that runs at a time.
struct Timing {
    AddinInterface untimed = {};
    std::map<std::string, long long> longest;  // milliseconds, by entry

    template <typename Call>
    auto Timed(const char* entry, Call call) {
        const auto started = std::chrono::steady_clock::now();
        const auto answer = call();
        const long long spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                .count();
        long long& most = longest[entry];
        most = std::max(most, spent);
        return answer;
    }
};
Timing timing;

int32_t ADDIN_CALL TimedRecognize(void* instance, HostSource* source, void* reserved) {
    return timing.Timed("Recognize", [&] { return timing.untimed.Recognize(instance, source, reserved); });
}

DocumentState* ADDIN_CALL TimedOpenDocument(HostServices* instance, HostSource* source, void* reserved1,
                                            void* reserved2) {
    return timing.Timed("OpenDocument",
                        [&] { return timing.untimed.OpenDocument(instance, source, reserved1, reserved2); });
}

int32_t ADDIN_CALL TimedDestroyInstance(HostServices* instance) {
    return timing.Timed("DestroyInstance", [&] { return timing.untimed.DestroyInstance(instance); });
}

// The seam's part in one road: the faults armed, and the calls counted.
class ArmedSeam : public anomaly::Platform {
public:
    explicit ArmedSeam(std::vector<platform_seam::Fault> faults) : faults_(std::move(faults)) {}
    void Prepare(const anomaly::Point*) override {
        platform_seam::Reset();
        platform_seam::SetLeadBytes(anomaly::LeadBytes());
        for (const platform_seam::Fault& fault : faults_) platform_seam::Fail(fault);
    }
    int Calls() override { return platform_seam::TotalCalls(); }
    const std::array<bool, 256>& LeadBytes() override { return anomaly::LeadBytes(); }
    std::vector<anomaly::Point> Points() override { return {}; }
    void Check(const anomaly::SizeCase&, const anomaly::Trial&, const anomaly::Point*, const anomaly::Trial&,
               road::Violations*) override {}
    std::vector<std::string> KeptFiles() override { return {}; }

private:
    std::vector<platform_seam::Fault> faults_;
};

class IsolationSeamTest : public platform_seam::WithPlatformSeam<AddinTest> {
protected:
    void SetUp() override {
        platform_seam::WithPlatformSeam<AddinTest>::SetUp();
        settings_ = isolation::ReadSettings();
        ASSERT_TRUE(settings_.isolate)
            << "run with QELALTF_ISOLATE_CONVERSION=1 in the environment, as ctest "
               "does: this suite fails isolation's calls";
        timing.untimed = addin();
    }

    // A document of a few chunks' text, so that the road reads to its end more than once.
    static anomaly::SizeCase Document() {
        anomaly::SizeCase size;
        size.name = "a document of three chunks";
        size.document.payload = std::string(3 * ADDIN_MAX_CHUNK, 'q');
        return size;
    }

    // The road once, with `faults` armed: what it answered, left and called.
    struct Run {
        anomaly::Trial trial;
        std::vector<platform_seam::Call> log;
        std::vector<std::string> lateSignals;  // platform_seam::SignalsAfterTheEnd
    };
    Run Road(const anomaly::SizeCase& size, std::vector<platform_seam::Fault> faults) {
        AddinInterface timed = addin();
        timed.Recognize = TimedRecognize;
        timed.OpenDocument = TimedOpenDocument;
        timed.DestroyInstance = TimedDestroyInstance;
        timing.longest.clear();
        ArmedSeam seam(std::move(faults));
        Run run;
        run.trial = anomaly::RunTrial(timed, size, nullptr, &seam);
        run.log = platform_seam::Log();
        run.lateSignals = platform_seam::SignalsAfterTheEnd();
        return run;
    }

    // Each entry that may wait for a helper ended within its call's limit and the grace for ending
    // a helper, and a margin for a busy machine's own delays, far below any wait without a bound.
    void CheckBounded(const anomaly::SizeCase& size, road::Violations* out) const {
        constexpr long long kMarginMilliseconds = 2000;
        const long long limit = isolation::TimeLimitMilliseconds(settings_, size.document.Bytes().size()) +
                                contained::kGraceMilliseconds;
        for (const auto& [entry, spent] : timing.longest) {
            if (spent > limit + kMarginMilliseconds)
                road::Report(out, entry, " took ", spent, " ms; its limit and the grace are ", limit, " ms");
        }
    }

    void FailEachCallInTurn(LostReason lost);

    isolation::Settings settings_ = {};
};

// The road answered as without failures.
void CheckAsWithoutFailures(const anomaly::SizeCase& size, const anomaly::Trial& baseline,
                            const anomaly::Trial& trial, road::Violations* out) {
    road::CheckRecognized(trial.outcome, baseline.outcome.recognized, hostkit::kErrorSuccess, out);
    road::CheckDocument(trial.outcome, size.document.ExpectedOf(size.document.Bytes().size()),
                        &anomaly::LeadBytes(), out);
}

// The call that needed a helper failed, with a reason that `accepted` takes; the rest of the road
// as without failures. A helper that cannot be found when the instance is made fails the
// instance's conversion; Recognize, given no instance, finds its own.
template <typename Accepted>
void CheckCallFailed(const anomaly::SizeCase& size, const anomaly::Trial& baseline,
                     const anomaly::Trial& trial, Entry entry, Accepted accepted, road::Violations* out) {
    const road::Outcome& outcome = trial.outcome;
    if (entry == Entry::kRecognize) {
        if (outcome.recognized != 0) {
            road::Report(out, "Recognize answered ", outcome.recognized, " when the call it needed failed");
        } else if (!accepted(outcome.recognizeReason)) {
            road::Report(out, "Recognize's 0 left ", Named(outcome.recognizeReason));
        }
        return road::CheckDocument(outcome, size.document.ExpectedOf(size.document.Bytes().size()),
                                   &anomaly::LeadBytes(), out);
    }
    if (entry != Entry::kCreateInstance && entry != Entry::kOpenDocument)
        return road::Report(out, "a call that needs a helper failed in ", road::NameOf(entry));
    road::CheckRecognized(outcome, baseline.outcome.recognized, hostkit::kErrorSuccess, out);
    const uint32_t reason = outcome.reads.empty() ? kNoReason : outcome.reads[0].reason;
    if (!accepted(reason)) road::Report(out, "the document's text failed with ", Named(reason));
    road::CheckNoText(outcome, reason, out);
}

void CheckCost(const Row& row, const anomaly::SizeCase& size, const anomaly::Trial& baseline,
               const anomaly::Trial& trial, Entry entry, LostReason lost, road::Violations* out) {
    const auto listed = [&row](uint32_t reason) {
        return std::find(row.reasons.begin(), row.reasons.end(), reason) != row.reasons.end();
    };
    const road::Outcome& outcome = trial.outcome;
    const bool answeredAsWithout = outcome.recognized == baseline.outcome.recognized &&
                                   !outcome.reads.empty() && outcome.reads[0].result == 1;
    switch (row.cost) {
        case Cost::kNothing: return CheckAsWithoutFailures(size, baseline, trial, out);
        case Cost::kStart:
            if (answeredAsWithout) return CheckAsWithoutFailures(size, baseline, trial, out);
            return CheckCallFailed(size, baseline, trial, entry, listed, out);
        case Cost::kCallOrNothing:
            if (answeredAsWithout) return CheckAsWithoutFailures(size, baseline, trial, out);
            [[fallthrough]];
        case Cost::kCall:
            return CheckCallFailed(
                size, baseline, trial, entry,
                lost == LostReason::kTheAddinsOwn ? BlamesNeitherLibraryNorHelper : IsIsolationReason, out);
    }
}

void IsolationSeamTest::FailEachCallInTurn(LostReason lost) {
    const anomaly::SizeCase size = Document();
    const Run baseline = Road(size, {});
    {
        road::Violations found = baseline.lateSignals;
        CheckAsWithoutFailures(size, baseline.trial, baseline.trial, &found);
        road::CheckClosedAndDestroyed(baseline.trial.outcome, &found);
        road::CheckNothingLeft(baseline.trial.outcome, {}, &found);
        CheckBounded(size, &found);
        for (const std::string& line : found) ADD_FAILURE() << "without failures: " << line;
    }

    // Every way each call of isolation can fail has its row, the workspace's calls among them.
    const Service workspaceCalls[] = {Service::CreateDirectoryA, Service::RemoveDirectoryA,
                                      Service::MoveFileA,        Service::FindFirstFileA,
                                      Service::FindNextFileA,    Service::FindClose};
    for (const Service service : platform_seam::kServices) {
        if (!platform_seam::IsPosixCall(service) &&
            std::find(std::begin(workspaceCalls), std::end(workspaceCalls), service) ==
                std::end(workspaceCalls))
            continue;
        for (const Failure how : platform_seam::WaysOf(service)) {
            const bool listed = std::any_of(Rows().begin(), Rows().end(), [&](const Row& row) {
                return row.service == service && row.how == how;
            });
            EXPECT_TRUE(listed) << "no row for " << platform_seam::NameOf(service) << " that "
                                << platform_seam::WhatItDoes(service, how);
        }
    }

    std::map<const Row*, int> reached;
    for (const Row& row : Rows()) {
        int nth = 0;
        for (const platform_seam::Call& call : baseline.log) {
            if (call.service != row.service) continue;
            ++nth;
            const std::string name =
                std::string(platform_seam::NameOf(row.service)) + " #" + std::to_string(nth) + " " +
                platform_seam::WhatItDoes(row.service, row.how) +
                (row.code != 0 ? " (errno " + std::to_string(row.code) + ")" : "") + " (" + row.why + ")";
            const Run run = Road(size, {platform_seam::Fault{row.service, nth, 1, row.how, row.code}});
            const auto failed = std::find_if(run.log.begin(), run.log.end(),
                                             [](const platform_seam::Call& made) { return made.failed; });
            road::Violations found = run.lateSignals;
            road::CheckClosedAndDestroyed(run.trial.outcome, &found);
            road::CheckNothingLeft(run.trial.outcome, KeptByFailedRemoval(run.log), &found);
            CheckBounded(size, &found);
            if (failed == run.log.end()) {
                // The looks for an ended helper and the pauses between them come as often as time
                // takes: this road made fewer, none of them the one armed, and ran without a failure.
                CheckAsWithoutFailures(size, baseline.trial, run.trial, &found);
            } else {
                ++reached[&row];
                const Entry entry =
                    road::EntryOf(run.trial.outcome, static_cast<int>(failed - run.log.begin()) + 1);
                CheckCost(row, size, baseline.trial, run.trial, entry, lost, &found);
                if (found.empty() && row.cost != Cost::kNothing) {
                    const road::Outcome& outcome = run.trial.outcome;
                    const uint32_t reason = entry == Entry::kRecognize ? outcome.recognizeReason
                                            : outcome.reads.empty()    ? kNoReason
                                                                       : outcome.reads[0].reason;
                    std::printf("%s, in %s: %s\n", name.c_str(), road::NameOf(entry),
                                reason == kNoReason ? "as without failures" : Named(reason).c_str());
                }
            }
            for (const std::string& line : found) ADD_FAILURE() << name << ": " << line;
        }
    }
    for (const Row& row : Rows()) {
        if (row.timed) continue;
        if (row.unreached == nullptr) {
            EXPECT_GT(reached[&row], 0)
                << "the road never made " << platform_seam::NameOf(row.service) << ", or never failed it "
                << platform_seam::WhatItDoes(row.service, row.how);
        } else {
            EXPECT_EQ(reached[&row], 0)
                << platform_seam::NameOf(row.service) << " is made after all; its row says "
                << "why not: " << row.unreached;
        }
    }
}

TEST_F(IsolationSeamTest, EachCallOfIsolationFailsAtMostItsCallWithAReasonAndLeavesNothing) {
    FailEachCallInTurn(LostReason::kAnyOfIsolation);
}

// What the add-in tells of a failure goes to standard error, which a host may have closed or
// pointed at a full disk: the failure is answered as it is when the line is written.
TEST_F(IsolationSeamTest, ALineThatCannotBeToldCostsNothingMore) {
    const anomaly::SizeCase size = Document();
    const Run baseline = Road(size, {});
    const Run run = Road(size, {{Service::socketpair, 1, 1}, {Service::write, 1, platform_seam::kEveryCall}});
    EXPECT_GT(platform_seam::Calls(Service::write), 0) << "the failure was not told";
    road::Violations found = run.lateSignals;
    CheckCallFailed(
        size, baseline.trial, run.trial, Entry::kRecognize,
        [](uint32_t reason) { return reason == ADDIN_ERROR_HELPER_REFUSED; }, &found);
    road::CheckClosedAndDestroyed(run.trial.outcome, &found);
    road::CheckNothingLeft(run.trial.outcome, {}, &found);
    for (const std::string& line : found) ADD_FAILURE() << line;
}

// A helper lost because a call of the add-in's own failed (a wait on its channel, a send, a read)
// is told as such (ADDIN_ERROR_HELPER_CHANNEL_FAILED), never as the library's doing (its channel
// closed, the helper ends by itself with exit code 0) nor as the helper's breach of the protocol.
TEST_F(IsolationSeamTest, AHelperLostToAFailingCallOfTheAddinsOwnIsToldAsSuch) {
    FailEachCallInTurn(LostReason::kTheAddinsOwn);
}

}  // namespace
