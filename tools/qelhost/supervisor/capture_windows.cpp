// A probe's output captured on Windows: anonymous pipes with a large buffer, whose writing ends
// are inheritable and whose reading ends are read only as far as PeekNamedPipe says they hold.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "capture.h"
#include "system_message.h"

namespace qelhost {
namespace {

constexpr DWORD kPipeBytes = 64 * 1024;

}  // namespace

void Capture::CloseOnce(void** handle) {
    if (*handle != nullptr) CloseHandle(*handle);
    *handle = nullptr;
}

bool Capture::TakeWaiting(void** pipe, std::string* to) {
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

}  // namespace qelhost
