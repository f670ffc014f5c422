// The calling thread's last error, as the POSIX layer's services set it: the code each service's
// Win32 twin sets for the same cause.
#ifndef QELALTF_PLATFORM_POSIX_LAST_ERROR_H
#define QELALTF_PLATFORM_POSIX_LAST_ERROR_H

#include "platform/posix/win32_services.h"

namespace posix_layer {

// The Win32 code for an errno value of a call about `path` (null when it names none). A missing
// file is ERROR_FILE_NOT_FOUND where its folder exists and ERROR_PATH_NOT_FOUND where it does not,
// as Windows tells the two apart.
DWORD CodeOfErrno(int error, const char* path);

// Sets the last error to `code` and answers `result`, for a service's failing return.
template <typename Result>
Result FailWith(DWORD code, Result result) {
    SetLastError(code);
    return result;
}

}  // namespace posix_layer

#endif
