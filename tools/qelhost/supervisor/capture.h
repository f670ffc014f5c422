// The standard output and error of a probe, captured: two pipes qelhost makes, whose writing ends
// the probe inherits, read as fast as the probe fills them and never waited on. One file per
// platform (capture_windows.cpp, capture_posix.cpp).
#ifndef QELHOST_CAPTURE_H
#define QELHOST_CAPTURE_H

#include <string>

#include "contained/process.h"
#include "non_copyable.h"

namespace qelhost {

class Capture : hostkit::NonCopyable {
public:
    ~Capture();

    // Makes the pipes; false with the system's words.
    bool Open(std::string* error);
    // Gives the writing ends to the process the mechanism starts, as contained::Program takes them.
    void GiveTo(contained::Program* program) const;
    // Closes qelhost's copies of the writing ends, once the process has its own.
    void CloseWritingEnds();
    // Takes what waits in each pipe now, without waiting: appended to `output` and `error`. Whether
    // anything came.
    bool Drain(std::string* output, std::string* error);

private:
#if defined(_WIN32)
    void* reading_[2] = {nullptr, nullptr};
    void* writing_[2] = {nullptr, nullptr};
#else
    int reading_[2] = {-1, -1};
    int writing_[2] = {-1, -1};
#endif
};

}  // namespace qelhost

#endif
