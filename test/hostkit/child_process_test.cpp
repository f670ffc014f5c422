// The watched child process: what a child says, prints and how it ended, told apart and read
// from the system, and nothing of it left running, held to a fixture child that behaves as an
// untrusted library might (child_fixture.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "temp_folder.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

using hostkit::ChildEnd;
using hostkit::ChildEvent;
using hostkit::ChildProcess;

// No step of a fixture child takes long; a limit this far away only keeps a broken run from
// hanging the suite.
constexpr double kPatience = 30000;

#if defined(_WIN32)
const char* const kFixtureName = "child_fixture.exe";
#else
const char* const kFixtureName = "child_fixture";
#endif

// The fixture beside this program.
std::string FixturePath() {
#if defined(_WIN32)
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string self = path;
#else
    char path[4096];
    // readlink does not end the text with a zero, so only `length` bytes are taken; when it fails
    // (-1) the path is left empty and the fixture is looked for by its bare name.
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string self(path, length > 0 ? static_cast<size_t>(length) : 0);
#endif
    // Either separator counts; with none, find_last_of gives npos and npos + 1 wraps to 0, so the
    // prefix is empty. For example "/build/test/hostkit_tests" gives "/build/test/child_fixture".
    return self.substr(0, self.find_last_of("/\\") + 1) + kFixtureName;
}

// Everything RunFixture collected from one run of the fixture, kept for the checks and for EndOf's
// failure text.
struct Outcome {
    std::vector<std::string> messages;
    std::string output;
    std::string errorOutput;
    bool ended = false;  // kEnded came within the patience
    // Copied from child.end() once the loop stops, and also after a failed start, so the checks
    // always have an end to read.
    ChildEnd end;
};

// Runs the fixture with `arguments` to its end, taking every event.
Outcome RunFixture(const std::vector<std::string>& arguments) {
    Outcome run;
    ChildProcess child;
    std::string error;
    // A failed start is recorded with ADD_FAILURE and returns with `ended` still false, so a
    // caller's ASSERT_TRUE(run.ended) stops that case.
    if (!child.Start({FixturePath(), arguments}, &error)) {
        ADD_FAILURE() << "cannot start the fixture: " << error;
        run.end = child.end();
        return run;
    }
    for (;;) {
        // Output and error output may come in any number of pieces, so they are appended; each
        // message is kept whole as its own entry.
        const ChildEvent event = child.Next(kPatience);
        if (event.kind == ChildEvent::Kind::kMessage) run.messages.push_back(event.bytes);
        if (event.kind == ChildEvent::Kind::kOutput) run.output += event.bytes;
        if (event.kind == ChildEvent::Kind::kErrorOutput) run.errorOutput += event.bytes;
        if (event.kind == ChildEvent::Kind::kEnded) run.ended = true;
        // kWaited means kPatience passed with no event at all; the loop stops there with `ended`
        // false rather than waiting for ever on a hung child.
        if (event.kind == ChildEvent::Kind::kEnded || event.kind == ChildEvent::Kind::kWaited) break;
    }
    run.end = child.end();
    return run;
}

