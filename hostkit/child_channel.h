// What both platforms' halves of the child process share, private to the host kit: the argument
// that hands a child its channel, the framing of the channel, the parent's reading of it, and text
// built without allocating, for the child's last-chance handler (which may run with the heap's
// lock held by the crash, or on a stack with little left).
//
// A message on the channel is a 4-byte little-endian length and that many bytes. A message whose
// first byte is 0 is the mechanism's own: the crash report, "\0" TEXT "\0" MODULE "\0" PLACE.
#ifndef QELALTF_HOSTKIT_CHILD_CHANNEL_H
#define QELALTF_HOSTKIT_CHILD_CHANNEL_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "child_process.h"

namespace hostkit {
namespace channel {

// The argument after the child's program name, followed by the channel's handle or descriptor.
constexpr const char kChildMark[] = "--hostkit-child-channel";
// No message of ours comes near this; a length above it means the channel is garbled.
constexpr uint32_t kLargestMessage = 64u << 20;
constexpr size_t kHeaderSize = 4;

// Text in a buffer of its own, cut at its size; nothing allocated.
class FixedText {
public:
    FixedText(char* buffer, size_t size) : buffer_(buffer), size_(size) { buffer_[0] = '\0'; }
    FixedText& Add(const char* text);
    FixedText& AddHex(uint64_t value, int digits);  // "0x" and at least `digits` digits
    FixedText& AddDecimal(uint64_t value);
    const char* text() const { return buffer_; }
    size_t length() const { return length_; }

private:
    char* buffer_;
    size_t size_;
    size_t length_ = 0;
};

// "a stack overflow (0xC00000FD)", "a stack buffer overrun detected (fast fail, 0xC0000409)",
// "an exception (0xC0000123)"; nothing added for a program's own exit code.
void AddExceptionText(FixedText* text, uint32_t code);
// "a segmentation fault (signal SIGSEGV)"; nullptr for a signal not named.
const char* SignalWords(int signal);

// What the parent reads off the channel: whole messages in order, the crash report into `end`.
class Inbox {
public:
    // False when the bytes cannot be a channel's (a length beyond any message), with `error` why.
    bool Take(const char* bytes, size_t count, std::deque<ChildEvent>* events, ChildEnd* end,
              std::string* error);
    // What an ended child left half sent, in words; "" when nothing.
    std::string Leftover() const;

private:
    std::string pending_;
};

// What the parent keeps of a child on either platform: the events not yet taken, the channel's
// reading, and the end once it is known.
struct Watch {
    ChildEnd end;
    Inbox inbox;
    std::deque<ChildEvent> events;
    int tries = 0;
    bool finished = false;  // the end is known, all the child left is read, what it started is ended

    // The next event in order: what the child made, then the end; false while neither is there.
    bool Take(ChildEvent* event);
    // The child could not be started: `why`, also in *error when given; answers false.
    bool NotStarted(const std::string& why, std::string* error);
    // The child's end is known and its pipes are read: what it left half sent is added to `error`.
    void Settle(ChildEnd::Kind kind, const std::string& error);
};

// The child's side, written once over the platform's one write.
// Takes the channel's value from the arguments after the mark; false when they hold no mark.
bool TakeChannelArgument(std::vector<std::string>* arguments, uint64_t* value);
// Writes `count` bytes whole to the channel (the platform's half); false when it cannot.
bool WriteChannel(const void* bytes, size_t count);
// Whether the channel is set (the platform's half).
bool ChannelOpen();
// Sends the crash report from a last-chance handler: one write from the stack, nothing allocated;
// waits only a moment for a Send in progress on another thread.
void SendCrashReport(const char* text, const char* module, const char* place);
// "QELTEXT.dll+0x1A2B" for an address in the module at `path` loaded at `base`; "0x..." in none.
void AddPlace(FixedText* place, const char* path, uintptr_t base, uintptr_t address);

}  // namespace channel
}  // namespace hostkit

#endif
