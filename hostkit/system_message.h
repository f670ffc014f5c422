// The platform's own words for an error code: GetLastError's on Windows, errno's elsewhere.
#ifndef QELALTF_HOSTKIT_SYSTEM_MESSAGE_H
#define QELALTF_HOSTKIT_SYSTEM_MESSAGE_H

#include <string>

namespace hostkit {

// Windows: the system's message and "(error N)"; elsewhere strerror's text.
std::string SystemMessage(unsigned long code);

}  // namespace hostkit

#endif
