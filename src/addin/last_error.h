// How an entry says why it failed: the reason as the thread's last error, set as the entry's last
// act, so that no cleanup call after it can overwrite what the host will read.
#ifndef QELALTF_ADDIN_LAST_ERROR_H
#define QELALTF_ADDIN_LAST_ERROR_H

#include "platform/win32.h"

// Sets `reason` as the last error and answers `result`; for a failing entry's return.
template <typename Result>
inline Result FailWith(DWORD reason, Result result) {
    SetLastError(reason);
    return result;
}

#endif
