// What the child process's two platforms share: the names of exception codes and signals, how an
// end reads in words, the channel's framing on both of its sides.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

#include "child_channel.h"
#include "child_process.h"

namespace hostkit {
namespace {

struct NamedCode {
    uint32_t code;
    const char* name;
};

// The codes a process that did not end by its own exit is likely to show: exceptions, the fast
// fail and heap corruption that never reach a handler, and the loader's failures at start.
constexpr NamedCode kExceptionCodes[] = {
    {0xC0000005, "an access violation"},
    {0xC00000FD, "a stack overflow"},
    {0xC0000409, "a stack buffer overrun detected (fast fail)"},
    {0xC0000374, "a corrupted heap"},
    {0xC0000602, "a fail-fast exception"},
    {0xC000001D, "an illegal instruction"},
    {0xC0000096, "a privileged instruction"},
    {0xC0000094, "an integer division by zero"},
    {0xC0000095, "an integer overflow"},
    {0xC0000006, "a page that could not be read in"},
    {0xC0000008, "an invalid handle"},
    {0xC0000017, "no memory left"},
    {0xC0000025, "a noncontinuable exception that was continued"},
    {0xC0000026, "an invalid exception disposition"},
    {0xC000008C, "an array bounds check failed"},
    {0xC000008D, "a denormal floating-point operand"},
    {0xC000008E, "a floating-point division by zero"},
    {0xC000008F, "an inexact floating-point result"},
    {0xC0000090, "an invalid floating-point operation"},
    {0xC0000091, "a floating-point overflow"},
    {0xC0000092, "a floating-point stack check failed"},
    {0xC0000093, "a floating-point underflow"},
    {0xC0000420, "an assertion failure"},
    {0xC000041D, "an exception in a callback from the system"},
    {0xC000013A, "a Ctrl+C"},
    {0xC0000135, "a DLL that was not found"},
    {0xC0000139, "an entry point missing from a DLL"},
    {0xC0000142, "a DLL whose initialization failed"},
    {0xC000007B, "a program or DLL of the wrong format or width"},
    {0x80000001, "a guard page touched"},
    {0x80000002, "a misaligned access"},
    {0x80000003, "a breakpoint"},
    {0x80000004, "a single step"},
    {0xE06D7363, "an uncaught C++ exception"},
    {0x40000015, "an abort (fatal application exit)"},
};

// An NTSTATUS of error severity that is the system's (not a customer's): an exception even when
// not named. A program's exit(-1), 0xFFFFFFFF, has the customer bit and is its own code.
bool ErrorStatus(uint32_t code) {
    // The top two bits 11 mean error severity and bit 29 is the customer bit. 0xC0000123 passes
    // (bits 11, bit 29 clear). 0xFFFFFFFF and 0xE06D7363 both have bit 29 set and fail, so the C++
    // exception code is recognised only through its entry in the table.
    return (code >> 30) == 3 && (code & 0x20000000u) == 0;
}

}  // namespace

// A linear search of the table comes first, so named codes of any severity (warnings such as
// 0x80000003 among them) get their own words. An unnamed error-severity status gets "an
// exception", and anything else gets nullptr: exit code 3 gives nullptr.
const char* ExceptionCodeName(uint32_t code) {
    for (const NamedCode& named : kExceptionCodes) {
        if (named.code == code) return named.name;
    }
    return ErrorStatus(code) ? "an exception" : nullptr;
}

// Writes into a 160-byte stack buffer, silently cut short when longer. EndText reads an empty
// result as "not an exception", since AddExceptionText adds nothing for such a code.
std::string ExceptionText(uint32_t code) {
    char buffer[160];
    channel::FixedText text(buffer, sizeof buffer);
    channel::AddExceptionText(&text, code);
    return text.text();
}

std::string SignalText(int signal) {
    const char* words = channel::SignalWords(signal);
    // An unnamed signal such as 40 reads as "signal 40".
    return words != nullptr ? words : "signal " + std::to_string(signal);
}

std::string EndText(const ChildEnd& end) {
    switch (end.kind) {
        case ChildEnd::Kind::kRunning: return "it is still running";
        case ChildEnd::Kind::kNotStarted: return "it could not be started: " + end.error;
        case ChildEnd::Kind::kExited: {
            // The exception test comes before the plain exit code, so a Windows exit code
            // 0xC00000FD reads "a stack overflow (0xC00000FD) ended it" rather than as a large
            // number.
            const std::string exception = ExceptionText(end.code);
            if (!exception.empty()) return exception + " ended it";
            std::string text = "it exited with code " + std::to_string(end.code);
            // Only large codes get the hex form as well: 70000 reads "it exited with code 70000
            // (0x00011170)".
            if (end.code > 0xFFFF) {
                char buffer[24];
                channel::FixedText hex(buffer, sizeof buffer);
                text += std::string(" (") + hex.AddHex(end.code, 8).text() + ")";
            }
            return text;
        }
        case ChildEnd::Kind::kSignaled: return SignalText(static_cast<int>(end.code)) + " ended it";
        case ChildEnd::Kind::kKilled:
            return "it was ended by its parent" + (end.error.empty() ? "" : ": " + end.error);
    }
    // Reached only for a Kind value outside the enumerators.
    return "";
}

namespace channel {

// Copies until the terminator and always keeps one byte for the '\0'. With size_ 8, at most 7
// characters are kept. A null text adds nothing but still terminates.
FixedText& FixedText::Add(const char* text) {
    while (text != nullptr && *text != '\0' && length_ + 1 < size_) buffer_[length_++] = *text++;
    buffer_[length_] = '\0';
    return *this;
}

// Always writes at least one digit, zero-padded up to `digits` and capped at 16. AddHex(0x1A, 8)
// gives "0x0000001A" and AddHex(0, 1) gives "0x0". The text buffer holds "0x", 16 digits and '\0'.
FixedText& FixedText::AddHex(uint64_t value, int digits) {
    char reversed[16];
    int count = 0;
    do {
        reversed[count++] = "0123456789ABCDEF"[value & 0xF];
        value >>= 4;
    } while (value != 0 && count < 16);
    while (count < digits && count < 16) reversed[count++] = '0';
    char text[19] = "0x";
    for (int i = 0; i < count; ++i) text[2 + i] = reversed[count - 1 - i];
    text[2 + count] = '\0';
    return Add(text);
}

// The do-while makes 0 print as "0". Twenty digits cover the largest uint64_t,
// 18446744073709551615. Only stack buffers are used, so the signal handler can call it.
FixedText& FixedText::AddDecimal(uint64_t value) {
    char reversed[20];
    int count = 0;
    do {
        reversed[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char text[21];
    for (int i = 0; i < count; ++i) text[i] = reversed[count - 1 - i];
    text[count] = '\0';
    return Add(text);
}

void AddExceptionText(FixedText* text, uint32_t code) {
    const char* name = ExceptionCodeName(code);
    if (name == nullptr) return;
    // "words (aside)" takes the code into its parenthesis: "words (aside, 0x...)".
    const size_t length = std::strlen(name);
    // A name ending in ')' loses that ')' because the copy is sized to the name's length, which
    // leaves room for length-1 characters. "a stack buffer overrun detected (fast fail)" thus
    // becomes "... (fast fail, 0xC0000409)".
    if (length > 0 && name[length - 1] == ')') {
        char words[96];
        FixedText copy(words, length < sizeof words ? length : sizeof words);
        copy.Add(name);
        text->Add(words).Add(", ").AddHex(code, 8).Add(")");
    } else {
        text->Add(name).Add(" (").AddHex(code, 8).Add(")");
    }
}

// The signals under the SIGBUS test are compiled only where SIGBUS exists. Any signal not listed
// gives nullptr.
const char* SignalWords(int signal) {
    switch (signal) {
        case SIGSEGV: return "a segmentation fault (signal SIGSEGV)";
        case SIGILL: return "an illegal instruction (signal SIGILL)";
        case SIGFPE: return "an arithmetic fault (signal SIGFPE)";
        case SIGABRT: return "an abort (signal SIGABRT)";
        case SIGTERM: return "a request to terminate (signal SIGTERM)";
        case SIGINT: return "an interrupt (signal SIGINT)";
#if defined(SIGBUS)
        case SIGBUS: return "a bus error (signal SIGBUS)";
        case SIGKILL: return "a kill (signal SIGKILL)";
        case SIGHUP: return "a hangup (signal SIGHUP)";
        case SIGQUIT: return "a quit (signal SIGQUIT)";
        case SIGPIPE: return "a write to a closed pipe (signal SIGPIPE)";
        case SIGTRAP: return "a trap (signal SIGTRAP)";
        case SIGSYS: return "a bad system call (signal SIGSYS)";
        case SIGXCPU: return "the CPU time limit (signal SIGXCPU)";
        case SIGXFSZ: return "the file size limit (signal SIGXFSZ)";
        case SIGALRM: return "an alarm (signal SIGALRM)";
#endif
        default: return nullptr;
    }
}

// Frames are a 4-byte little-endian length followed by that many bytes. Each chunk is appended to
// pending_ and every whole frame in it is handled. A partial frame stays for the next call: with
// 03 00 00 00 'a' 'b' the loop breaks and all 6 bytes wait.
bool Inbox::Take(const char* bytes, size_t count, std::deque<ChildEvent>* events, ChildEnd* end,
                 std::string* error) {
    pending_.append(bytes, count);
    size_t at = 0;
    while (pending_.size() - at >= kHeaderSize) {
        const auto* header = reinterpret_cast<const unsigned char*>(pending_.data() + at);
        // header[3] is widened before its shift so that a top bit of 1 never shifts into an int's
        // sign bit.
        const uint32_t length =
            header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
        // A length over the limit means the framing is lost. Nothing after it can be trusted, so
        // pending_ is dropped and false is returned.
        if (length > kLargestMessage) {
            *error = "it sent a message of " + std::to_string(length) + " bytes, more than the " +
                     std::to_string(kLargestMessage >> 20) +
                     " MiB a message may hold: its channel is garbled";
            pending_.clear();
            return false;
        }
        // Subtracting keeps the test free of overflow. The loop condition already guarantees at
        // least kHeaderSize bytes remain.
        if (pending_.size() - at - kHeaderSize < length) break;
        const char* message = pending_.data() + at + kHeaderSize;
        // A body starting with 0 is the crash report: 0, text, 0, module, 0, place. child::Send
        // refuses such bodies, so only SendCrashReport makes them. An empty body is an ordinary
        // message.
        if (length > 0 && message[0] == '\0') {
            // The last-chance handler's report; the first one tells the end.
            if (!end->crashReported) {
                std::string fields[3];
                size_t field = 0;
                // Starting at 1 skips the marker. A missing field stays "", and anything after a
                // third 0 is ignored.
                for (uint32_t i = 1; i < length; ++i) {
                    if (message[i] == '\0') {
                        if (++field == 3) break;
                    } else {
                        fields[field] += message[i];
                    }
                }
                // A later crash report is still consumed from the buffer but does not replace the
                // first.
                end->crashReported = true;
                end->crash = fields[0];
                end->crashModule = fields[1];
                end->crashPlace = fields[2];
            }
        } else {
            ChildEvent event;
            event.kind = ChildEvent::Kind::kMessage;
            event.bytes.assign(message, length);
            events->push_back(std::move(event));
        }
        at += kHeaderSize + length;
    }
    // One erase after the loop, rather than one per frame, keeps the work linear in the bytes
    // taken.
    pending_.erase(0, at);
    return true;
}

// Describes a frame cut short at the end. 7 bytes pending with a header saying 10 read "cut off
// after 3 of its 10 bytes".
std::string Inbox::Leftover() const {
    if (pending_.empty()) return "";
    if (pending_.size() < kHeaderSize)
        return "its last message was cut off after " + std::to_string(pending_.size()) + " of the " +
               std::to_string(kHeaderSize) + " bytes of its length";
    const auto* header = reinterpret_cast<const unsigned char*>(pending_.data());
    const uint32_t length =
        header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
    return "its last message was cut off after " + std::to_string(pending_.size() - kHeaderSize) +
           " of its " + std::to_string(length) + " bytes";
}

// Queued events come first, so kEnded follows everything read. Once finished, every further call
// yields kEnded again.
bool Watch::Take(ChildEvent* event) {
    if (!events.empty()) {
        *event = std::move(events.front());
        events.pop_front();
        return true;
    }
    if (!finished) return false;
    *event = ChildEvent();
    event->kind = ChildEvent::Kind::kEnded;
    return true;
}

// Always false, so Start can `return fail(...)` in one step.
bool Watch::NotStarted(const std::string& why, std::string* error) {
    end.kind = ChildEnd::Kind::kNotStarted;
    end.error = why;
    finished = true;
    if (error != nullptr) *error = why;
    return false;
}

// Appends any cut-off frame to the channel error with "; ". A kill zeroes the code so that no
// stale exit code remains.
void Watch::Settle(ChildEnd::Kind kind, const std::string& error) {
    end.kind = kind;
    if (kind == ChildEnd::Kind::kKilled) end.code = 0;
    end.error = error;
    const std::string leftover = inbox.Leftover();
    if (!leftover.empty()) end.error += (end.error.empty() ? "" : "; ") + leftover;
    finished = true;
}

// Expects argv[0], the mark, then a decimal number. At most 19 digits keeps stoull within
// uint64_t. {"prog", mark, "5", "x"} gives 5 and leaves {"prog", "x"}.
bool TakeChannelArgument(std::vector<std::string>* arguments, uint64_t* value) {
    if (arguments->size() < 3 || (*arguments)[1] != kChildMark) return false;
    const std::string& number = (*arguments)[2];
    if (number.empty() || number.size() > 19 || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = std::stoull(number);
    arguments->erase(arguments->begin() + 1, arguments->begin() + 3);
    return true;
}

namespace {

// One message goes out whole even when threads send at once. A spin lock, since the last-chance
// handler may need it and must not allocate or wait on the system for it.
std::atomic_flag sending = ATOMIC_FLAG_INIT;

// Little-endian, matching the reader in Inbox::Take.
void PutLength(unsigned char* header, uint32_t length) {
    for (int i = 0; i < 4; ++i) header[i] = static_cast<unsigned char>(length >> (8 * i));
}

}  // namespace

// Builds the whole frame on the stack without allocating. The `sizeof frame - 1` bound leaves a
// byte for each separator, and no 0 follows the place.
void SendCrashReport(const char* text, const char* module, const char* place) {
    if (!ChannelOpen()) return;
    unsigned char frame[4096];
    size_t length = kHeaderSize;
    frame[length++] = 0;
    for (const char* field : {text, module, place}) {
        for (const char* c = field; c != nullptr && *c != '\0' && length < sizeof frame - 1; ++c)
            frame[length++] = static_cast<unsigned char>(*c);
        if (field != place) frame[length++] = 0;
    }
    PutLength(frame, static_cast<uint32_t>(length - kHeaderSize));
    // A thread that was sending when another crashed is given a moment to finish its message;
    // after that the report goes out regardless, since the sender may be the thread that crashed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    bool locked = false;
    // `locked` records whether the flag was actually taken, so only a lock this call holds is
    // released. After 200 ms the write proceeds unlocked.
    while (!(locked = !sending.test_and_set(std::memory_order_acquire)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    WriteChannel(frame, length);
    if (locked) sending.clear(std::memory_order_release);
}

// With no path, the bare address is padded to pointer width (16 hex digits on a 64-bit build).
// Otherwise the base name plus an offset is written: "/lib/libx.so" at base 0x1000 with address
// 0x1A2B gives "libx.so+0xA2B". Both '/' and '\\' count as separators.
void AddPlace(FixedText* place, const char* path, uintptr_t base, uintptr_t address) {
    if (path == nullptr || *path == '\0') {
        place->AddHex(address, 2 * sizeof address);
        return;
    }
    const char* name = path;
    for (const char* c = path; *c != '\0'; ++c) {
        if (*c == '\\' || *c == '/') name = c + 1;
    }
    place->Add(name).Add("+").AddHex(address - base, 1);
}

}  // namespace channel

namespace child {

bool InChild() {
    return channel::ChannelOpen();
}

bool Send(const void* bytes, size_t count) {
    using channel::kHeaderSize;
    // An oversized message would make the parent's Inbox call the channel garbled and end the
    // child, so it is refused here.
    if (!channel::ChannelOpen() || count > channel::kLargestMessage) return false;
    if (count > 0 && static_cast<const unsigned char*>(bytes)[0] == 0) return false;  // the mechanism's own
    while (channel::sending.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    unsigned char frame[4096];
    channel::PutLength(frame, static_cast<uint32_t>(count));
    bool sent;
    // A small message goes out with its header in one write. A larger one goes out as two writes,
    // both under the lock, so no other thread's frame can land between header and body.
    if (count <= sizeof frame - kHeaderSize) {
        if (count > 0) std::memcpy(frame + kHeaderSize, bytes, count);
        sent = channel::WriteChannel(frame, kHeaderSize + count);
    } else {
        sent = channel::WriteChannel(frame, kHeaderSize) && channel::WriteChannel(bytes, count);
    }
    // Released whether or not the write succeeded.
    channel::sending.clear(std::memory_order_release);
    return sent;
}

}  // namespace child

}  // namespace hostkit
