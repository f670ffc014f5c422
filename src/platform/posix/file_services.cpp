// The Win32 file services the add-in uses, on POSIX. Handles are file descriptors plus one, so a
// handle is never 0 and never INVALID_HANDLE_VALUE. A service that fails sets the last error its
// Win32 twin sets for the same cause.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <type_traits>

#include "extract/contract.h"
#include "platform/posix/last_error.h"
#include "platform/posix/win32_services.h"

// Each service is declared (in win32_services.h) exactly as the list of services has it, which the
// seam's wrappers and link lines are drawn from.
#define QEL_WIN32_SERVICE(Result, Name, Parameters, Arguments, Path, FailureResult) \
    static_assert(std::is_same<decltype(&::Name), Result(*) Parameters>::value,     \
                  #Name " is declared otherwise than in win32_service_list.h");
#include "platform/win32_service_list.h"

using posix_layer::CodeOfErrno;
using posix_layer::FailWith;

namespace {

constexpr UINT kUniqueNumbers = 0xFFFF;

// The code of a failed read or write: EBADF on an open descriptor is one opened for the other
// direction, which Windows calls access denied; on a closed one, an invalid handle.
DWORD TransferCode(int fd, int error) {
    if (error == EBADF && fcntl(fd, F_GETFD) != -1) return ERROR_ACCESS_DENIED;
    return CodeOfErrno(error, nullptr);
}

bool IsFolder(const char* path) {
    struct stat status = {};
    return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

HANDLE HandleOf(int fd) {
    return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd) + 1);
}

int DescriptorOf(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return -1;
    return static_cast<int>(reinterpret_cast<intptr_t>(handle) - 1);
}

// Builds "<directory>/<up to three characters of prefix><XXXX>.tmp" into `path`; false when the
// folder is longer than GetTempFileNameA takes one (kLongestTempFolder) or the name would not fit
// in MAX_PATH.
bool BuildTempFileName(LPCSTR directory, LPCSTR prefix, UINT number, LPSTR path) {
    const size_t directoryLength = strlen(directory);
    if (directoryLength > contract::kLongestTempFolder) return false;
    const bool hasSeparator = directoryLength > 0 && directory[directoryLength - 1] == '/';
    char shortPrefix[4] = {};
    strncpy(shortPrefix, prefix, 3);
    const int written = snprintf(path, MAX_PATH, "%s%s%s%04X.tmp", directory, hasSeparator ? "" : "/",
                                 shortPrefix, number & 0xFFFFu);
    return written > 0 && static_cast<size_t>(written) < MAX_PATH;
}

UINT FirstNumber() {
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    const unsigned long mixed = static_cast<unsigned long>(now.tv_nsec) ^
                                (static_cast<unsigned long>(now.tv_sec) << 7) ^
                                static_cast<unsigned long>(getpid());
    return static_cast<UINT>(mixed % kUniqueNumbers) + 1;  // 1 to 0xFFFF
}

// Where the search for a free number starts: a number of its own for each process, then the one
// after the last name the process made. Windows starts each call's search afresh from the system
// time; going on from the last name makes names of the same kind without two calls in the same
// instant searching from one number.
std::atomic<UINT> nextNumber{FirstNumber()};

}  // namespace

// The directory's bytes, one to a WCHAR, so that the add-in's exact conversion gives them back.
DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
    const char* directory = getenv("TMPDIR");
    if (directory == nullptr || *directory == '\0') directory = "/tmp";
    const size_t length = strlen(directory);
    const bool hasSeparator = directory[length - 1] == '/';
    const size_t pathLength = length + (hasSeparator ? 0 : 1);
    if (pathLength + 1 > size || buffer == nullptr) return static_cast<DWORD>(pathLength + 1);
    for (size_t i = 0; i < length; ++i) buffer[i] = static_cast<unsigned char>(directory[i]);
    if (!hasSeparator) buffer[length] = '/';
    buffer[pathLength] = 0;
    return static_cast<DWORD>(pathLength);
}

DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD size) {
    if (longPath == nullptr) return FailWith(ERROR_INVALID_PARAMETER, DWORD{0});
    size_t length = 0;
    while (longPath[length] != 0) ++length;
    // Like Windows, only a path that exists has a short form.
    char bytes[MAX_PATH];
    if (length >= MAX_PATH) return FailWith(ERROR_FILENAME_EXCED_RANGE, DWORD{0});
    for (size_t i = 0; i <= length; ++i) bytes[i] = static_cast<char>(longPath[i]);
    struct stat status = {};
    if (stat(bytes, &status) != 0) return FailWith(ERROR_FILE_NOT_FOUND, DWORD{0});
    if (length + 1 > size || shortPath == nullptr) return static_cast<DWORD>(length + 1);
    memmove(shortPath, longPath, (length + 1) * sizeof(WCHAR));
    return static_cast<DWORD>(length);
}

