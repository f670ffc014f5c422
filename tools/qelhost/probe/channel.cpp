#include "channel.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace qelhost {
namespace probe {
namespace {

uint32_t conversation = 0;
uint32_t sequence = 0;
// One message goes out whole and numbered in its turn even when threads send at once. A spin
// lock, since the last-chance handler may need it and must not allocate or wait on the system.
std::atomic_flag sending = ATOMIC_FLAG_INIT;

}  // namespace

bool ReadTask(protocol::Task* task) {
    unsigned char header[protocol::kHeaderBytes];
    if (!ReadChannel(header, sizeof header)) return false;
    const protocol::Header read = protocol::HeaderOf(header);
    if (read.magic != protocol::kMagic || read.sequence != 0 || read.length > protocol::kLargestPayload)
        return false;
    std::string payload(read.length, '\0');
    if (read.length != 0 && !ReadChannel(&payload[0], payload.size())) return false;
    std::vector<std::string> fields;
    if (!protocol::Decode(payload, &fields) || !protocol::TaskOf(fields, task)) return false;
    conversation = read.number;
    return true;
}

void Say(const std::vector<std::string>& fields) {
    while (sending.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
    const std::string frame = protocol::Frame(conversation, ++sequence, fields);
    // A channel that something in the process closed leaves nobody to tell anything.
    if (!WriteChannel(frame.data(), frame.size(), false)) EndNow(protocol::kChannelLostStatus);
    sending.clear(std::memory_order_release);
}

void SayFromHandler(const char* payload, size_t length) {
    // A thread that was sending when another crashed is given a moment to finish its message;
    // after that the report goes out regardless, since the sender may be the thread that crashed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    bool locked = false;
    while (!(locked = !sending.test_and_set(std::memory_order_acquire)) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    unsigned char frame[protocol::kHeaderBytes + 4096];
    if (length > sizeof frame - protocol::kHeaderBytes) length = sizeof frame - protocol::kHeaderBytes;
    protocol::PutHeader({protocol::kMagic, conversation, ++sequence, static_cast<uint32_t>(length)}, frame);
    std::memcpy(frame + protocol::kHeaderBytes, payload, length);
    WriteChannel(frame, protocol::kHeaderBytes + length, true);
    if (locked) sending.clear(std::memory_order_release);
}

}  // namespace probe
}  // namespace qelhost
