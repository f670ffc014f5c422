// The conformance check of an add-in build: one document down the whole road, with every block of
// host memory and every temporary file accounted for, and the reason of every failing answer. The
// road runs in a probe (road.h); this is the supervisor's side: the report and the exit status.
#ifndef QELHOST_CHECK_H
#define QELHOST_CHECK_H

#include <string>

#include "installation.h"

namespace qelhost {

// The exit statuses of check.
constexpr int kCheckBalanced = 0;  // the add-in kept its contract and the document gave its text
constexpr int kCheckBroken = 1;    // a rule broken (a block kept, a file left, a chunk too long, ...),
                                   // a crash, a hang or an end of the process, or no text for a
                                   // reason that no document would escape
constexpr int kCheckTrouble = 2;   // the check could not run: usage, document, add-in
constexpr int kCheckNoText = 3;    // the add-in kept its contract, but the document gave no text of
                                   // its own doing: no document, or one the library refused

struct CheckRequest {
    LoadRequest load;
    std::string documentPath;
    bool strict = false;  // a warning about the installation (the files and the load) fails
    double timeoutSeconds = 60;
};

// Prints the report on standard output and returns check's exit status.
int RunCheck(const CheckRequest& request);

// A line of check's report: the label padded, then the text.
std::string ReportLine(const std::string& label, const std::string& text);

}  // namespace qelhost

#endif
