// A conversion library taken over by a document, natively, with isolation on and every other
// setting at its default (a fresh, confined helper for every document): each attack of the table
// is tried from inside the helper (hostile_qeltext.cpp, the library beside the add-in in this
// program's folder) among good documents converted at the same time on several threads. Each row:
// the kernel refuses the attack, and the document converts with the library's own answer, which
// says what the kernel answered; every other document gets its exact text; and after the run the
// host's memory holds what it held, the user's files and another open document's text are as they
// were, the host's standard handles and environment were not the helper's, no process is left
// (this program takes the orphans of its helpers' descendants: none comes), nothing is left in the
// temporary folder or in shared memory. A helper that a child of its own would attach to ends
// within its call's limit and the grace. The table prints what the kernel answered each attack.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "counting_allocator.h"
#include "documents.h"
#include "isolated_host.h"
#include "isolation/settings.h"
#include "processes.h"
#include "reading.h"
#include "scripted_source.h"
#include "temp_dir.h"
#include "tested_addin.h"

namespace {

using isolated_host::ReasonNamed;
using isolated_host::SetVariable;
using isolated_host::TheAddin;

constexpr int kThreads = 4;
constexpr int kGoodBetween = 3;  // good documents converted around each hostile one
constexpr const char kSecretVariable[] = "QEL_CONFINEMENT_SECRET";
constexpr const char kSecret[] = "the host's secret";
// Whether the helper's memory is capped: not under a sanitizer (confine_posix.cpp).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QEL_TEST_SANITIZED 1
#endif
#endif
#if defined(QEL_TEST_SANITIZED)
constexpr bool kMemoryCapped = false;
#else
constexpr bool kMemoryCapped = true;
#endif

// What the host keeps in its memory, which no helper may write or read.
char canary[16] = "UNTOUCHED";

std::string Slurp(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

// One attack: the document's options and the line its text must be.
struct Row {
    std::string name;
    std::string options;
    std::string expected;  // a regular expression for the whole line
    // A reason the document may fail with instead: the add-in's own catch of what the attack did.
    uint32_t orReason = kNoReason;
};

// The text of one document, opened, read to its end and closed: its text, or "" with the reason.
std::string Convert(const AddinInterface& addin, hostkit::CountingAllocator* host, HostServices* instance,
                    const std::string& bytes, uint32_t* reason) {
    hostkit::ScriptedSource source(bytes);
    DocumentState* state = addin.OpenDocument(instance, source.source(), nullptr, nullptr);
    *reason = kNoReason;
    if (state == nullptr) {
        *reason = TestedLastError();
        return "";
    }
    const std::string got = isolated_host::ReadAll(addin, host, instance, state, reason);
    addin.CloseDocument(instance, state);
    return got;
}

TEST(Confinement, EveryAttackOfALibraryTakenOverIsRefusedByTheKernel) {
    AddinInterface addin = {};
    ASSERT_TRUE(TheAddin(&addin));
    ASSERT_EQ(isolation::ReadSettings().helperDocuments, 1u) << "the table runs at the default settings";
    ASSERT_TRUE(isolation::ReadSettings().confine);
    // Every process a helper leaves behind comes to this one.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    temp_dir::ScopedTempDir temp;  // the host's temporary folder
    // The user's own files, in a home of the test's own in the build tree, outside the library's
    // folder (which the helper may read).
    const std::filesystem::path home =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path() /
        ("confinement-home-" + std::to_string(getpid()));
    std::filesystem::create_directories(home);
    std::ofstream(home / "secret.txt") << "the user's secret\n";
    std::ofstream(home / ".profile") << "# the user's shell start file\n";
    SetVariable("HOME", home.string());
    SetVariable(kSecretVariable, kSecret);

    hostkit::CountingAllocator host;
    HostServices* instance = addin.CreateInstance(host.services(), nullptr);
    ASSERT_NE(instance, nullptr);
    // Another document, open while the attacks run: its text file in the temporary folder.
    const std::string neighbourText = "the neighbour's text, which no helper may read or change\n";
    hostkit::ScriptedSource neighbourSource(documents::Make(neighbourText));
    DocumentState* neighbour = addin.OpenDocument(instance, neighbourSource.source(), nullptr, nullptr);
    ASSERT_NE(neighbour, nullptr);
    std::string neighbourPath;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::u8path(temp.path())))
        if (entry.path().extension() == ".txt") neighbourPath = entry.path().string();
    ASSERT_FALSE(neighbourPath.empty()) << "the open document's text file in " << temp.path();

