// The supervisor's entry: qelhost's command line, as the user gave it.
#ifndef QELHOST_QELHOST_H
#define QELHOST_QELHOST_H

#include <string>
#include <vector>

namespace qelhost {

// `arguments` (the program's name first, UTF-8): runs the command they ask for and answers its exit
// status.
int RunCommandLine(const std::vector<std::string>& arguments);

}  // namespace qelhost

#endif
