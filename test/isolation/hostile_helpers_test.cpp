// Helper programs and libraries that break the helper's protocol, among sound documents of the same
// instance: a helper that answers twice, answers with the wrong kind, writes megabytes of garbage,
// starts a process and ends, sends a short Hello or none; a library that writes a reply into its
// own channel and returns normally. Each costs its own document, with the reason that says the
// add-in ended the helper (or that the helper ended), within the call's time limit and the grace;
// the documents before and after it on the same pooled helpers get their exact text; nothing is
// left in the temporary folder, and no process a failed helper started outlives its call.
//
// This program lies in a folder of its own with the add-in, the stand-in library, the real helper
// as QELALTF-convert-real and the impostor (impostor.cpp) as QELALTF-convert.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "addin_reason.h"
#include "contained/process.h"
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
#else
#include <stdlib.h>
#include <unistd.h>
#endif

namespace {

using isolated_host::ReasonNamed;
using isolated_host::SetVariable;
using isolated_host::TheAddin;

constexpr int kLimitSeconds = 2;
// A call's limit with a document's allowance of one MiB begun, the grace, and room for a loaded
// machine under Wine: a call that outlasts this did not keep its deadline.
constexpr double kLongestCallSeconds = kLimitSeconds + isolation::kSecondsPerMiB + 1 + 4;

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A host with one instance, driving documents as a host does and saying what went wrong.
class Host {
public:
    explicit Host(AddinInterface addin)
        : addin_(addin), instance_(addin.CreateInstance(host_.services(), nullptr)) {}
    ~Host() {
        if (instance_ != nullptr) addin_.DestroyInstance(instance_);
    }
    HostServices* instance() const { return instance_; }
    void Destroy() {
        EXPECT_EQ(addin_.DestroyInstance(instance_), 1);
        instance_ = nullptr;
        EXPECT_EQ(host_.liveBlocks(), 0u) << "blocks the add-in took and did not give back";
    }

    // Recognize with the instance (or none): 1 or 0, the reason of a 0, and how long it took.
    int32_t Recognize(const std::string& bytes, bool withInstance, uint32_t* reason, double* seconds) {
        hostkit::ScriptedSource source(bytes);
        SetTestedLastError(kNoReason);
        const auto start = std::chrono::steady_clock::now();
        const int32_t answer = addin_.Recognize(withInstance ? instance_ : nullptr, source.source(), nullptr);
        *reason = answer == 0 ? TestedLastError() : kNoReason;
        *seconds = SecondsSince(start);
        return answer;
    }

    // Opens, reads and closes: the text, or "" and the reason its reading failed with.
    std::string Convert(const std::string& bytes, uint32_t* reason, double* seconds) {
        hostkit::ScriptedSource source(bytes);
        const auto start = std::chrono::steady_clock::now();
        DocumentState* state = addin_.OpenDocument(instance_, source.source(), nullptr, nullptr);
        *seconds = SecondsSince(start);
        *reason = kNoReason;
        if (state == nullptr) {
            *reason = TestedLastError();
            return "";
        }
        const std::string text = isolated_host::ReadAll(addin_, &host_, instance_, state, reason);
        EXPECT_EQ(addin_.CloseDocument(instance_, state), 1);
        return text;
    }

