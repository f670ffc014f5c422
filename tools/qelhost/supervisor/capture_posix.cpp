// A probe's output captured natively: pipes whose reading ends never block.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "capture.h"
#include "system_message.h"

namespace qelhost {

void Capture::CloseOnce(int* descriptor) {
    if (*descriptor >= 0) close(*descriptor);
    *descriptor = -1;
}

bool Capture::TakeWaiting(int* pipe, std::string* to) {
    bool took = false;
    // At most 16 reads of 64 KiB, about 1 MiB, per call, so one pipe that never empties cannot
    // hold the caller. An interrupted read uses up a round.
    for (int round = 0; *pipe >= 0 && round < 16; ++round) {
        char bytes[64 * 1024];
        const ssize_t got = read(*pipe, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return took;
        // A read of 0 means every writer has closed. The reading end is closed, and later calls
        // return false at once.
        if (got <= 0) {
            CloseOnce(pipe);
            return took;
        }
        to->append(bytes, static_cast<size_t>(got));
        took = true;
    }
    return took;
}

bool Capture::Open(std::string* error) {
    for (int i = 0; i < 2; ++i) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            *error =
                "cannot make a pipe for the output of qelhost's process: " + hostkit::SystemMessage(errno);
            return false;
        }
        // Only the reading end is made nonblocking; the probe's writes stay blocking.
        fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
        reading_[i] = ends[0];
        writing_[i] = ends[1];
        // Above the channel's descriptor in the process, which the mechanism puts in place first.
        if (writing_[i] <= 3) {
            // Takes the lowest free descriptor from 4 up, so a writing end at 3 moves to 4 or
            // above before its old number is closed.
            const int moved = fcntl(writing_[i], F_DUPFD_CLOEXEC, 4);
            CloseOnce(&writing_[i]);
            writing_[i] = moved;
            if (moved < 0) {
                *error = "cannot make a pipe for the output of qelhost's process: " +
                         hostkit::SystemMessage(errno);
                return false;
            }
        }
    }
    return true;
}

}  // namespace qelhost
