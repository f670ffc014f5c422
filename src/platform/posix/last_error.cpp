// The thread's last error, which Windows keeps per thread for every module of the process.
#include "platform/posix/last_error.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

namespace {

thread_local DWORD lastError = ERROR_SUCCESS;

// Whether the folder that would hold `path` exists: what makes a missing file "file not found"
// rather than "path not found".
bool FolderOfExists(const char* path) {
    const char* slash = strrchr(path, '/');
    if (slash == nullptr) return true;  // the working folder
    char folder[MAX_PATH];
    const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (length >= sizeof folder) return false;
    memcpy(folder, path, length);
    folder[length] = '\0';
    struct stat status = {};
    return stat(folder, &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

DWORD GetLastError(void) {
    return lastError;
}

void SetLastError(DWORD code) {
    lastError = code;
}

namespace posix_layer {

DWORD CodeOfErrno(int error, const char* path) {
    switch (error) {
        case 0: return ERROR_SUCCESS;
        case ENOENT:
            return path == nullptr || FolderOfExists(path) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR: return ERROR_ACCESS_DENIED;
        case EEXIST: return ERROR_FILE_EXISTS;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case EBADF: return ERROR_INVALID_HANDLE;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EROFS: return ERROR_WRITE_PROTECT;
        case EWOULDBLOCK: return ERROR_SHARING_VIOLATION;
        case EILSEQ: return ERROR_INVALID_NAME;
        case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
        case EIO: return ERROR_IO_DEVICE;
        default: return ERROR_GEN_FAILURE;
    }
}

}  // namespace posix_layer