    // A sound document's road: recognized, and its exact text.
    void ExpectSound(const std::string& name, bool recognizeWithInstance = true) {
        const std::string text = "the text of " + name + "\n" + documents::Letters(3000);
        const std::string document = documents::Make(text);
        uint32_t reason = kNoReason;
        double seconds = 0;
        EXPECT_EQ(Recognize(document, recognizeWithInstance, &reason, &seconds), 1)
            << name << ": recognition, leaving " << ReasonNamed(reason);
        EXPECT_EQ(Convert(document, &reason, &seconds), text)
            << name << ": its text, cut by " << ReasonNamed(reason);
    }

private:
    hostkit::CountingAllocator host_;
    AddinInterface addin_;
    HostServices* instance_;
};

// The file a grandchild writes its process id into; and whether the process it names still runs.
// Sets one of the impostor's controls for this process's helpers (impostor.cpp): a file beside
// this program, named for its process. "" removes it.
void SetControl(const char* name, const std::string& value) {
#if defined(_WIN32)
    wchar_t own[MAX_PATH * 2];
    GetModuleFileNameW(nullptr, own, MAX_PATH * 2);
    const std::filesystem::path folder = std::filesystem::path(own).parent_path();
    const unsigned long id = GetCurrentProcessId();
#else
    const std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    const unsigned long id = static_cast<unsigned long>(getpid());
#endif
    const std::filesystem::path file = folder / ("impostor-" + std::to_string(id) + "-" + name);
    std::error_code error;
    std::filesystem::remove(file, error);
    if (!value.empty()) std::ofstream(file) << value << "\n";
}

std::string LingerFile(const temp_dir::ScopedTempDir& folder) {
    return folder.path() + "/grandchild.pid";
}

void ExpectNoGrandchild(const std::string& file, const std::string& name) {
    std::ifstream in(std::filesystem::u8path(file));
    int id = 0;
    if (!(in >> id)) return;
    in.close();
    std::filesystem::remove(std::filesystem::u8path(file));
    processes::Watched grandchild(id);
    const bool ended = grandchild.EndsWithin(2000);
    EXPECT_TRUE(ended) << name << ": process " << id
                       << ", started by the failed helper, still runs after its call";
    if (!ended) grandchild.Kill();
}

struct Hostility {
    const char* name;
    const char* option;  // in the document's header line
    uint32_t reason;
};

constexpr Hostility kHostilities[] = {
    {"a helper that answers twice", ";helper=answer-twice", ADDIN_ERROR_HELPER_BROKE_PROTOCOL},
    {"a helper that answers with the wrong kind", ";helper=wrong-kind", ADDIN_ERROR_HELPER_BROKE_PROTOCOL},
    {"a helper that writes megabytes of garbage", ";helper=garbage", ADDIN_ERROR_HELPER_BROKE_PROTOCOL},
    {"a helper that starts a process and ends", ";helper=grandchild-exit", ADDIN_ERROR_LIBRARY_ENDED_PROCESS},
    {"a library that writes a reply into its channel", ";channel=forged-reply",
     ADDIN_ERROR_HELPER_BROKE_PROTOCOL},
};

TEST(HostileHelpers, EachCostsItsOwnDocumentAndNothingElse) {
    AddinInterface addin = {};
    ASSERT_TRUE(TheAddin(&addin));
    temp_dir::ScopedTempDir temp;
    SetControl("linger", LingerFile(temp));
    for (const Hostility& hostility : kHostilities) {
        SCOPED_TRACE(hostility.name);
        Host host(addin);
        ASSERT_NE(host.instance(), nullptr);
        host.ExpectSound("the document before it");
        const std::string document = documents::Make("hostile\n", hostility.option);
        uint32_t reason = kNoReason;
        double seconds = 0;
        for (const bool withInstance : {true, false}) {
            const std::string how = withInstance ? " with the instance" : " with no instance";
            EXPECT_EQ(host.Recognize(document, withInstance, &reason, &seconds), 0) << "recognition" << how;
            EXPECT_EQ(ReasonNamed(reason), ReasonNamed(hostility.reason)) << "recognition" << how;
            EXPECT_LE(seconds, kLongestCallSeconds) << "recognition" << how << " outlived its limit";
            ExpectNoGrandchild(LingerFile(temp), std::string("recognition") + how);
        }
        EXPECT_EQ(host.Convert(document, &reason, &seconds), "") << "conversion";
        EXPECT_EQ(ReasonNamed(reason), ReasonNamed(hostility.reason)) << "conversion";
        EXPECT_LE(seconds, kLongestCallSeconds) << "conversion outlived its limit";
        ExpectNoGrandchild(LingerFile(temp), "conversion");
        EXPECT_EQ(temp.Files(), std::vector<std::string>())
            << "files left after CloseDocument in " << temp.path();
        host.ExpectSound("the document after it");
        host.ExpectSound("a document recognized with no instance", false);
        host.ExpectSound("the last document");
        host.Destroy();
        EXPECT_EQ(temp.Files(), std::vector<std::string>()) << "files left in " << temp.path();
    }
}

// A helper whose Hello breaks the protocol once: the call that started it fails, and the next
// call gets a new helper.
TEST(HostileHelpers, AHelloThatBreaksTheProtocolCostsOneCall) {
    AddinInterface addin = {};
    ASSERT_TRUE(TheAddin(&addin));
    temp_dir::ScopedTempDir temp;
    const std::string marker = temp.path() + "/hello.once";
    for (const char* mode : {"short", "none"}) {
        SCOPED_TRACE(std::string("Hello: ") + mode);
        SetControl("hello", std::string(mode) + ":" + marker);
        Host host(addin);
        ASSERT_NE(host.instance(), nullptr);
        const std::string document = documents::Make("sound\n");
        uint32_t reason = kNoReason;
        double seconds = 0;
        for (const bool withInstance : {true, false}) {
            // With a fresh helper for every document, the next helper is started as the last one
            // goes, before this marker is laid: only the instance's first start is this call's.
            if (!withInstance && isolation::ReadSettings().helperDocuments == 1) continue;
            std::ofstream(std::filesystem::u8path(marker)) << "once";
            EXPECT_EQ(host.Recognize(document, withInstance, &reason, &seconds), 0);
            EXPECT_EQ(ReasonNamed(reason), ReasonNamed(ADDIN_ERROR_HELPER_BROKE_PROTOCOL));
            EXPECT_LE(seconds, kLongestCallSeconds);
            host.ExpectSound("the next document");
        }
        host.Destroy();
    }
    SetControl("hello", "");
    EXPECT_EQ(temp.Files(), std::vector<std::string>()) << "files left in " << temp.path();
}

// A helper that says the system refused a layer of its confinement costs the call that started it,
// with a reason of its own, and the next call gets a new helper; one that says the system has no
// such layer converts; one whose report is not one a helper of ours sends breaks the protocol.
TEST(HostileHelpers, TheAddinJudgesTheConfinementAHelperReports) {
    AddinInterface addin = {};
    ASSERT_TRUE(TheAddin(&addin));
    temp_dir::ScopedTempDir temp;
    const std::string marker = temp.path() + "/hello.once";
    const struct {
        const char* mode;
        uint32_t reason;  // kNoReason: the document is recognized
    } cases[] = {
        {"refused", ADDIN_ERROR_HELPER_CONFINEMENT_REFUSED},
        {"absent", kNoReason},
        {"strange", ADDIN_ERROR_HELPER_BROKE_PROTOCOL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("Confinement: ") + c.mode);
        SetControl("hello", std::string(c.mode) + ":" + marker);
        Host host(addin);
        ASSERT_NE(host.instance(), nullptr);
        const std::string document = documents::Make("sound\n");
        std::ofstream(std::filesystem::u8path(marker)) << "once";
        uint32_t reason = kNoReason;
        double seconds = 0;
        EXPECT_EQ(host.Recognize(document, true, &reason, &seconds), c.reason == kNoReason ? 1 : 0);
        EXPECT_EQ(ReasonNamed(reason), ReasonNamed(c.reason));
        host.ExpectSound("the next document");
        host.Destroy();
        std::error_code error;
        std::filesystem::remove(std::filesystem::u8path(marker), error);
    }
    SetControl("hello", "");
    EXPECT_EQ(temp.Files(), std::vector<std::string>()) << "files left in " << temp.path();
}

}  // namespace

int main(int argc, char** argv) {
    // As a host that isolates its own conversions sets it, before it creates an instance.
    SetVariable(isolation::kIsolateVariable, "1");
    SetVariable(isolation::kTimeoutVariable, std::to_string(kLimitSeconds));
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