int WideCharToMultiByte(UINT codePage, DWORD /*flags*/, LPCWSTR wide, int wideLength, LPSTR multi,
                        int multiSize, LPCSTR /*defaultChar*/, LPBOOL usedDefault) {
    if (codePage != CP_ACP || wide == nullptr || wideLength != -1 || multi == nullptr || multiSize <= 0)
        return FailWith(ERROR_INVALID_PARAMETER, 0);
    bool defaulted = false;
    for (int i = 0; i < multiSize; ++i) {
        const bool fits = wide[i] < 0x100;
        multi[i] = fits ? static_cast<char>(wide[i]) : '?';
        defaulted = defaulted || !fits;
        if (wide[i] == 0) {
            if (usedDefault != nullptr) *usedDefault = defaulted ? TRUE : FALSE;
            return i + 1;
        }
    }
    return FailWith(ERROR_INSUFFICIENT_BUFFER, 0);  // no room for the whole string with its zero
}

UINT GetTempFileNameA(LPCSTR directory, LPCSTR prefix, UINT unique, LPSTR path) {
    if (directory == nullptr || prefix == nullptr || path == nullptr)
        return FailWith(ERROR_INVALID_PARAMETER, UINT{0});
    if (!BuildTempFileName(directory, prefix, 1, path)) return FailWith(ERROR_BUFFER_OVERFLOW, UINT{0});
    if (unique != 0) return BuildTempFileName(directory, prefix, unique, path) ? unique : 0;
    // As Windows answers for a folder that is missing or no folder.
    if (!IsFolder(directory)) {
        path[0] = '\0';
        return FailWith(ERROR_DIRECTORY, UINT{0});
    }

    UINT number = nextNumber.load();
    DWORD code = ERROR_FILE_EXISTS;  // every number taken
    for (UINT tries = 0; tries < kUniqueNumbers; ++tries) {
        BuildTempFileName(directory, prefix, number, path);
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            nextNumber.store(number % kUniqueNumbers + 1);
            return number;
        }
        if (errno != EEXIST) {
            code = CodeOfErrno(errno, path);
            break;
        }
        number = number % kUniqueNumbers + 1;
    }
    path[0] = '\0';
    return FailWith(code, UINT{0});
}

HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE templateFile) {
    const bool supported = path != nullptr && (access == GENERIC_READ || access == GENERIC_WRITE) &&
                           shareMode == 0 && security == nullptr && disposition == OPEN_EXISTING &&
                           (flags == 0 || flags == FILE_ATTRIBUTE_NORMAL) && templateFile == nullptr;
    if (!supported) return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    const int fd = open(path, (access == GENERIC_READ ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    if (fd < 0) return FailWith(CodeOfErrno(errno, path), INVALID_HANDLE_VALUE);
    struct stat status = {};
    // No sharing: a second open of the file through this layer fails while the first holds it.
    DWORD code = ERROR_SUCCESS;
    if (fstat(fd, &status) != 0) {
        code = CodeOfErrno(errno, path);
    } else if (!S_ISREG(status.st_mode)) {
        code = ERROR_ACCESS_DENIED;  // a folder, as Windows answers
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        code = errno == EWOULDBLOCK ? ERROR_SHARING_VIOLATION : CodeOfErrno(errno, path);
    }
    if (code != ERROR_SUCCESS) {
        close(fd);
        return FailWith(code, INVALID_HANDLE_VALUE);
    }
    return HandleOf(fd);
}

namespace {

// The descriptor of a transfer's handle, with the count moved set to 0; -1, with the last error
// set, for no handle or arguments the layer does not take (an overlapped transfer, no buffer).
int TransferDescriptor(HANDLE file, const void* buffer, DWORD count, LPDWORD moved, LPOVERLAPPED overlapped) {
    if (moved != nullptr) *moved = 0;
    const int fd = DescriptorOf(file);
    if (fd < 0) return FailWith(ERROR_INVALID_HANDLE, -1);
    if (overlapped != nullptr || (buffer == nullptr && count > 0))
        return FailWith(ERROR_INVALID_PARAMETER, -1);
    return fd;
}

}  // namespace

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped) {
    const int fd = TransferDescriptor(file, buffer, count, written, overlapped);
    if (fd < 0) return FALSE;
    const char* bytes = static_cast<const char*>(buffer);
    DWORD done = 0;
    DWORD code = ERROR_SUCCESS;
    while (done < count) {
        const ssize_t n = write(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            code = n == 0 ? ERROR_DISK_FULL : TransferCode(fd, errno);
            break;
        }
        done += static_cast<DWORD>(n);
    }
    if (written != nullptr) *written = done;
    return code == ERROR_SUCCESS ? TRUE : FailWith(code, FALSE);
}

// Like a synchronous read of a Windows file: fewer bytes than asked only at the end of the file.
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped) {
    const int fd = TransferDescriptor(file, buffer, count, read, overlapped);
    if (fd < 0) return FALSE;
    char* bytes = static_cast<char*>(buffer);
    DWORD done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FailWith(TransferCode(fd, errno), FALSE);
        if (n == 0) break;
        done += static_cast<DWORD>(n);
    }
    if (read != nullptr) *read = done;
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    const int fd = DescriptorOf(handle);
    if (fd < 0) return FailWith(ERROR_INVALID_HANDLE, FALSE);
    // The descriptor is gone even when close reports an error, so it is never retried.
    return close(fd) == 0 ? TRUE : FailWith(CodeOfErrno(errno, nullptr), FALSE);
}

