// The anomaly loop over every failure point of a document's road, the platform's included: the
// add-in's objects are linked with the platform seam, which counts each of the platform services and
// fails the call it is asked to.
#include <gtest/gtest.h>

#include <algorithm>

#include "addin_reason.h"
#include "addin_test.h"
#include "anomaly.h"
#include "extract/contract.h"
#include "platform/win32.h"
#include "platform_seam.h"

using anomaly::Kind;
using anomaly::Point;
using anomaly::Trial;
using platform_seam::Failure;
using platform_seam::FileName;
using platform_seam::Service;
using road::Report;

namespace {

// Every platform call of a run, each failing in every way its service can (platform_seam::WaysOf):
// with its failure result, the transfers also falling one byte short, the folder's conversion also
// inexact, the waits of isolation also interrupted.
std::vector<Point> PlatformPoints(const std::vector<platform_seam::Call>& log) {
    std::vector<Point> points;
    int perService[platform_seam::kServiceCount] = {};
    for (size_t i = 0; i < log.size(); ++i) {
        const Service service = log[i].service;
        const int n = static_cast<int>(i + 1);
        std::string name = "platform call #" + std::to_string(n) + ", " + platform_seam::NameOf(service) +
                           " #" + std::to_string(++perService[static_cast<int>(service)]);
        if (!log[i].path.empty()) name += " (" + FileName(log[i].path) + ")";
        for (const Failure how : platform_seam::WaysOf(service)) {
            points.push_back(Point{Kind::kPlatform, n, 0, static_cast<int>(how),
                                   name + " " + platform_seam::WhatItDoes(service, how)});
        }
    }
    return points;
}

// Call `n` of `log` (from 1) as its service counts it: the how-manieth call of its service. A point
// is armed so, since isolation waits for an ended helper in a loop whose calls come as often as
// time takes: that moves the calls after it in the count of all calls, never in their own
// service's count.
int NthOfItsService(const std::vector<platform_seam::Call>& log, int n) {
    const Service service = log[static_cast<size_t>(n - 1)].service;
    return static_cast<int>(std::count_if(log.begin(), log.begin() + n, [&](const platform_seam::Call& call) {
        return call.service == service;
    }));
}

// The files of a run, as its log shows them deleted: each under the one name it was given, once,
// and the text file's reserved name ("txtXXXX.tmp") only after the text file beside it
// ("txtXXXX.txt"), so that no other document can reserve the name while the text file is there.
void CheckDeletions(const std::vector<platform_seam::Call>& log, road::Violations* out) {
    std::vector<std::string> deleted;
    for (const platform_seam::Call& call : log) {
        if (call.service != Service::DeleteFileA) continue;
        const std::string name = FileName(call.path);
        // A helper's workspace is emptied whole when it goes, a file a failed deletion kept among
        // the rest: no other document's file can be there.
        const std::string folder = call.path.substr(0, call.path.find_last_of('/'));
        const bool inWorkspace =
            contract::TempFileOf(FileName(folder).c_str()) == contract::TempFile::kWorkspace;
        if (!inWorkspace && std::find(deleted.begin(), deleted.end(), call.path) != deleted.end())
            Report(out, "file ", name, " deleted twice");
        if (contract::TempFileOf(name.c_str()) == contract::TempFile::kText) {
            const std::string reservation =
                call.path.substr(0, call.path.size() - 4) + contract::kTempExtension;
            if (std::find(deleted.begin(), deleted.end(), reservation) != deleted.end())
                Report(out, "the text file ", name, " deleted after its reserved name");
        }
        deleted.push_back(call.path);
    }
}

constexpr int kAnyCall = 0;

// The failures inside OpenDocument that cost no text, each with why: the road goes on as it does
// without failures. `nth` counts the service's calls within OpenDocument (kAnyCall: every one).
struct HarmlessFailure {
    Service service;
    int nth;
    const char* why;
};
const HarmlessFailure kHarmlessInOpen[] = {
    {Service::WideCharToMultiByte, kAnyCall,
     "the folder's name is converted again without the flag, or its short form is taken"},
    {Service::GetFileAttributesA, 1, "a .txt that cannot be seen beside a fresh name leaves the name free"},
    {Service::GetFileAttributesA, 2, "a file that cannot be seen at the text path is as good as none"},
    {Service::DeleteFileA, kAnyCall, "a deletion that fails keeps its file (allowed) and costs no text"},
};

// The failures inside OpenDocument whose reason is the add-in's own rather than the service's.
struct OwnReason {
    Service service;
    int nth;
    Failure how;
    uint32_t reason;
};
const OwnReason kOwnReasonsInOpen[] = {
    {Service::WriteFile, kAnyCall, Failure::kShort, hostkit::kErrorDiskFull},
    {Service::GetFileAttributesA, 3, Failure::kFail, ADDIN_ERROR_NO_TEXT_FILE},
};

template <typename Row>
bool Matches(const Row& row, Service service, int nth) {
    return row.service == service && (row.nth == kAnyCall || row.nth == nth);
}

// A failure inside OpenDocument: harmless ones cost nothing, any other leaves a state without
// text that gives the failure's reason at every ReadText, and up to the look at the text path
// before the conversion, the library is never called.
void CheckFailureInOpen(const anomaly::SizeCase& size, const Trial& baseline,
                        const std::vector<platform_seam::Call>& baselineLog, const Point& point,
                        const Trial& trial, road::Violations* out) {
    const Service service = baselineLog[static_cast<size_t>(point.n - 1)].service;
    int nth = 0;  // this call's place among its service's calls in OpenDocument
    int earlierLooks = 0;
    for (int i = baseline.outcome.openBegin; i < point.n; ++i) {
        const Service earlier = baselineLog[static_cast<size_t>(i)].service;
        if (earlier == service) ++nth;
        if (i < point.n - 1 && earlier == Service::GetFileAttributesA) ++earlierLooks;
    }
    for (const HarmlessFailure& harmless : kHarmlessInOpen) {
        if (Matches(harmless, service, nth)) {
            const road::Expected asWithoutFailures = size.document.ExpectedOf(size.document.Bytes().size());
            return road::CheckDocument(trial.outcome, asWithoutFailures, &anomaly::LeadBytes(), out);
        }
    }
    uint32_t reason = platform_seam::CodeOf(service);
    for (const OwnReason& own : kOwnReasonsInOpen) {
        if (Matches(own, service, nth) && own.how == static_cast<Failure>(point.how)) reason = own.reason;
    }
    road::CheckNoText(trial.outcome, reason, out);
    const road::Left& left = trial.outcome.left;
    if (earlierLooks < 2 && left.haveJournal && left.journal.convertCalls != 0)
        Report(out, "the library was called after the spool file failed");
}

// A failure inside ReadText call `call` (1 for the first): its first platform call is the read of
// the next piece, whose failure is reported and followed by the end; any other failure (a short
// read, the completing read, a lead-byte answer) may move a chunk boundary but loses nothing.
void CheckFailureInRead(const anomaly::SizeCase& size, const Trial& baseline,
                        const platform_seam::Call& failed, size_t call, const Point& point,
                        const Trial& trial, road::Violations* out) {
    const road::Outcome& expected = baseline.outcome;
    const bool readFailed = point.n == expected.reads[call - 1].platformBegin + 1 &&
                            failed.service == Service::ReadFile &&
                            static_cast<Failure>(point.how) == Failure::kFail;
    if (readFailed)
        return road::CheckCutAt(trial.outcome, expected, call, false,
                                platform_seam::CodeOf(Service::ReadFile), out);
    road::CheckDocument(trial.outcome, size.document.ExpectedOf(size.document.Bytes().size()), nullptr, out);
}

// A call of isolation failed while a document was converted: its text as without failures, or no
// text and a reason why.
void CheckTextOrReason(const anomaly::SizeCase& size, const Trial& trial, road::Violations* out) {
    const road::Outcome& outcome = trial.outcome;
    const road::Expected whole = size.document.ExpectedOf(size.document.Bytes().size());
    if (outcome.reads.empty() || outcome.reads[0].result != 0)
        return road::CheckDocument(outcome, whole, &anomaly::LeadBytes(), out);
    const uint32_t reason = outcome.reads[0].reason;
    if (reason == kNoReason || reason == hostkit::kErrorSuccess)
        return Report(out, "a document without text, and no reason why");
    road::CheckNoText(outcome, reason, out);
}

// A call of isolation (a C library call of the native mechanism) failed: found by the entry that
// made it in this run. Each answer is the one without failures, where the failure cost nothing
// (a descriptor closed all the same, a wait interrupted and made again, a helper's end taken by
// another waiter), or a failing one with a reason: the table of each call's answer is the
// isolation seam suite's (test/seam/isolation_seam_test.cpp); here every one is held to what any
// failure must leave.
void CheckIsolationCall(const anomaly::SizeCase& size, const Trial& baseline, int n, const Trial& trial,
                        road::Violations* out) {
    const road::Outcome& outcome = trial.outcome;
    const road::Entry entry = road::EntryOf(outcome, n);
    if (outcome.recognized != baseline.outcome.recognized) {
        if (entry != road::Entry::kRecognize || outcome.recognized != 0)
            return Report(out, "Recognize answered ", outcome.recognized);
        if (outcome.recognizeReason == kNoReason || outcome.recognizeReason == hostkit::kErrorSuccess)
            Report(out, "Recognize answered 0 for a document, and no reason why");
    }
    const road::Expected whole = size.document.ExpectedOf(size.document.Bytes().size());
    switch (entry) {
        // The instance's helpers are found once, when it is made; Recognize, given no instance,
        // finds its own.
        case road::Entry::kCreateInstance:
        case road::Entry::kOpenDocument: return CheckTextOrReason(size, trial, out);
        case road::Entry::kRecognize:
        case road::Entry::kDestroyInstance:
            return road::CheckDocument(outcome, whole, &anomaly::LeadBytes(), out);
        default: return Report(out, "a call of isolation in ", road::NameOf(entry), ", which makes none");
    }
}

// What a run with platform call `point` failing must answer, found from the entry that made the
// call: a Win32 service's from that in the run without failures, a call of isolation's from that in
// this run (the calls of isolation come at times one more or one less of them than without
// failures, see NthOfItsService).
void CheckPlatformPoint(const anomaly::SizeCase& size, const Trial& baseline,
                        const std::vector<platform_seam::Call>& baselineLog,
                        const std::vector<platform_seam::Call>& log, const Point& point, const Trial& trial,
                        road::Violations* out) {
    const platform_seam::Call& call = baselineLog[static_cast<size_t>(point.n - 1)];
    const auto failed =
        std::find_if(log.begin(), log.end(), [](const platform_seam::Call& made) { return made.failed; });
    const road::Outcome& expected = baseline.outcome;
    const road::Outcome& outcome = trial.outcome;
    if (failed == log.end() && platform_seam::IsPosixCall(call.service)) {
        // A wait that came once less this time: a run without failures.
        if (outcome.recognized != expected.recognized) Report(out, "Recognize answered otherwise");
        road::CheckClosedAndDestroyed(outcome, out);
        return road::CheckDocument(outcome, size.document.ExpectedOf(size.document.Bytes().size()),
                                   &anomaly::LeadBytes(), out);
    }
    if (platform_seam::FailedCalls() != 1 || failed == log.end() || failed->service != call.service)
        Report(out, "the failing call was not reached as it was without failures");
    if (!outcome.opened) return Report(out, "OpenDocument gave no state");
    road::CheckClosedAndDestroyed(outcome, out);
    // Isolation's calls: the native mechanism's, and with isolation on the file services the entries
    // that make none without it call for a helper's workspace (made before a helper starts,
    // removed when it ends).
    if (failed != log.end()) {
        const int at = static_cast<int>(failed - log.begin()) + 1;
        const road::Entry entry = road::EntryOf(outcome, at);
        const bool forAWorkspace = entry == road::Entry::kCreateInstance ||
                                   entry == road::Entry::kRecognize || entry == road::Entry::kDestroyInstance;
        if (platform_seam::IsPosixCall(call.service) || forAWorkspace)
            return CheckIsolationCall(size, baseline, at, trial, out);
    }

    if (outcome.recognized != expected.recognized) Report(out, "Recognize answered otherwise");
    if (expected.openBegin < point.n && point.n <= expected.openEnd)
        return CheckFailureInOpen(size, baseline, baselineLog, point, trial, out);
    if (expected.closeBegin < point.n && point.n <= expected.closeEnd) {
        const road::Expected asWithoutFailures = size.document.ExpectedOf(size.document.Bytes().size());
        return road::CheckDocument(outcome, asWithoutFailures, &anomaly::LeadBytes(), out);
    }
    for (size_t i = 0; i < expected.reads.size(); ++i) {
        if (expected.reads[i].platformBegin < point.n && point.n <= expected.reads[i].platformEnd)
            return CheckFailureInRead(size, baseline, call, i + 1, point, trial, out);
    }
    Report(out, "a platform call outside the entries that make them");
}

class SeamPlatform : public anomaly::Platform {
public:
    void Prepare(const Point* point) override {
        platform_seam::Reset();
        platform_seam::SetLeadBytes(anomaly::LeadBytes());
        if (point != nullptr && point->kind == Kind::kPlatform) {
            const Service service = baselineLog_[static_cast<size_t>(point->n - 1)].service;
            platform_seam::Fail(
                {service, NthOfItsService(baselineLog_, point->n), 1, static_cast<Failure>(point->how)});
        }
    }
    int Calls() override { return platform_seam::TotalCalls(); }
    const std::array<bool, 256>& LeadBytes() override { return anomaly::LeadBytes(); }
    std::vector<Point> Points() override {
        baselineLog_ = platform_seam::Log();
        return PlatformPoints(baselineLog_);
    }
    void Check(const anomaly::SizeCase& size, const Trial& baseline, const Point* point, const Trial& trial,
               road::Violations* out) override {
        const std::vector<platform_seam::Call> log = platform_seam::Log();
        CheckDeletions(log, out);
        for (const std::string& late : platform_seam::SignalsAfterTheEnd()) Report(out, late);
        if (point != nullptr && point->kind == Kind::kPlatform)
            CheckPlatformPoint(size, baseline, baselineLog_, log, *point, trial, out);
    }
    std::vector<std::string> KeptFiles() override { return platform_seam::KeptByFailedDeletions(); }

private:
    std::vector<platform_seam::Call> baselineLog_;
};

class AnomalyLoop : public platform_seam::WithPlatformSeam<AddinTest> {};

TEST_F(AnomalyLoop, EveryFailurePointOfTheRoadIsAnsweredAndLeavesNothingBehind) {
    SeamPlatform platform;
    for (const std::string& failure : anomaly::Loop(addin(), &platform)) ADD_FAILURE() << failure;
}

// An add-in whose failing entries make one more cleanup call after their reason is set: a deletion
// of a file that is gone, which leaves ERROR_FILE_NOT_FOUND. The platform service itself, not the
// seam's wrapper, so that the loop counts the same calls as for the add-in itself.
extern "C" BOOL __real_DeleteFileA(LPCSTR path);
AddinInterface planted;
const char* const kGoneFile = "/tmp/qelaltf-gone-file.tmp";

int32_t ADDIN_CALL RecognizeThenCleanUp(void* unused, HostSource* source, void* unused2) {
    const int32_t answer = planted.Recognize(unused, source, unused2);
    if (answer == 0) __real_DeleteFileA(kGoneFile);
    return answer;
}

int32_t ADDIN_CALL ReadTextThenCleanUp(HostServices* services, DocumentState* state, TextChunk* chunk) {
    const int32_t answer = planted.ReadText(services, state, chunk);
    if (answer == 0) __real_DeleteFileA(kGoneFile);
    return answer;
}

TEST_F(AnomalyLoop, CatchesACleanupCallThatOverwritesTheReason) {
    planted = addin();
    AddinInterface table = addin();
    table.Recognize = RecognizeThenCleanUp;
    table.ReadText = ReadTextThenCleanUp;
    SeamPlatform platform;
    const std::vector<std::string> failures = anomaly::Loop(table, &platform);
    const auto named = [&](const std::string& words) {
        return std::count_if(failures.begin(), failures.end(), [&](const std::string& failure) {
            return failure.find(words) != std::string::npos;
        });
    };
    EXPECT_GT(named("left ERROR_FILE_NOT_FOUND; expected ADDIN_ERROR_SOURCE_BROKE_CONTRACT"), 0)
        << "a broken Recognize read";
    EXPECT_GT(named("left ERROR_FILE_NOT_FOUND; expected ERROR_NOT_ENOUGH_MEMORY"), 0)
        << "a chunk's Allocate";
    EXPECT_GT(named("left ERROR_FILE_NOT_FOUND; expected ADDIN_ERROR_DOCUMENT_REFUSED"), 0)
        << "a document the library refused";
    EXPECT_GT(named("left ERROR_FILE_NOT_FOUND; expected ERROR_READ_FAULT"), 0) << "a failed ReadFile";
    EXPECT_GT(named("Recognize's 0 left ERROR_FILE_NOT_FOUND; expected ERROR_SUCCESS"), 0)
        << "a source the library judged no document";
}

}  // namespace
