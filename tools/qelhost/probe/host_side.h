// What the probe needs of the host's side beyond the host kit: a services record over the C
// runtime's allocator, the add-in's helpers among its children, what surrounds the process (its
// current folder, its temporary folder, its DLL search path), and the files that appear in a
// folder.
#ifndef QELHOST_PROBE_HOST_SIDE_H
#define QELHOST_PROBE_HOST_SIDE_H

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "addin_interface.h"

namespace qelhost {
namespace probe {

// malloc and free behind Allocate and Release. Chunks of text belong to the host once handed
// over; it gives them back with FreeChunk.
HostServices PlainServices();
void FreeChunk(void* block);

// The processes this process started that run the program `name` ("QELALTF-convert.exe"), by
// their ids: the add-in's helpers, as the system lists them.
std::vector<int> ChildProcessesNamed(const std::string& name);

// What surrounds the process and a library can change for all of it, by name: "current folder",
// the temporary-folder variables ("TMP" and "TEMP" on Windows, "TMPDIR" natively), "temp folder"
// (as the add-in resolves it; "" for none it takes), and on Windows "DLL folder" (SetDllDirectory's)
// and "PATH". In that order.
using Surroundings = std::vector<std::pair<std::string, std::string>>;
Surroundings CurrentSurroundings();

// The files that appear in the temporary folders the add-in resolves, while one road runs: each
// folder is listed when first met, and what is there then is left out of what is told of it.
class NewFiles {
public:
    // The files in `folder` that were not there when it was first listed (the first listing
    // answers none), sorted; false with the system's words when it cannot be listed.
    bool Since(const std::string& folder, std::vector<std::string>* names, std::string* error);

private:
    std::map<std::string, std::set<std::string>> before_;
};

}  // namespace probe
}  // namespace qelhost

#endif
