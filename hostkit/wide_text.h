// UTF-8 and the UTF-16 of Windows' wide calls. The kit and qelhost keep every path and message as
// UTF-8, so that a name in any script survives, and widen it at the system call; std::filesystem
// takes such a path through u8path and gives it back through u8string (MinGW's libstdc++ reads a
// plain std::string path in another encoding than the one its string() writes).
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