// Whether the process `id` is gone (or only a zombie nobody reaps), within a few seconds.
bool GoneSoon(int id) {
#if defined(_WIN32)
    // When the process cannot be opened it is counted as gone.
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (process == nullptr) return true;
    // A process handle is signalled once the process has ended; this waits up to 5 seconds for
    // that.
    const bool gone = WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return gone;
#else
    // 500 looks, 10 ms apart, give about 5 seconds.
    for (int look = 0; look < 500; ++look) {
        // Signal 0 sends nothing and only checks the process; ESRCH means no process has that id.
        if (kill(id, 0) != 0 && errno == ESRCH) return true;
        std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The state letter follows the last ')', because the name in parentheses may itself hold
        // spaces or ')'. For "1234 (child fixture) Z 1 ..." the text from that ')' begins ") Z".
        const size_t name = line.rfind(')');
        if (name != std::string::npos && line.compare(name, 3, ") Z") == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
#endif
}

// Failure text for the end checks: the end in words, then what the crash report said and any error
// output, so a wrong end shows why.
std::string EndOf(const Outcome& run) {
    std::string text = hostkit::EndText(run.end);
    if (run.end.crashReported)
        text +=
            "; the child said: " + run.end.crash + " in " + run.end.crashModule + " at " + run.end.crashPlace;
    if (!run.errorOutput.empty()) text += "; its error output: " + run.errorOutput;
    return text;
}

// The size check comes first so that text.size() - end.size() cannot wrap around.
bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

TEST(ChildProcess, EachWayAChildCanEndIsToldFromTheSystem) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> messages;
        std::string output, errorOutput;
        ChildEnd::Kind kind;
        // An exit code or exception code on Windows, a signal number elsewhere.
        uint32_t code;
        // What the last-chance handler must have said: words its text begins with, and whether it
        // names the fixture and a place in it; nullptr when the handler need not have spoken.
        const char* crash;
        bool inFixture;
    };
    // Arguments with spaces, quotes, backslashes and nothing at all reach the child as they were.
    const std::string awkward = "with \"quotes\", \\\" and \\\\ back\\";
#if defined(_WIN32)
    // A crash reaches the parent as an exit whose code is the exception code on Windows, and as a
    // death by signal elsewhere; a stack overflow is a SIGSEGV there too.
    const auto crashed = ChildEnd::Kind::kExited;
    const uint32_t segfault = 0xC0000005, overflow = 0xC00000FD, aborted = 0x40000015;
    const char* const accessWords = "an access violation (0xC0000005) writing address 0x0";
    const char* const overflowWords = "a stack overflow (0xC00000FD)";
    const char* const abortWords = "an abort (fatal application exit, 0x40000015)";
#else
    const auto crashed = ChildEnd::Kind::kSignaled;
    const uint32_t segfault = SIGSEGV, overflow = SIGSEGV, aborted = SIGABRT;
    const char* const accessWords = "a segmentation fault (signal SIGSEGV) at address 0x0";
    const char* const overflowWords = "a segmentation fault (signal SIGSEGV)";
    const char* const abortWords = "an abort (signal SIGABRT)";
#endif
    // Each case runs on its own fixture, and its messages, output, error output and end are
    // checked against what the case expects.
    const ChildEnd::Kind exited = ChildEnd::Kind::kExited;
    const std::vector<Case> cases = {
        {"two messages, then exit 0",
         {"say", "first", awkward, ""},
         {"first", awkward, ""},
         "",
         "",
         exited,
         0,
         nullptr,
         false},
        {"exit 3 without a word", {"exit", "3"}, {}, "", "", exited, 3, nullptr, false},
        {"exit 255", {"exit", "255"}, {}, "", "", exited, 255, nullptr, false},
        {"output and error apart",
         {"print", "out\r\nline \"2\"\n", "err\n\tend"},
         {},
         "out\r\nline \"2\"\n",
         "err\n\tend",
         exited,
         0,
         nullptr,
         false},
        {"standard input empty", {"stdin"}, {"0"}, "", "", exited, 0, nullptr, false},
        {"a message kept for the mechanism", {"reserved"}, {"refused"}, "", "", exited, 0, nullptr, false},
        {"null-pointer write", {"null-write"}, {}, "", "", crashed, segfault, accessWords, true},
        {"stack overflow", {"overflow"}, {}, "", "", crashed, overflow, overflowWords, true},
        {"abort", {"abort"}, {}, "", "", crashed, aborted, abortWords, false},
#if defined(_WIN32)
        // A fast fail reaches no handler on Windows; under Wine one may see it.
        {"fast fail", {"fast-fail"}, {}, "", "", exited, 0xC0000409, nullptr, false},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The parent's own standard output and error are captured while the child runs, to prove
        // the child's streams come only through its pipes and never through the parent's.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const Outcome run = RunFixture(c.arguments);
        const std::string ownOutput = testing::internal::GetCapturedStdout();
        const std::string ownErrorOutput = testing::internal::GetCapturedStderr();
        // ASSERT inside the loop leaves the whole test, so a case that hangs skips the cases after
        // it.
        ASSERT_TRUE(run.ended) << "no end within " << kPatience << " ms";
        EXPECT_EQ(run.messages, c.messages);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.errorOutput, c.errorOutput);
        EXPECT_EQ(ownOutput, "") << "the child's output reached the parent's own";
        EXPECT_EQ(ownErrorOutput, "") << "the child's error output reached the parent's own";
        // The kinds are compared as ints so gtest can print them when they differ.
        EXPECT_EQ(static_cast<int>(run.end.kind), static_cast<int>(c.kind)) << EndOf(run);
        EXPECT_EQ(run.end.code, c.code) << EndOf(run);
        if (c.crash == nullptr) {
            // Only a small exit code must come without a crash report; a code of 256 or more, such
            // as the fast fail's, may have a report or may not.
            if (c.kind == exited && c.code < 256) {
                EXPECT_FALSE(run.end.crashReported) << EndOf(run);
            }
            continue;
        }
        EXPECT_TRUE(run.end.crashReported) << EndOf(run);
        // compare(0, n, words) == 0 means the crash text begins with the expected words.
        EXPECT_EQ(run.end.crash.compare(0, std::string(c.crash).size(), c.crash), 0) << EndOf(run);
        if (c.inFixture) {
            EXPECT_TRUE(EndsWith(run.end.crashModule, kFixtureName)) << EndOf(run);
            // The place must begin with the fixture's name and "+0x", for example
            // "child_fixture+0x1a2b"; the 3 counts the characters of "+0x".
            EXPECT_EQ(run.end.crashPlace.compare(0, std::string(kFixtureName).size() + 3,
                                                 std::string(kFixtureName) + "+0x"),
                      0)
                << EndOf(run);
        }
    }
}

