// A probe's output captured on Windows: anonymous pipes with a large buffer, whose writing ends
// are inheritable and whose reading ends are read only as far as PeekNamedPipe says they hold.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "capture.h"
#include "system_message.h"

namespace qelhost {
namespace {

constexpr DWORD kPipeBytes = 64 * 1024;

void CloseOnce(void** handle) {
    if (*handle != nullptr) CloseHandle(*handle);
    *handle = nullptr;
}

// What waits in `pipe`, appended to `to`: whether anything did. A pipe whose every writer has
// closed is closed here too.
bool TakeWaiting(void** pipe, std::string* to) {
    if (*pipe == nullptr) return false;
    bool took = false;
    for (int round = 0; round < 16; ++round) {
        DWORD available = 0;
        if (!PeekNamedPipe(*pipe, nullptr, 0, nullptr, &available, nullptr)) {
            CloseOnce(pipe);
            return took;
        }
        if (available == 0) return took;
        char bytes[kPipeBytes];
        DWORD got = 0;
        if (!ReadFile(*pipe, bytes, available < kPipeBytes ? available : kPipeBytes, &got, nullptr) ||
            got == 0) {
            CloseOnce(pipe);
            return took;
        }
        to->append(bytes, got);
        took = true;
    }
    return took;
}

}  // namespace

Capture::~Capture() {
    for (int i = 0; i < 2; ++i) {
        CloseOnce(&reading_[i]);
        CloseOnce(&writing_[i]);
    }
}

bool Capture::Open(std::string* error) {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    for (int i = 0; i < 2; ++i) {
        HANDLE reading = nullptr;
        HANDLE writing = nullptr;
        if (!CreatePipe(&reading, &writing, &inheritable, kPipeBytes)) {
            *error = "cannot make a pipe for the output of qelhost's process: " +
                     hostkit::SystemMessage(GetLastError());
            return false;
        }
        SetHandleInformation(reading, HANDLE_FLAG_INHERIT, 0);
        reading_[i] = reading;
        writing_[i] = writing;
    }
    return true;
}

void Capture::GiveTo(contained::Program* program) const {
    program->standardOutput = writing_[0];
    program->standardError = writing_[1];
}

void Capture::CloseWritingEnds() {
    for (void*& writing : writing_) CloseOnce(&writing);
}

bool Capture::Drain(std::string* output, std::string* error) {
    const bool out = TakeWaiting(&reading_[0], output);
    const bool err = TakeWaiting(&reading_[1], error);
    return out || err;
}

}  // namespace qelhost
