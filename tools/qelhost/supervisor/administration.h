// What doctor says of what an administrator sets up around the add-in: whether the event log knows
// the source QELALTF (so that Event Viewer shows the add-in's lines as their description), and each
// setting that a registry source holds only in the 32-bit view, where the add-in does not read.
#ifndef QELHOST_ADMINISTRATION_H
#define QELHOST_ADMINISTRATION_H

#include <vector>

#include "installation.h"

namespace qelhost {

// On Windows: the event source's line, then a WARN for each value found only in the 32-bit view,
// in the add-in's own words (src/isolation/settings.h) with the command that writes it right.
// `addin` is the add-in's path, for the command that registers the source. Natively: nothing.
std::vector<Finding> AdministrationFindings(const std::string& addin);

}  // namespace qelhost

#endif