TEST(ChildProcess, MessagesFromManyThreadsArriveWholeAndInTheirOrder) {
    const Outcome run = RunFixture({"threads"});
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(static_cast<int>(run.end.kind), static_cast<int>(ChildEnd::Kind::kExited)) << EndOf(run);
    EXPECT_EQ(run.end.code, 0u) << EndOf(run);
    // Four threads send 100 messages each.
    ASSERT_EQ(run.messages.size(), 400u);
    // The next number due from each thread: messages from different threads may come in any mix,
    // but each thread's must come in its own order.
    int next[4] = {0, 0, 0, 0};
    for (const std::string& message : run.messages) {
        const size_t mark = message.rfind('#');
        ASSERT_NE(mark, std::string::npos) << "a message without its number: " << message.substr(0, 40);
        const char letter = message[0];
        const int thread = letter - 'a';
        ASSERT_TRUE(thread >= 0 && thread < 4) << "a garbled message: " << message.substr(0, 40);
        const int number = std::stoi(message.substr(mark + 1));
        EXPECT_EQ(number, next[thread]) << "thread " << thread << "'s messages out of order";
        next[thread] = number + 1;
        // The length is worked out as the fixture does. Thread 1's message 2 gives (2*7919 +
        // 104729) % 70000 = 50567, so it holds 50568 'b's and its '#' sits at index 50568, that is
        // length + 1.
        const size_t length = static_cast<size_t>((number * 7919 + thread * 104729) % 70000);
        EXPECT_EQ(mark, length + 1) << "thread " << thread << "'s message " << number << " cut or joined";
        // The first byte that is not the thread's letter must be the '#', which proves no bytes of
        // another message were mixed in.
        EXPECT_EQ(message.find_first_not_of(letter), mark) << "thread " << thread << "'s message " << number;
    }
}

TEST(ChildProcess, OutputAndErrorInFloodsAreReadTogetherToTheEnd) {
    constexpr size_t kSize = 1 << 20;  // far beyond what a pipe holds: a child that waits on one
                                       // pipe while the parent waits on the other never ends
    const Outcome run = RunFixture({"flood", std::to_string(kSize)});
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.messages, std::vector<std::string>{"done"}) << hostkit::EndText(run.end);
    ASSERT_EQ(run.output.size(), kSize);
    ASSERT_EQ(run.errorOutput.size(), kSize);
    // The first byte of each 4096-byte block must carry that block's letter: block 27 begins at
    // 27*4096 and holds 'b' on output and 'B' on error output, since 27 % 26 = 1.
    for (size_t at = 0; at < kSize; at += 4096) {
        ASSERT_EQ(run.output[at], static_cast<char>('a' + at / 4096 % 26)) << "output at " << at;
        ASSERT_EQ(run.errorOutput[at], static_cast<char>('A' + at / 4096 % 26)) << "error output at " << at;
    }
}

