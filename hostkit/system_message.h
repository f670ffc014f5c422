// The platform's own words for an error code: GetLastError's on Windows, errno's elsewhere.
#ifndef QELALTF_HOSTKIT_SYSTEM_MESSAGE_H
#define QELALTF_HOSTKIT_SYSTEM_MESSAGE_H

#include <string>

namespace hostkit {

// Windows: the system's message in UTF-8 and "(error N)"; elsewhere strerror's text. A message
// that names a file where Windows would insert it ("%1 is not a valid Win32 application") names
// `subject` there.
std::string SystemMessage(unsigned long code, const std::string& subject = "the file");

}  // namespace hostkit

#endif