BOOL DeleteFileA(LPCSTR path) {
    if (path == nullptr) return FailWith(ERROR_INVALID_PARAMETER, FALSE);
    // Windows deletes no folder with DeleteFileA: access denied, which unlink says as EISDIR.
    return unlink(path) == 0 ? TRUE : FailWith(CodeOfErrno(errno, path), FALSE);
}

DWORD GetFileAttributesA(LPCSTR path) {
    struct stat status = {};
    if (path == nullptr) return FailWith(ERROR_INVALID_PARAMETER, INVALID_FILE_ATTRIBUTES);
    if (stat(path, &status) != 0) return FailWith(CodeOfErrno(errno, path), INVALID_FILE_ATTRIBUTES);
    if (S_ISDIR(status.st_mode)) return FILE_ATTRIBUTE_DIRECTORY;
    return (status.st_mode & S_IWUSR) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security) {
    if (path == nullptr || security != nullptr) return FailWith(ERROR_INVALID_PARAMETER, FALSE);
    if (mkdir(path, 0700) == 0) return TRUE;
    return FailWith(errno == EEXIST ? ERROR_ALREADY_EXISTS : CodeOfErrno(errno, path), FALSE);
}

BOOL RemoveDirectoryA(LPCSTR path) {
    if (path == nullptr) return FailWith(ERROR_INVALID_PARAMETER, FALSE);
    if (rmdir(path) == 0) return TRUE;
    return FailWith(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY : CodeOfErrno(errno, path),
                    FALSE);
}

BOOL MoveFileA(LPCSTR from, LPCSTR to) {
    if (from == nullptr || to == nullptr) return FailWith(ERROR_INVALID_PARAMETER, FALSE);
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return TRUE;
    return FailWith(errno == EEXIST ? ERROR_ALREADY_EXISTS : CodeOfErrno(errno, from), FALSE);
}

namespace {

// The next entry of a search into `found`: false at its end, with ERROR_NO_MORE_FILES. A search is
// a descriptor of the folder, read one entry at a time (getdents64, then a seek to the entry after
// it), so that nothing is allocated for it.
bool NextEntry(int folder, LPWIN32_FIND_DATAA found) {
    struct Entry {
        uint64_t inode;
        int64_t next;
        unsigned short length;
        unsigned char type;
        char name[1];
    };
    alignas(8) char buffer[sizeof(Entry) + 256 + 8];
    const long got = syscall(SYS_getdents64, folder, buffer, sizeof buffer);
    if (got <= 0) {
        SetLastError(got == 0 ? ERROR_NO_MORE_FILES : CodeOfErrno(errno, nullptr));
        return false;
    }
    const Entry* entry = reinterpret_cast<const Entry*>(buffer);
    if (lseek(folder, static_cast<off_t>(entry->next), SEEK_SET) < 0) {
        SetLastError(CodeOfErrno(errno, nullptr));
        return false;
    }
    const size_t length = strnlen(entry->name, MAX_PATH - 1);
    memcpy(found->cFileName, entry->name, length);
    found->cFileName[length] = '\0';
    found->dwFileAttributes = entry->type == DT_DIR ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    return true;
}

}  // namespace

HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA found) {
    const size_t length = pattern == nullptr ? 0 : strlen(pattern);
    if (length < 2 || length >= MAX_PATH || strcmp(pattern + length - 2, "/*") != 0 || found == nullptr)
        return FailWith(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
    char folderPath[MAX_PATH];
    memcpy(folderPath, pattern, length - 2);
    folderPath[length - 2] = '\0';
    const int folder = open(folderPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return FailWith(CodeOfErrno(errno, folderPath), INVALID_HANDLE_VALUE);
    if (!NextEntry(folder, found)) {
        const DWORD code = GetLastError();
        close(folder);
        return FailWith(code == ERROR_NO_MORE_FILES ? ERROR_FILE_NOT_FOUND : code, INVALID_HANDLE_VALUE);
    }
    return HandleOf(folder);
}

BOOL FindNextFileA(HANDLE search, LPWIN32_FIND_DATAA found) {
    const int folder = DescriptorOf(search);
    if (folder < 0 || found == nullptr) return FailWith(ERROR_INVALID_HANDLE, FALSE);
    return NextEntry(folder, found) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE search) {
    const int folder = DescriptorOf(search);
    if (folder < 0) return FailWith(ERROR_INVALID_HANDLE, FALSE);
    return close(folder) == 0 ? TRUE : FailWith(CodeOfErrno(errno, nullptr), FALSE);
}
