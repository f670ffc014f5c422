// Many documents at once through one instance of the module a host loads: the add-in shares
// nothing between documents, so every text must come back exact and every file must go. And what a
// host's callbacks see meanwhile, and a document that passes from thread to thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "addin_reason.h"
#include "addin_test.h"
#include "documents.h"
#include "reading.h"

namespace {

constexpr int kThreads = 8;
constexpr int kDocumentsPerThread = 100;

// A text of its own for every document, from a few bytes to three chunks.
std::string TextOf(int thread, int document) {
    const int serial = thread * kDocumentsPerThread + document;
    std::string text = "thread " + std::to_string(thread) + ", document " + std::to_string(document) + "\n";
    const size_t size = text.size() + static_cast<size_t>(serial * 7919 % 30000);
    uint32_t state = static_cast<uint32_t>(serial) * 2654435761u + 1;
    while (text.size() < size) {
        state = state * 1664525u + 1013904223u;
        text.push_back(static_cast<char>(state >> 24));
    }
    return text;
}

// Runs `count` documents of one thread; returns what went wrong, one line each.
std::vector<std::string> RunDocuments(const AddinInterface& addin, HostServices* instance,
                                      hostkit::CountingAllocator* host, int thread, int count) {
    std::vector<std::string> failures;
    for (int d = 0; d < count; ++d) {
        const std::string name = "thread " + std::to_string(thread) + " document " + std::to_string(d);
        const std::string text = TextOf(thread, d);
        const std::string bytes = documents::Make(text);
        hostkit::ScriptedSource recognizeSource(bytes);
        hostkit::ScriptedSource openSource(bytes);
        if (addin.Recognize(nullptr, recognizeSource.source(), nullptr) != 1)
            failures.push_back(name + ": not recognized");
        DocumentState* state = addin.OpenDocument(instance, openSource.source(), nullptr, nullptr);
        if (state == nullptr) {
            failures.push_back(name + ": OpenDocument gave no state");
            continue;
        }
        std::string got;
        hostkit::ReadOptions how;
        how.lastError = TestedLastError;
        how.maxCalls = 16;
        const hostkit::ReadResult read =
            hostkit::ReadToEnd(addin, instance, state, how, [&](const TextChunk& chunk) {
                got.append(static_cast<const char*>(chunk.data), static_cast<size_t>(chunk.length));
                host->ReleaseOwned(chunk.data);
                return true;
            });
        if (read.end == hostkit::ReadEnd::kFailed) {
            failures.push_back(name + ": ReadText failed after " + std::to_string(got.size()) +
                               " bytes: " + hostkit::ReasonName(read.last.reason));
        }
        for (const std::string& problem : read.problems) failures.push_back(name + ": " + problem);
        if (got != text) {
            failures.push_back(name + ": text of " + std::to_string(got.size()) + " bytes, expected " +
                               std::to_string(text.size()));
        }
        if (addin.CloseDocument(instance, state) != 1) failures.push_back(name + ": CloseDocument failed");
    }
    return failures;
}

// Runs kThreads threads of `count` documents each through `addin` and `instance`, all let go at
// once; reports every failure and answers the seconds they took.
double RunThreads(const AddinInterface& addin, HostServices* instance, hostkit::CountingAllocator* host,
                  int count) {
    std::vector<std::vector<std::string>> failures(kThreads);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            failures[static_cast<size_t>(t)] = RunDocuments(addin, instance, host, t, count);
        });
    }
    while (ready.load() < kThreads) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        for (const std::string& failure : failures[static_cast<size_t>(t)]) ADD_FAILURE() << failure;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The host's side of the callbacks: whether each runs inside an entry called on its own thread,
// and how many threads are inside Allocate or Release at once. The test's entries mark the
// thread they run on; its callbacks pass every call on to the counting allocator, found by word 0
// of the record as always, and find the watch in word 3.
struct CallbackWatch {
    hostkit::CountingAllocator* host = nullptr;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> outsideAnEntry{0};
    std::atomic<bool> armed{false};
};

thread_local bool tInEntry = false;
AddinInterface gAddin;  // the add-in's own entries, which the watched ones call

struct InEntry {
    InEntry() { tInEntry = true; }
    ~InEntry() { tInEntry = false; }
};

