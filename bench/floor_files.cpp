#include "floor_files.h"

#include <cerrno>
#include <cstdlib>

#include "extract/contract.h"
#include "host.h"
#include "system_message.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace bench {

#if defined(_WIN32)
std::string MakeTempFile(const char* prefix) {
    char directory[MAX_PATH];
    char path[MAX_PATH];
    const DWORD length = GetTempPathA(MAX_PATH, directory);
    if (length == 0 || length >= MAX_PATH || GetTempFileNameA(directory, prefix, 0, path) == 0) {
        Fail("floor: GetTempFileNameA failed: " + LastFileError());
    }
    return path;
}
FileHandle OpenFile(const std::string& path, bool write) {
    return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}
bool WriteBytes(FileHandle file, const void* bytes, uint32_t count) {
    DWORD written = 0;
    return WriteFile(file, bytes, count, &written, nullptr) && written == count;
}
bool ReadBytes(FileHandle file, void* bytes, uint32_t capacity, uint32_t* count) {
    DWORD read = 0;
    const bool ok = ReadFile(file, bytes, capacity, &read, nullptr) != 0;
    *count = read;
    return ok;
}
bool CloseFile(FileHandle file) {
    return CloseHandle(file) != 0;
}
void DeleteTempFile(const std::string& path) {
    DeleteFileA(path.c_str());
}
std::string LastFileError() {
    return hostkit::SystemMessage(GetLastError());
}
#else
std::string MakeTempFile(const char* prefix) {
    const char* directory = std::getenv("TMPDIR");
    std::string path = std::string(directory != nullptr ? directory : "/tmp") + "/" + prefix + "XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) Fail("floor: mkstemp failed in " + path + ": " + LastFileError());
    close(fd);
    return path;
}
FileHandle OpenFile(const std::string& path, bool write) {
    return open(path.c_str(), (write ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
}
bool WriteBytes(FileHandle file, const void* bytes, uint32_t count) {
    return write(file, bytes, count) == static_cast<ssize_t>(count);
}
bool ReadBytes(FileHandle file, void* bytes, uint32_t capacity, uint32_t* count) {
    const ssize_t n = read(file, bytes, capacity);
    *count = n > 0 ? static_cast<uint32_t>(n) : 0;
    return n >= 0;
}
bool CloseFile(FileHandle file) {
    return close(file) == 0;
}
void DeleteTempFile(const std::string& path) {
    unlink(path.c_str());
}
std::string LastFileError() {
    return hostkit::SystemMessage(static_cast<unsigned long>(errno));
}
#endif

std::string TextPathBeside(const std::string& reserved) {
    const size_t name = reserved.find_last_of("\\/") + 1;
    const size_t dot = reserved.find('.', name);
    return reserved.substr(0, dot == std::string::npos ? reserved.size() : dot) + contract::kTextExtension;
}

}  // namespace bench
