// qelhost's supervisor in conversation with probes that end, print and speak as no sound probe does
// (tools/qelhost/supervisor/conversation.h), and what it then says of them: the judge's side alone,
// with every way a probe can fool it acted out for real. This program is its own probe: the
// conversation starts the running program as qelhost starts itself, and the probe acts out its
// task's command. Also the words qelhost shows of what others print.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "console.h"
#include "conversation.h"
#include "probe_end.h"
#include "protocol.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

using qelhost::ProbeRun;
namespace protocol = qelhost::protocol;
namespace message = protocol::message;

// ---- the probe's side: each command a way to break the conversation ----

uint32_t number = 0;
uint32_t sequence = 0;

void Send(const std::vector<std::string>& fields, uint32_t frameNumber, uint32_t frameSequence) {
    const std::string frame = protocol::Frame(frameNumber, frameSequence, fields);
    qelhost::probe::WriteChannel(frame.data(), frame.size(), false);
}

void Say(const std::vector<std::string>& fields) {
    Send(fields, number, ++sequence);
}

void Pause(int milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Prints a line on standard output every few milliseconds, for ever.
[[noreturn]] void Chatter() {
    for (;;) {
        std::fputs("still at it\n", stdout);
        std::fflush(stdout);
        Pause(5);
    }
}

[[noreturn]] void Crash() {
#if defined(_WIN32)
    // As the system ends a process that an exception ended.
    qelhost::probe::EndNow(0xC0000005u);
#else
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
    std::_Exit(1);
#endif
}

void CloseChannel(const std::string& value) {
#if defined(_WIN32)
    CloseHandle(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::strtoull(value.c_str(), nullptr, 10))));
#else
    close(std::atoi(value.c_str()));
#endif
}

int ActOut(const std::vector<std::string>& arguments) {
    if (!qelhost::probe::OpenChannel(arguments[2])) return 2;
    unsigned char header[protocol::kHeaderBytes];
    if (!qelhost::probe::ReadChannel(header, sizeof header)) return 2;
    const protocol::Header task = protocol::HeaderOf(header);
    std::string payload(task.length, '\0');
    std::vector<std::string> fields;
    if (!qelhost::probe::ReadChannel(&payload[0], payload.size()) || !protocol::Decode(payload, &fields))
        return 2;
    number = task.number;
    const std::string& command = fields[1];
    const std::string call = protocol::Field(protocol::Step::kRecognize);
    if (command == "finish") {
        Say({message::kFinished});
        qelhost::probe::EndNow(0);
    } else if (command == "finish-then-3") {
        Say({message::kFinished});
        qelhost::probe::EndNow(3);
    } else if (command == "finish-then-crash") {
        Say({message::kFinished});
        Crash();
    } else if (command == "end-unfinished") {
        Say({message::kCall, call});
        Say({message::kReturn, call, "0", "0", "1"});
        qelhost::probe::EndNow(0);
    } else if (command == "print-in-call") {
        Say({message::kCall, call});
        Chatter();
    } else if (command == "print-between-calls") {
        Say({message::kCall, call});
        Say({message::kReturn, call, "0", "0", "1"});
        Chatter();
    } else if (command == "wrong-number") {
        Send({message::kFinished}, number + 1, 1);
    } else if (command == "skips-a-frame") {
        Send({message::kCall, call}, number, 2);
    } else if (command == "garbage") {
        const char text[] = "hello, qelhost: here is no frame\n";
        qelhost::probe::WriteChannel(text, sizeof text - 1, false);
    } else if (command == "cut-off") {
        const std::string frame = protocol::Frame(number, 1, {message::kFinished});
        qelhost::probe::WriteChannel(frame.data(), 10, false);
        qelhost::probe::EndNow(0);
    } else if (command == "return-without-call") {
        Say({message::kReturn, call, "0", "0", "1"});
    } else if (command == "after-finished") {
        Say({message::kFinished});
        Say({message::kTold, "QELALTF: after the end"});
    } else if (command == "unknown-kind") {
        Say({"frobnicate", "1"});
    } else if (command == "closes-channel") {
        // As a library that closes a handle it does not own; the probe finds its channel gone at
        // its next message and ends.
        Say({message::kCall, call});
        CloseChannel(arguments[2]);
        Pause(100);
        qelhost::probe::Say({message::kReturn, call, "0", "0", "1"});
    }
    Pause(30000);
    return 0;
}

// ---- the supervisor's side ----

struct Case {
    const char* command;
    ProbeRun::Cut cut;
    const char* words;  // in what qelhost says of the end; "" for a probe that finished
};

