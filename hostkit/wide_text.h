// UTF-8 and the UTF-16 of Windows' wide calls. The kit and qelhost keep every path and message as
// UTF-8, so that a name in any script survives, and widen it at the system call.
#ifndef QELALTF_HOSTKIT_WIDE_TEXT_H
#define QELALTF_HOSTKIT_WIDE_TEXT_H

#include <string>

namespace hostkit {

#if defined(_WIN32)
std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& wide);
#endif

}  // namespace hostkit

#endif