// The channel is the child's to write on: what a child sends past its framing is told, never
// taken for messages or for its end.
TEST(ChildProcess, AChannelWrittenPastItsFramingIsToldNotBelieved) {
    struct Case {
        const char* name;
        const char* bytes;
        std::vector<std::string> messages;
        ChildEnd::Kind kind;
        const char* error;
    };
    // Each case's bytes go out on the channel unframed, through the fixture's raw role; `error` is
    // the exact text the parent must leave in end.error, and an empty one means it must leave
    // none.
    const Case cases[] = {
        {"a message cut off",
         "0A000000616263",
         {},
         ChildEnd::Kind::kExited,
         "its last message was cut off after 3 of its 10 bytes"},
        {"a length cut off",
         "0200000068690A",
         {"hi"},
         ChildEnd::Kind::kExited,
         "its last message was cut off after 1 of the 4 bytes of its length"},
        {"a length no message has",
         "FFFFFFFF00",
         {},
         ChildEnd::Kind::kKilled,
         "it sent a message of 4294967295 bytes, more than the 64 MiB a message may hold: its channel is "
         "garbled"},
        {"a crash report where the system saw an exit", "02000000007A", {}, ChildEnd::Kind::kExited, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bytes are passed as hex text, two digits to a byte.
        const Outcome run = RunFixture({"raw", c.bytes});
        ASSERT_TRUE(run.ended);
        EXPECT_EQ(run.messages, c.messages);
        EXPECT_EQ(static_cast<int>(run.end.kind), static_cast<int>(c.kind)) << EndOf(run);
        EXPECT_EQ(run.end.error, c.error);
    }
}

TEST(ChildProcess, AChildInheritsNoHandleButItsOwn) {
#if defined(_WIN32)
    // The third field makes the event inheritable, so any process started with handle inheritance
    // would get it.
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // The handle's value goes to the fixture as decimal text; the fixture calls SetEvent on it and
    // says "open" when that works.
    const std::string value = std::to_string(reinterpret_cast<uintptr_t>(event));
#else
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);  // no O_CLOEXEC: inherited by anything a plain fork and exec start
    // The fixture checks with fcntl(F_GETFD) whether a descriptor with this number is open in it.
    const std::string value = std::to_string(ends[1]);
#endif
    const Outcome run = RunFixture({"inherited", value});
    EXPECT_EQ(run.messages, std::vector<std::string>{"closed"}) << EndOf(run);
#if defined(_WIN32)
    // With a timeout of 0 this only polls: WAIT_TIMEOUT means the event is still unset, so the
    // child never signalled it.
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the child signalled our event";
    CloseHandle(event);
#else
    close(ends[0]);
    close(ends[1]);
#endif
}

TEST(ChildProcess, AHangIsWaitedForWithinALimitAndKilled) {
    ChildProcess child;
    std::string error;
    ASSERT_TRUE(child.Start({FixturePath(), {"hang"}}, &error)) << error;
    const ChildEvent said = child.Next(kPatience);
    EXPECT_EQ(static_cast<int>(said.kind), static_cast<int>(ChildEvent::Kind::kMessage));
    EXPECT_EQ(said.bytes, "hanging");
    // Next(200) gives kWaited after 200 ms with nothing new, and Next(0) gives it at once, while
    // the child stays running.
    EXPECT_EQ(static_cast<int>(child.Next(200).kind), static_cast<int>(ChildEvent::Kind::kWaited));
    EXPECT_EQ(static_cast<int>(child.Next(0).kind), static_cast<int>(ChildEvent::Kind::kWaited));
    EXPECT_EQ(static_cast<int>(child.end().kind), static_cast<int>(ChildEnd::Kind::kRunning));
    // The id is kept so that GoneSoon can look for the process after Kill.
    const int id = child.id();
    child.Kill();
    // end() already says kKilled once Kill returns, before Next reports kEnded.
    EXPECT_EQ(static_cast<int>(child.end().kind), static_cast<int>(ChildEnd::Kind::kKilled))
        << hostkit::EndText(child.end());
    EXPECT_EQ(static_cast<int>(child.Next(kPatience).kind), static_cast<int>(ChildEvent::Kind::kEnded));
    EXPECT_TRUE(GoneSoon(id));
}

TEST(ChildProcess, AGrandchildHoldingThePipesNeitherDelaysTheEndNorOutlivesIt) {
    const Outcome run = RunFixture({"grandchild"});
    // The grandchild keeps the child's standard output and error open, so an end that waited for
    // those pipes to close would never come.
    ASSERT_TRUE(run.ended) << "the end waited for the pipes a grandchild holds";
    EXPECT_EQ(static_cast<int>(run.end.kind), static_cast<int>(ChildEnd::Kind::kExited)) << EndOf(run);
    EXPECT_EQ(run.end.code, 0u) << EndOf(run);
    ASSERT_EQ(run.messages.size(), 1u) << run.errorOutput;
    // The grandchild's id arrives as the child's only message.
    EXPECT_TRUE(GoneSoon(std::stoi(run.messages[0])))
        << "the grandchild " << run.messages[0] << " still runs";
}

