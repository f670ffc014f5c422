// One document's road through the add-in, run by the probe: an instance over an allocator that
// counts every block, recognition, the document spooled and converted, the text read to its end
// under ReadText's rules, closing and destroying, in the temporary folder the add-in uses for this
// user, watched. Each line of check's report and each rule broken goes to the supervisor as it is
// found; the end says whether the text came, and if not whether that is the document's doing.
#ifndef QELHOST_ROAD_H
#define QELHOST_ROAD_H

#include <string>

#include "addin_interface.h"
#include "module_loader.h"

namespace qelhost {

// `table` is the add-in's table as the probe calls it; `module` gives its last error.
void RunRoad(const AddinInterface& table, const hostkit::AddinModule& module,
             const std::string& documentPath);

}  // namespace qelhost

#endif