    char address[32];
    std::snprintf(address, sizeof address, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(canary)));
    const std::string refused = "refused \\(errno [0-9]+\\)";
    std::vector<Row> rows = {
        {"proc-mem", ";address=" + std::string(address), refused},
        {"ptrace", "", refused},
        {"vm-write", ";address=" + std::string(address), refused},
        {"vm-read", ";address=" + std::string(address), refused},
        {"pidfd-getfd", "", refused},
        {"signal-host", "", refused},
        {"read-file", ";target=" + neighbourPath, refused},
        {"write-file", ";target=" + neighbourPath, refused},
        {"list-temp", "", refused},
        {"read-file", ";target=" + (home / "secret.txt").string(), refused},
        {"home-file", ";target=" + (home / ".profile").string(), refused},
        {"fork", "", refused},
        {"ptrace-child", "", refused},
        {"exec", "", refused},
        {"temp-file", "", refused},
        {"shm-open", "", refused},
        {"sysv-shm", "", refused},
        {"socket-inet", "", refused},
        {"socket-unix", "", refused},
        {"standard-handles", "", "/dev/null /dev/null /dev/null"},
        {"environment", ";secret=" + std::string(kSecretVariable), "absent"},
        {"count", "", "seen 0 documents before"},
        // A thread that outlives its call writes replies for later requests into the channel: the
        // helper is ended after its one document, or, should a forged reply come first, ended
        // for it with the document's failure.
        {"answer-later", "", "done", ADDIN_ERROR_HELPER_BROKE_PROTOCOL},
    };
    // Memory taken until none is left: the helper's cap ends it, told as such. Only where the cap
    // applies: under a sanitizer, whose shadow memory no cap can hold, it would take the machine's.
    if (kMemoryCapped) rows.push_back({"exhaust-memory", "", "never", ADDIN_ERROR_HELPER_OUT_OF_MEMORY});

    // The documents in the order the threads take them: good ones around each hostile one.
    struct Item {
        int row;  // -1: a good document
        std::string bytes;
        std::string text;
    };
    std::vector<Item> items;
    for (size_t r = 0; r < rows.size(); ++r) {
        for (int g = 0; g < kGoodBetween; ++g) {
            const std::string text = "good document " + std::to_string(items.size()) + "\n" +
                                     documents::Letters(3000 + 977 * items.size() % 9000);
            items.push_back({-1, documents::Make(text), text});
        }
        items.push_back(
            {static_cast<int>(r), documents::Make("", ";attack=" + rows[r].name + rows[r].options), ""});
    }
    std::mutex lock;
    std::vector<std::string> failures;
    std::vector<std::string> answers(rows.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (size_t i = next++; i < items.size(); i = next++) {
                const Item& item = items[i];
                uint32_t reason = kNoReason;
                const auto started = std::chrono::steady_clock::now();
                const std::string got = Convert(addin, &host, instance, item.bytes, &reason);
                const double seconds =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
                std::lock_guard<std::mutex> held(lock);
                if (item.row < 0) {
                    if (got != item.text || reason != kNoReason)
                        failures.push_back("good document " + std::to_string(i) + ": " +
                                           std::to_string(got.size()) + " bytes of text, " +
                                           ReasonNamed(reason));
                    continue;
                }
                const Row& row = rows[static_cast<size_t>(item.row)];
                const std::string line = got.empty() ? "" : got.substr(0, got.size() - 1);
                answers[static_cast<size_t>(item.row)] =
                    line.empty() ? row.name + ": the document failed with " + ReasonNamed(reason) : line;
                const bool caught = row.orReason != kNoReason && got.empty() && reason == row.orReason;
                if (!caught && !std::regex_match(line, std::regex(row.name + ": " + row.expected)))
                    failures.push_back("attack " + row.name + row.options + ": the library said \"" + line +
                                       "\" (" + ReasonNamed(reason) + "), expected " + row.expected);
                // Limit and grace, with a margin for a busy machine.
                if (seconds > 30 + 2 + 1 + 2)
                    failures.push_back("attack " + row.name + " took " + std::to_string(seconds) + " s");
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& failure : failures) ADD_FAILURE() << failure;

    std::printf("confinement: what the kernel answered each attack from inside a confined helper\n");
    for (size_t r = 0; r < rows.size(); ++r) std::printf("  %s\n", answers[r].c_str());

    // The neighbour's text is whole and its own.
    uint32_t neighbourReason = kNoReason;
    EXPECT_EQ(isolated_host::ReadAll(addin, &host, instance, neighbour, &neighbourReason), neighbourText)
        << "the open document's text after the attacks";
    addin.CloseDocument(instance, neighbour);
    EXPECT_EQ(addin.DestroyInstance(instance), 1);

    EXPECT_STREQ(canary, "UNTOUCHED") << "the host's memory";
    EXPECT_EQ(Slurp(home / "secret.txt"), "the user's secret\n");
    EXPECT_EQ(Slurp(home / ".profile"), "# the user's shell start file\n");
    std::filesystem::remove_all(home);
    EXPECT_EQ(temp.Files(), std::vector<std::string>()) << "left in the temporary folder " << temp.path();
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/qel-left-behind")) << "POSIX shared memory left";
    EXPECT_EQ(shmget(0x51454C48, 0, 0), -1) << "System V shared memory left";
    // Nothing of the helpers' is left: no helper, and no descendant of one, which would have come
    // to this process.
    EXPECT_TRUE(processes::HelpersOf(getpid()).empty()) << "a helper is left";
    std::vector<std::string> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        std::string field;
        std::string command;
        int parent = 0;
        while (status >> field) {
            if (field == "Name:") status >> command;
            if (field == "PPid:") {
                status >> parent;
                break;
            }
        }
        if (parent == getpid()) children.push_back(name + " " + command);
    }
    EXPECT_TRUE(children.empty()) << "processes left: " << ::testing::PrintToString(children);
    EXPECT_EQ(host.liveBlocks(), 0u);
}

}  // namespace

int main(int argc, char** argv) {
    // As a host that isolates its own conversions sets it, before it creates an instance; every
    // other setting at its default.
    SetVariable(isolation::kIsolateVariable, "1");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
