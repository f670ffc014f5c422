#include "system_message.h"

#include <cstring>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "wide_text.h"
#endif

namespace hostkit {

#if defined(_WIN32)
std::string SystemMessage(unsigned long code, const std::string& subject) {
    wchar_t text[512];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                  0, text, sizeof text / sizeof text[0], nullptr);
    while (length > 0 &&
           (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L'.')) {
        --length;
    }
    if (length == 0) return "error " + std::to_string(code);
    std::string message = Narrow(std::wstring(text, length));
    for (size_t at = message.find("%1"); at != std::string::npos;
         at = message.find("%1", at + subject.size()))
        message.replace(at, 2, subject);
    return message + " (error " + std::to_string(code) + ")";
}
#else
std::string SystemMessage(unsigned long code, const std::string& /*subject*/) {
    return std::strerror(static_cast<int>(code));
}
#endif

}  // namespace hostkit
