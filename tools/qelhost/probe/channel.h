// The probe's end of its channel to the supervisor (protocol.h): the task read from it, every
// message sent on it in the conversation's order, from any thread, and what ends the probe when
// the supervisor is gone. One file per platform (channel_windows.cpp, channel_posix.cpp) reads
// and writes; this one frames.
#ifndef QELHOST_PROBE_CHANNEL_H
#define QELHOST_PROBE_CHANNEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol.h"

namespace qelhost {
namespace probe {

// Takes the channel the supervisor gave (the inherited handle's value, or the descriptor) for this
// process alone: no process it starts inherits it. False when it is none.
bool OpenChannel(const std::string& value);

// Reads the supervisor's one frame, the task; false for anything else.
bool ReadTask(protocol::Task* task);

// Sends one message, whole and in its turn, from any thread. Where the channel is gone, the process
// ends at once with protocol::kChannelLostStatus.
void Say(const std::vector<std::string>& fields);

// From here on, an exception or a fatal signal that nothing handles is told to the supervisor
// (the message crash), then ends the process as it would have; no dialog waits for a person.
void ArmLastChance();

// Natively: a thread that ends the process's group when the supervisor's end of the channel
// closes (the supervisor ended, however), even while the add-in is in a call. On Windows the
// supervisor's job object does so.
void WatchSupervisor();

// Ends the process at once with `code`: nothing of the add-in's or its library's runs after it.
[[noreturn]] void EndNow(uint32_t code);

// ---- each platform's half ----

// Writes `count` bytes whole on the channel; false once it is gone. `crashing`: from the
// last-chance handler, which may allocate nothing and wait for nothing.
bool WriteChannel(const void* bytes, size_t count, bool crashing);
// Reads exactly `count` bytes; false when the channel ends first.
bool ReadChannel(void* bytes, size_t count);
// A crash told: the message's payload (the fields, already encoded) framed in its turn and sent,
// waiting only a moment for a message another thread is sending.
void SayFromHandler(const char* payload, size_t length);

}  // namespace probe
}  // namespace qelhost

#endif
