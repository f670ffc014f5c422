// One document's road through the add-in, run by the probe: an instance over an allocator that
// counts every block, recognition, the document spooled and converted, the text read to its end
// under ReadText's rules (the host kit's reading), closing and destroying, in the temporary folder
// the add-in uses for this user. What each step was given and answered, the blocks, the chunks and
// the files that appeared go to the supervisor as facts, which check writes line by line and doctor
// weighs.
#ifndef QELHOST_PROBE_ROAD_H
#define QELHOST_PROBE_ROAD_H

#include <string>

#include "addin_interface.h"
#include "module_loader.h"

namespace qelhost {
namespace probe {

// `table` is the add-in's table as the probe calls it; `module` gives its last error.
void RunRoad(const AddinInterface& table, const hostkit::AddinModule& module,
             const std::string& documentPath);

}  // namespace probe
}  // namespace qelhost

#endif
