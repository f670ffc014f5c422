// The conformance check of an add-in build: one document down the whole road, with every block of
// host memory and every temporary file accounted for, and the reason of every failing answer.
#ifndef QELHOST_CHECK_H
#define QELHOST_CHECK_H

#include <string>
#include <vector>

#include "installation.h"
#include "module_loader.h"

namespace qelhost {

// The exit statuses of check.
constexpr int kCheckBalanced = 0;  // the add-in kept its contract and the document gave its text
constexpr int kCheckBroken = 1;    // a rule broken (a block kept, a file left, a chunk too long, ...),
                                   // or no text for a reason that no document would escape
constexpr int kCheckTrouble = 2;   // the check could not run: usage, document, add-in
constexpr int kCheckNoText = 3;    // the add-in kept its contract, but the document gave no text of
                                   // its own doing: no document, or one the library refused

// What one road found: the rules broken, and whether the text came; check prints its lines as they
// are made, doctor only weighs what it found.
struct RoadReport {
    std::vector<std::string> problems;
    bool gaveText = false;
    std::string noText;  // why the document gave no text, when it gave none
    // Whether that is the document's own doing (no document, or one the library refused), rather
    // than the installation's, which would cost every document its text.
    bool noTextIsTheDocuments = false;
    std::string text;          // "N bytes in M chunks", when it gave its text
    bool printAsMade = false;  // each line goes to standard output as it is made; otherwise nowhere

    void Line(const char* label, const std::string& text);
    void Problem(const std::string& text) { problems.push_back(text); }
};

// Runs the document at `documentPath` down the whole road of the loaded add-in, in the temporary
// folder the add-in uses for this user, watched (temp_watch.h). False with a one-line reason when
// the road could not run (the document could not be read, no temporary folder or one that cannot
// be listed).
bool RunRoad(const hostkit::AddinModule& module, const std::string& documentPath, RoadReport* report,
             std::string* error);

// Prints the report on standard output and returns check's exit status.
// `strict`: a warning about the installation (the files and the load, as doctor tells them) fails.
int RunCheck(const std::string& documentPath, const LoadRequest& load, bool strict);

// Ends a check whose child process crashed or hung, as `finding` tells; returns check's exit status.
int FinishCheckAfter(const Finding& finding);

}  // namespace qelhost

#endif
