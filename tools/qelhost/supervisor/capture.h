// The standard output and error of a probe, captured: two pipes qelhost makes, whose writing ends
// the probe inherits, read as fast as the probe fills them and never waited on. What the platforms
// share is in capture.cpp; a pipe's making, reading and closing in one file per platform
// (capture_windows.cpp, capture_posix.cpp).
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
    // One end of a pipe: a handle on Windows, a descriptor natively.
#if defined(_WIN32)
    using End = void*;
    static constexpr End kNoEnd = nullptr;
#else
    using End = int;
    static constexpr End kNoEnd = -1;
#endif
    // The platform's own: closes `end` if it is open; appends what waits in `pipe` to `to`,
    // whether anything did, closing a pipe whose every writer has closed.
    static void CloseOnce(End* end);
    static bool TakeWaiting(End* pipe, std::string* to);

    End reading_[2] = {kNoEnd, kNoEnd};
    End writing_[2] = {kNoEnd, kNoEnd};
};

}  // namespace qelhost

#endif