TEST(ChildProcess, AChildDiesWithTheParentThatStartedIt) {
    ChildProcess parent;
    std::string error;
    ASSERT_TRUE(parent.Start({FixturePath(), {"parent"}}, &error)) << error;
    const ChildEvent said = parent.Next(kPatience);
    ASSERT_EQ(static_cast<int>(said.kind), static_cast<int>(ChildEvent::Kind::kMessage))
        << said.bytes << hostkit::EndText(parent.end());
    // The id of the hanging child that the fixture, in its parent role, started and reported.
    const int grandchild = std::stoi(said.bytes);
#if defined(_WIN32)
    // Held from before the parent dies, so that the id names the same process throughout.
    HANDLE held = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(grandchild));
    ASSERT_NE(held, nullptr);
    // The fixture in its parent role is ended from outside with code 9, not through
    // ChildProcess::Kill, so only the system can take its child down with it.
    HANDLE middle = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(parent.id()));
    ASSERT_NE(middle, nullptr);
    ASSERT_TRUE(TerminateProcess(middle, 9));
    CloseHandle(middle);
    // The held handle is signalled when the grandchild ends; up to 5 seconds are allowed.
    EXPECT_EQ(WaitForSingleObject(held, 5000), static_cast<DWORD>(WAIT_OBJECT_0)) << "the orphan still runs";
    CloseHandle(held);
#else
    // SIGKILL gives the middle process no chance to end its child itself, yet the grandchild must
    // still go.
    ASSERT_EQ(kill(parent.id(), SIGKILL), 0);
    EXPECT_TRUE(GoneSoon(grandchild)) << "the orphan " << grandchild << " still runs";
#endif
    ChildEvent event;
    // Events are taken until kEnded; a kWaited here means kPatience passed with nothing, which
    // fails the test.
    while ((event = parent.Next(kPatience)).kind != ChildEvent::Kind::kEnded) {
        ASSERT_NE(static_cast<int>(event.kind), static_cast<int>(ChildEvent::Kind::kWaited));
    }
}

TEST(ChildProcess, AProgramThatCannotRunIsNotStartedAndSaysWhy) {
    ChildProcess child;
    std::string error;
    // A path beside the fixture under which no file exists.
    const std::string missing = FixturePath() + "-missing";
    EXPECT_FALSE(child.Start({missing, {"say", "x"}}, &error));
    EXPECT_EQ(static_cast<int>(child.end().kind), static_cast<int>(ChildEnd::Kind::kNotStarted));
    EXPECT_NE(error.find(missing), std::string::npos) << error;
    // The failure text given to the caller is also kept in the end.
    EXPECT_EQ(child.end().error, error);
    // A child that never started reports kEnded at once, even with a timeout of 0.
    EXPECT_EQ(static_cast<int>(child.Next(0).kind), static_cast<int>(ChildEvent::Kind::kEnded));
}

TEST(ChildProcess, AProgramInAFolderNamedInAnyScriptStartsWithItsArguments) {
    namespace fs = std::filesystem;
    hostkit::TempFolder folder;
    std::string error;
    ASSERT_TRUE(folder.Create("child-process", &error)) << error;
    // A folder name with accented Latin, Chinese and Cyrillic letters and spaces, to show that the
    // path reaches the system intact.
    const std::string place = folder.path() + "/Ünïcødé 子 папка";
    const std::string copy = place + "/" + kFixtureName;
    std::error_code failed;
    // u8path reads the std::string as UTF-8, so the non-ASCII names are made as written.
    fs::create_directory(fs::u8path(place), failed);
    ASSERT_FALSE(failed) << failed.message();
    fs::copy_file(fs::u8path(FixturePath()), fs::u8path(copy), failed);
    ASSERT_FALSE(failed) << failed.message();
    ChildProcess child;
    // Quotes and a trailing backslash need escaping on a Windows command line; the message must
    // come back byte for byte.
    const std::string named = "Ünïcødé 子 папка \"quoted\" \\";
    ASSERT_TRUE(child.Start({copy, {"say", named, place}}, &error)) << error;
    std::vector<std::string> messages;
    ChildEvent event;
    // Messages are gathered until the first event of any other kind, which must be kEnded.
    while ((event = child.Next(kPatience)).kind == ChildEvent::Kind::kMessage)
        messages.push_back(event.bytes);
    EXPECT_EQ(static_cast<int>(event.kind), static_cast<int>(ChildEvent::Kind::kEnded)) << event.bytes;
    EXPECT_EQ(static_cast<int>(child.end().kind), static_cast<int>(ChildEnd::Kind::kExited))
        << hostkit::EndText(child.end());
    EXPECT_EQ(child.end().code, 0u);
    EXPECT_EQ(messages, (std::vector<std::string>{named, place}));
}

