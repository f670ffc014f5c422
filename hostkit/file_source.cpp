#include "file_source.h"

#include "system_message.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "wide_text.h"
#else
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace hostkit {
namespace {

int32_t ADDIN_CALL ReadFileSource(HostSource* record, void* buffer, int32_t capacity) {
    auto* source = reinterpret_cast<FileSource*>(record);
    ++source->reads;
    if (capacity > source->largestCapacity) source->largestCapacity = capacity;
    if (source->failed) return -1;
    if (buffer == nullptr || capacity <= 0) return 0;
    size_t filled = 0;
    while (filled < static_cast<size_t>(capacity)) {
        size_t count = 0;
        if (!source->file.Read(static_cast<unsigned char*>(buffer) + filled,
                               static_cast<size_t>(capacity) - filled, &count, &source->error)) {
            source->failed = true;
            return -1;
        }
        if (count == 0) break;
        filled += count;
    }
    source->delivered += static_cast<int64_t>(filled);
    if (filled < static_cast<size_t>(capacity)) source->ended = true;
    return static_cast<int32_t>(filled);
}

}  // namespace

FileSource::FileSource() : record{} {
    record.Read = ReadFileSource;
}

#if defined(_WIN32)
InputFile::~InputFile() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

bool InputFile::Open(const std::string& path, std::string* error) {
    const std::wstring wide = Widen(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            *error = "no such file: " + path;
        } else {
            *error = "cannot open " + path + ": " + SystemMessage(code);
        }
        return false;
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        *error = path + " is a directory; name a document file";
        return false;
    }
    handle_ = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
        *error = "cannot open " + path + ": " + SystemMessage(GetLastError());
        return false;
    }
    // A console, NUL or a pipe opens at once, but a read of it waits for whoever writes there.
    const DWORD type = GetFileType(handle_);
    if (type != FILE_TYPE_DISK) {
        *error = path + " is " + (type == FILE_TYPE_PIPE ? "a pipe" : "a device") +
                 ", not a file; name a document file";
        return false;
    }
    LARGE_INTEGER size;
    size_ = GetFileSizeEx(handle_, &size) ? size.QuadPart : 0;
    return true;
}

bool InputFile::Read(void* buffer, size_t capacity, size_t* count, std::string* error) {
    DWORD got = 0;
    if (!ReadFile(handle_, buffer, static_cast<DWORD>(capacity), &got, nullptr)) {
        *error = SystemMessage(GetLastError());
        *count = 0;
        return false;
    }
    *count = got;
    return true;
}
#else
InputFile::~InputFile() {
    if (fd_ >= 0) close(fd_);
}

bool InputFile::Open(const std::string& path, std::string* error) {
    // Without waiting: a FIFO's open waits for a writer, and a device's may wait for its line.
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) {
        *error =
            errno == ENOENT ? "no such file: " + path : "cannot open " + path + ": " + SystemMessage(errno);
        return false;
    }
    struct stat status = {};
    if (fstat(fd_, &status) != 0) {
        *error = "cannot open " + path + ": " + SystemMessage(errno);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        *error = path + " is a directory; name a document file";
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        *error = path + " is " +
                 (S_ISFIFO(status.st_mode)   ? "a FIFO"
                  : S_ISSOCK(status.st_mode) ? "a socket"
                                             : "a device") +
                 ", not a file; name a document file";
        return false;
    }
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    size_ = static_cast<int64_t>(status.st_size);
    return true;
}

bool InputFile::Read(void* buffer, size_t capacity, size_t* count, std::string* error) {
    for (;;) {
        const ssize_t got = read(fd_, buffer, capacity);
        if (got >= 0) {
            *count = static_cast<size_t>(got);
            return true;
        }
        if (errno == EINTR) continue;
        *error = SystemMessage(errno);
        *count = 0;
        return false;
    }
}
#endif

}  // namespace hostkit
