// A probe's output captured: what the platforms share.
#include "capture.h"

namespace qelhost {

Capture::~Capture() {
    // CloseOnce skips ends that are already closed, so ends closed earlier by CloseWritingEnds or
    // TakeWaiting are not closed again.
    for (int i = 0; i < 2; ++i) {
        CloseOnce(&reading_[i]);
        CloseOnce(&writing_[i]);
    }
}

void Capture::GiveTo(contained::Program* program) const {
    // Index 0 is standard output and index 1 standard error, in both arrays.
    program->standardOutput = writing_[0];
    program->standardError = writing_[1];
}

void Capture::CloseWritingEnds() {
    for (End& writing : writing_) CloseOnce(&writing);
}

bool Capture::Drain(std::string* output, std::string* error) {
    // Both pipes are read before the results are combined, so a busy output never keeps the error
    // pipe waiting.
    const bool out = TakeWaiting(&reading_[0], output);
    const bool err = TakeWaiting(&reading_[1], error);
    return out || err;
}

}  // namespace qelhost
