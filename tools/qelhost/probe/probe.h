// The probe: the child process of qelhost that loads the add-in and calls it, and nothing else.
// It reads no installation, judges nothing and prints nothing: it tells its supervisor each call
// before it makes it and what the call answered after, through one wrapped table of the add-in's
// entries, and ends by saying it finished. Whatever the add-in or its library print goes to the
// standard output and error the supervisor gave the probe, and is shown there as theirs.
#ifndef QELHOST_PROBE_H
#define QELHOST_PROBE_H

#include <string>
#include <vector>

#include "installation.h"

namespace qelhost {

// What the supervisor asks of a probe: the command's calls of the add-in.
struct ProbeTask {
    std::string command;  // recognize, extract, check or doctor
    std::string file;     // the document ("" for doctor without one)
    LoadRequest load;
    // Where a load fails because a DllMain failed: the modules to load one by one to find whose,
    // as the supervisor read them off the files (InitializationSuspects).
    std::vector<std::string> suspects;
};

// The probe's side: runs `task` and answers the process's exit status (0 once it said it
// finished, which is all the supervisor takes from it).
int RunProbe(const ProbeTask& task);

// The arguments that make qelhost a probe for `task`, after the program's name.
std::vector<std::string> ProbeArguments(const ProbeTask& task);
// Whether `arguments` (argv[0] first, the channel already taken) ask for a probe; fills `task`.
bool TakeProbeArguments(const std::vector<std::string>& arguments, ProbeTask* task);

}  // namespace qelhost

#endif
