// What doctor says of the machine around the installation: the temporary folder as the add-in
// resolves it (the add-in's own code), whether a file can be made there, its free space and the
// add-in's files other hosts left in it, and the ANSI code page as the add-in's calls tell it.
#ifndef QELHOST_ENVIRONMENT_H
#define QELHOST_ENVIRONMENT_H

#include <vector>

#include "installation.h"

namespace qelhost {

// The temporary folder, its name as the add-in takes it, its files, space and leftovers.
void TempFindings(std::vector<Finding>* findings);

// The ANSI code page, as the add-in's calls tell it.
void CodePageFindings(std::vector<Finding>* findings);

}  // namespace qelhost

#endif
