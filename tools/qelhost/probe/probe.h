// The probe: qelhost started again by its supervisor, contained, to load the add-in and call it,
// and nothing else. It reads its task from its channel, makes the task's calls through one wrapped
// table of the add-in's entries that tells each call before it is made and what it answered after,
// sends what it saw, and ends by saying it finished. It judges nothing and prints nothing: whatever
// the add-in or its library print goes to the standard output and error the supervisor gave it.
#ifndef QELHOST_PROBE_PROBE_H
#define QELHOST_PROBE_PROBE_H

#include <string>
#include <vector>

namespace qelhost {
namespace probe {

// `arguments`: the program's name, protocol::kProbeSwitch, the channel's value and, for whoever
// reads a list of processes, the add-in (protocol::kProbeSwitch tells more). The process's
// exit status: 0 once it said it finished, which is all the supervisor takes from it; 2 for a
// command line or a channel that is none.
int RunProbe(const std::vector<std::string>& arguments);

}  // namespace probe
}  // namespace qelhost

#endif