// Once armed, the first callback waits, a while at most, for a second thread to enter one: with no
// lock around the callbacks one soon does, and from then on none waits.
void Enter(HostServices* services) {
    auto* watch = static_cast<CallbackWatch*>(services->hostWord3);
    if (!tInEntry) ++watch->outsideAnEntry;
    const int now = ++watch->inside;
    for (int most = watch->most.load(); now > most && !watch->most.compare_exchange_weak(most, now);) {
    }
    if (watch->armed.exchange(false)) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (watch->most.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
}

void* ADDIN_CALL WatchedAllocate(HostServices* services, uint32_t size) {
    Enter(services);
    auto* watch = static_cast<CallbackWatch*>(services->hostWord3);
    void* block = watch->host->services()->Allocate(services, size);
    --watch->inside;
    return block;
}

void ADDIN_CALL WatchedRelease(HostServices* services, void* block) {
    Enter(services);
    auto* watch = static_cast<CallbackWatch*>(services->hostWord3);
    watch->host->services()->Release(services, block);
    --watch->inside;
}

HostServices* ADDIN_CALL WatchedCreate(HostServices* services, void* reserved) {
    InEntry in;
    return gAddin.CreateInstance(services, reserved);
}
DocumentState* ADDIN_CALL WatchedOpen(HostServices* instance, HostSource* source, void* reserved1,
                                      void* reserved2) {
    InEntry in;
    return gAddin.OpenDocument(instance, source, reserved1, reserved2);
}
int32_t ADDIN_CALL WatchedReadText(HostServices* instance, DocumentState* document, TextChunk* chunk) {
    InEntry in;
    return gAddin.ReadText(instance, document, chunk);
}
int32_t ADDIN_CALL WatchedClose(HostServices* instance, DocumentState* document) {
    InEntry in;
    return gAddin.CloseDocument(instance, document);
}
int32_t ADDIN_CALL WatchedDestroy(HostServices* instance) {
    InEntry in;
    return gAddin.DestroyInstance(instance);
}

void OnAThreadOfItsOwn(const std::function<void()>& call) {
    std::thread(call).join();
}

using Concurrency = AddinTest;

TEST_F(Concurrency, EightThreadsOfAHundredDocumentsThroughOneInstance) {
    const double seconds = RunThreads(addin(), instance, &host, kDocumentsPerThread);
    std::printf("concurrency: %d threads x %d documents through one instance in %.2f s (%.0f documents/s)\n",
                kThreads, kDocumentsPerThread, seconds, kThreads * kDocumentsPerThread / seconds);
    // Each document's text file has a name of its own, never one another document reserved.
    const QelStandInJournal journal = Journal();
    EXPECT_EQ(journal.convertCalls, kThreads * kDocumentsPerThread);
    EXPECT_EQ(journal.textPathExistedCalls, 0) << "conversions called with a file at the text path";
    // The fixture checks, when the test ends, that the temporary directory is empty and every
    // block is back.
}

// Threads that share an instance share its Allocate and Release: the add-in calls them inside its
// entries, on the calling threads, with no lock around them, so a host's must be thread-safe.
TEST_F(Concurrency, SharedInstanceCallsTheHostsAllocateAndReleaseFromSeveralThreadsAtOnce) {
    CallbackWatch watch;
    watch.host = &host;
    gAddin = addin();
    AddinInterface watched = addin();
    watched.CreateInstance = WatchedCreate;
    watched.OpenDocument = WatchedOpen;
    watched.ReadText = WatchedReadText;
    watched.CloseDocument = WatchedClose;
    watched.DestroyInstance = WatchedDestroy;
    HostServices services = {&host, WatchedAllocate, WatchedRelease, &watch, nullptr};
    HostServices* shared = watched.CreateInstance(&services, nullptr);
    ASSERT_NE(shared, nullptr);

    watch.armed = true;
    RunThreads(watched, shared, &host, 10);
    EXPECT_EQ(watched.DestroyInstance(shared), 1);
    EXPECT_GE(watch.most.load(), 2)
        << "no two threads were ever inside the host's Allocate or Release at once";
    EXPECT_EQ(watch.outsideAnEntry.load(), 0) << "callbacks made outside an entry of their own thread";
    std::printf("concurrency: at most %d of %d threads inside the host's Allocate or Release at once\n",
                watch.most.load(), kThreads);
}

// A document keeps nothing of the thread that opened it: each call on a thread of its own, and the
// document closed two chunks into its text of three.
TEST_F(Concurrency, ADocumentPassesFromThreadToThreadAndClosesBeforeItsEnd) {
    const std::string text = documents::Letters(3 * hostkit::kChunkRead);
    hostkit::ScriptedSource source(documents::Make(text));
    DocumentState* state = nullptr;
    OnAThreadOfItsOwn([&] { state = addin().OpenDocument(instance, source.source(), nullptr, nullptr); });
    ASSERT_NE(state, nullptr);
    std::string got;
    for (int i = 0; i < 2; ++i) {
        TextChunk chunk = {};
        int32_t answer = 0;
        OnAThreadOfItsOwn([&] { answer = addin().ReadText(instance, state, &chunk); });
        ASSERT_EQ(answer, 1) << "chunk " << i;
        got.append(static_cast<const char*>(chunk.data), static_cast<size_t>(chunk.length));
        host.ReleaseOwned(chunk.data);
    }
    EXPECT_EQ(got, text.substr(0, got.size()));
    EXPECT_EQ(got.size(), 2u * hostkit::kChunkRead);
    int32_t closed = 0;
    OnAThreadOfItsOwn([&] { closed = addin().CloseDocument(instance, state); });
    EXPECT_EQ(closed, 1);
    // The fixture checks that the text file and its reservation are gone and every block is back.
}

}  // namespace