TEST(ChildProcess, EndsAndCodesInWords) {
    struct Case {
        ChildEnd::Kind kind;
        uint32_t code;
        const char* words;
    };
    const Case cases[] = {
        {ChildEnd::Kind::kExited, 0, "it exited with code 0"},
        {ChildEnd::Kind::kExited, 3, "it exited with code 3"},
        {ChildEnd::Kind::kExited, 0xFFFFFFFF, "it exited with code 4294967295 (0xFFFFFFFF)"},
        {ChildEnd::Kind::kExited, 0xC0000409,
         "a stack buffer overrun detected (fast fail, 0xC0000409) ended it"},
        {ChildEnd::Kind::kExited, 0xC0000374, "a corrupted heap (0xC0000374) ended it"},
        {ChildEnd::Kind::kExited, 0xC0000123, "an exception (0xC0000123) ended it"},
        {ChildEnd::Kind::kExited, 0x40000015, "an abort (fatal application exit, 0x40000015) ended it"},
        {ChildEnd::Kind::kKilled, 0, "it was ended by its parent"},
#if !defined(_WIN32)
        {ChildEnd::Kind::kSignaled, SIGSEGV, "a segmentation fault (signal SIGSEGV) ended it"},
#endif
    };
    for (const Case& c : cases) {
        ChildEnd end;
        end.kind = c.kind;
        end.code = c.code;
        EXPECT_EQ(hostkit::EndText(end), c.words);
    }
    // Ordinary exit codes have no exception name, so ExceptionCodeName returns nullptr for them.
    for (const uint32_t own : {0u, 1u, 3u, 255u, 259u, 0xFFFFFFFFu})
        EXPECT_EQ(hostkit::ExceptionCodeName(own), nullptr) << own;
    // Each of these codes must have a name of its own, never only the generic "an exception".
    for (const uint32_t code :
         {0xC0000005u, 0xC00000FDu, 0xC000008Cu, 0xC0000093u, 0xE06D7363u, 0xC0000142u, 0xC0000135u,
          0x80000003u, 0x80000004u, 0xC0000025u, 0xC000001Du, 0xC0000096u, 0xC0000094u, 0xC0000006u}) {
        const char* name = hostkit::ExceptionCodeName(code);
        ASSERT_NE(name, nullptr) << std::hex << code;
        EXPECT_STRNE(name, "an exception") << std::hex << code << " has no name of its own";
    }
}

// Not a check: how long a child takes from its start to its first message, for the log.
TEST(ChildProcess, StartToFirstMessageLatency) {
    std::vector<double> figures;
    for (int run = 0; run < 10; ++run) {
        // The time counts constructing the child and Start as well as the wait for its first
        // message.
        const auto start = std::chrono::steady_clock::now();
        ChildProcess child;
        std::string error;
        ASSERT_TRUE(child.Start({FixturePath(), {"say", "ready"}}, &error)) << error;
        const ChildEvent event = child.Next(kPatience);
        ASSERT_EQ(static_cast<int>(event.kind), static_cast<int>(ChildEvent::Kind::kMessage));
        figures.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        // The child is left to end before the next run starts, so runs do not overlap.
        while (child.Next(kPatience).kind != ChildEvent::Kind::kEnded) {
        }
    }
    // Once sorted, front is the minimum and back the maximum; index size / 2 is 5 for 10 runs, the
    // upper of the two middle values.
    std::sort(figures.begin(), figures.end());
    std::printf("start to first message over %zu starts: min %.1f ms, median %.1f ms, max %.1f ms\n",
                figures.size(), figures.front(), figures[figures.size() / 2], figures.back());
}