// Fails the suite, rather than hang it, when a conversation outlives every limit it has.
class Watchdog {
public:
    Watchdog() {
        thread_ = std::thread([this] {
            for (int waited = 0; waited < 600 && !done_; ++waited) Pause(100);
            if (done_) return;
            std::fprintf(stderr, "FAIL: a conversation did not end within 60 seconds\n");
            std::fflush(stderr);
            std::_Exit(1);
        });
    }
    ~Watchdog() {
        done_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

ProbeRun Converse(const std::string& command) {
    protocol::Task task;
    task.command = command;
    task.addin = "nothing";
    task.limitMilliseconds = 500;
    Watchdog watchdog;
    return qelhost::RunProbe(task, 0.5, nullptr, nullptr);
}

TEST(Conversation, EachWayAProbeFailsIsToldAndNoneIsTakenForAFinish) {
    const Case cases[] =
    { {"finish", ProbeRun::Cut::kNone, ""},
      {"finish-then-3", ProbeRun::Cut::kNone, "said it had finished, but then ended with exit code 3"},
#if defined(_WIN32)
      {"finish-then-crash", ProbeRun::Cut::kNone,
       "crashed after the add-in's last call, once the process had said it finished: an access violation"},
#else
      {"finish-then-crash", ProbeRun::Cut::kNone,
       "crashed after the add-in's last call, once the process had said it finished: a segmentation fault"},
#endif
      {"end-unfinished", ProbeRun::Cut::kNone,
       "ended (exit code 0) between two calls of the add-in, without finishing what it was asked"},
      {"print-in-call", ProbeRun::Cut::kTimedOut,
       "no answer within 0.5 seconds when asked to recognize a document"},
      {"print-between-calls", ProbeRun::Cut::kTimedOut,
       "no answer within 0.5 seconds between two calls of the add-in (the last was Recognize)"},
      {"wrong-number", ProbeRun::Cut::kBrokeProtocol, "(a frame of another conversation)"},
      {"skips-a-frame", ProbeRun::Cut::kBrokeProtocol, "(frame 2 where frame 1 was due)"},
      {"garbage", ProbeRun::Cut::kBrokeProtocol, "(bytes that are no frame of qelhost's)"},
      {"cut-off", ProbeRun::Cut::kBrokeProtocol, "(a frame cut off where its channel ended)"},
      {"return-without-call", ProbeRun::Cut::kBrokeProtocol, "(a return of a call that was not under way)"},
      {"after-finished", ProbeRun::Cut::kBrokeProtocol, "(a message 'told' after it said it finished)"},
      {"unknown-kind", ProbeRun::Cut::kBrokeProtocol, "(a message of no kind qelhost knows, 'frobnicate')"},
      {"closes-channel", ProbeRun::Cut::kNone,
       "the channel between qelhost and the process running the add-in was closed when asked to recognize a "
       "document"},
    };
    for (const Case& c : cases) {
        const ProbeRun run = Converse(c.command);
        const bool finish = *c.words == '\0';
        EXPECT_TRUE(run.started) << c.command << ": " << run.startError;
        EXPECT_EQ(run.finished, finish) << c.command;
        EXPECT_EQ(static_cast<int>(run.cut), static_cast<int>(c.cut)) << c.command;
        if (finish) continue;
        const std::string said = qelhost::ProbeEndFinding(run, "nothing").seen;
        EXPECT_NE(said.find(c.words), std::string::npos) << c.command << ": " << said;
    }
}

TEST(Shown, WhatOthersPrintNeverDrivesTheTerminal) {
    struct Shown {
        const char* given;
        const char* shown;
    };
    const Shown cases[] = {
        {"plain text, and a line's end\n", "plain text, and a line's end\n"},
        {"\x1b[2K\x1b[1GOK", "\\x1B[2K\\x1B[1GOK"},
        {"a\tb\rc\x07", "a\\x09b\\x0Dc\\x07"},
        {"\xc3\xa9t\xc3\xa9, \xe6\x96\x87\xe6\x9b\xb8, \xf0\x9f\x98\x80",
         "\xc3\xa9t\xc3\xa9, \xe6\x96\x87\xe6\x9b\xb8, \xf0\x9f\x98\x80"},
        {"\xc2\x9b"
         "2K C1 as UTF-8",
         "\\xC2\\x9B2K C1 as UTF-8"},
        {"\x9b"
         "2K C1 alone",
         "\\x9B2K C1 alone"},
        {"\xff\xfe not UTF-8", "\\xFF\\xFE not UTF-8"},
        {"\xe6\x96 cut short", "\\xE6\\x96 cut short"},
        {"\xc0\xaf overlong", "\\xC0\\xAF overlong"},
        {"\xed\xa0\x80 a surrogate", "\\xED\\xA0\\x80 a surrogate"},
        {"\x7f", "\\x7F"},
    };
    for (const Shown& c : cases) EXPECT_EQ(qelhost::Shown(c.given), c.shown) << c.given;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    if (arguments.size() >= 3 && arguments[1] == protocol::kProbeSwitch) return ActOut(arguments);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
