#include "host_platform.h"

#include "file_source.h"
#include "system_message.h"
#include "temp_folder.h"
#include "wide_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#endif

namespace fs = std::filesystem;

namespace qelhost {

using hostkit::SystemMessage;
#if defined(_WIN32)
using hostkit::Narrow;
using hostkit::Widen;
constexpr const char* kSeparators = "\\/";
#else
constexpr const char* kSeparators = "/";
#endif

// ---- paths ----

std::string FolderOf(const std::string& path) {
    const size_t cut = path.find_last_of(kSeparators);
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string FileNameOf(const std::string& path) {
    return path.substr(path.find_last_of(kSeparators) + 1);
}

#if defined(_WIN32)
PathKind KindOf(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES)
        return attributes & FILE_ATTRIBUTE_DIRECTORY ? PathKind::kDirectory : PathKind::kFile;
    const DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? PathKind::kMissing
                                                                        : PathKind::kUnknown;
}

std::string AbsolutePath(const std::string& path) {
    wchar_t full[32768];
    const DWORD length = GetFullPathNameW(Widen(path).c_str(), 32768, full, nullptr);
    return length == 0 || length >= 32768 ? path : Narrow(std::wstring(full, length));
}

std::string CurrentFolder() {
    wchar_t folder[32768];
    const DWORD length = GetCurrentDirectoryW(32768, folder);
    std::string text = length == 0 || length >= 32768 ? ".\\" : Narrow(std::wstring(folder, length));
    if (text.back() != '\\' && text.back() != '/') text += '\\';
    return text;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    hostkit::InputFile file;
    if (!file.Open(path, error)) return false;
    constexpr int64_t kLargest = int64_t{1} << 30;
    if (file.size() > kLargest) {
        *error = "cannot read " + path + ": it is over 1 GiB, no module of this kind";
        return false;
    }
    bytes->resize(static_cast<size_t>(file.size()));
    size_t filled = 0;
    while (filled < bytes->size()) {
        size_t count = 0;
        if (!file.Read(bytes->data() + filled, bytes->size() - filled, &count, error)) {
            *error = "cannot read " + path + ": " + *error;
            return false;
        }
        if (count == 0) break;
        filled += count;
    }
    bytes->resize(filled);
    return true;
}

#else
PathKind KindOf(const std::string& path) {
    struct stat status = {};
    if (stat(path.c_str(), &status) == 0)
        return S_ISDIR(status.st_mode) ? PathKind::kDirectory : PathKind::kFile;
    return errno == ENOENT || errno == ENOTDIR ? PathKind::kMissing : PathKind::kUnknown;
}

std::string AbsolutePath(const std::string& path) {
    std::error_code ignored;
    const fs::path absolute = fs::absolute(path, ignored);
    return absolute.empty() ? path : absolute.lexically_normal().string();
}

std::string CurrentFolder() {
    std::error_code ignored;
    std::string folder = fs::current_path(ignored).string();
    return folder.empty() ? "./" : folder.back() == '/' ? folder : folder + "/";
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error) {
    hostkit::InputFile file;
    if (!file.Open(path, error)) return false;
    bytes->clear();
    uint8_t block[65536];
    for (;;) {
        size_t count = 0;
        if (!file.Read(block, sizeof block, &count, error)) {
            *error = "cannot read " + path + ": " + *error;
            return false;
        }
        if (count == 0) return true;
        bytes->insert(bytes->end(), block, block + count);
    }
}

#endif

bool DocumentFile(const std::string& path, std::string* error) {
    hostkit::InputFile document;
    return document.Open(path, error);
}

// ---- file identity ----

#if defined(_WIN32)
bool SameFile(const std::string& first, const std::string& second) {
    BY_HANDLE_FILE_INFORMATION info[2] = {};
    const std::string* paths[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        // No access asked and every sharing allowed: this opens a file whoever holds it.
        HANDLE file =
            CreateFileW(Widen(*paths[i]).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        const BOOL known = GetFileInformationByHandle(file, &info[i]);
        CloseHandle(file);
        if (!known) return false;
    }
    return info[0].dwVolumeSerialNumber == info[1].dwVolumeSerialNumber &&
           info[0].nFileIndexHigh == info[1].nFileIndexHigh && info[0].nFileIndexLow == info[1].nFileIndexLow;
}
#else
bool SameFile(const std::string& first, const std::string& second) {
    struct stat a = {};
    struct stat b = {};
    if (stat(first.c_str(), &a) != 0 || stat(second.c_str(), &b) != 0) return false;
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
#endif

// ---- the text output ----

namespace {

#if defined(_WIN32)
std::FILE* OpenForWriting(const std::string& path) {
    return _wfopen(Widen(path).c_str(), L"wb");
}
std::string LastFileError() {
    return SystemMessage(GetLastError());
}
bool ReplaceFile(const std::string& from, const std::string& to, std::string* error) {
    if (MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
    *error = SystemMessage(GetLastError());
    return false;
}
bool RemoveFile(const std::string& path) {
    return DeleteFileW(Widen(path).c_str()) != 0;
}
#else
std::FILE* OpenForWriting(const std::string& path) {
    return std::fopen(path.c_str(), "wb");
}
std::string LastFileError() {
    return std::strerror(errno);
}
bool ReplaceFile(const std::string& from, const std::string& to, std::string* error) {
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    *error = std::strerror(errno);
    return false;
}
bool RemoveFile(const std::string& path) {
    return std::remove(path.c_str()) == 0;
}
#endif

}  // namespace

TextOutput::~TextOutput() {
    Discard();
}

void TextOutput::Discard() {
    if (!toFile_) return;
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    RemoveFile(partPath_);
    toFile_ = false;
}

std::string TextOutput::PartPath(const std::string& path, int processId) {
    return FolderOf(path) + "." + FileNameOf(path) + ".part-" + std::to_string(processId);
}

void RemoveFileIfThere(const std::string& path) {
    RemoveFile(path);
}

bool FileSize(const std::string& path, int64_t* size) {
#if defined(_WIN32)
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(hostkit::Widen(path).c_str(), GetFileExInfoStandard, &data)) return false;
    *size = static_cast<int64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow;
#else
    struct stat facts;
    if (stat(path.c_str(), &facts) != 0) return false;
    *size = static_cast<int64_t>(facts.st_size);
#endif
    return true;
}

std::string SizeText(uint64_t bytes) {
    // Rounded down, so that free space is never overstated.
    static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    uint64_t unit = 1024;
    size_t index = 0;
    while (index + 1 < sizeof kUnits / sizeof kUnits[0] && bytes / unit >= 1024) {
        unit *= 1024;
        ++index;
    }
    const uint64_t whole = bytes / unit;
    if (whole >= 10) return std::to_string(whole) + " " + kUnits[index];
    const uint64_t tenths = bytes % unit * 10 / unit;
    return std::to_string(whole) + (tenths != 0 ? "." + std::to_string(tenths) : "") + " " + kUnits[index];
}

bool TextOutput::OpenStandardOutput(std::string* /*error*/) {
#if defined(_WIN32)
    // Text goes out byte for byte: no line ends added.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    stream_ = stdout;
    return true;
}

bool TextOutput::OpenFile(const std::string& path, std::string* error) {
    if (path == "-") return OpenStandardOutput(error);
    if (KindOf(path) == PathKind::kDirectory) {
        *error = "cannot write to " + path + ": it is a directory; -o names the text file";
        return false;
    }
    path_ = path;
    // The text is written to a hidden file beside the output and renamed over it at the end, so
    // that the output never holds part of a text.
    const std::string folder = FolderOf(path);
    partPath_ = PartPath(path, hostkit::ProcessId());
    stream_ = OpenForWriting(partPath_);
    if (stream_ == nullptr) {
        const std::string why = LastFileError();
        const std::string shownFolder = AbsolutePath(folder.empty() ? std::string(".") : folder);
        *error =
            KindOf(shownFolder) == PathKind::kDirectory
                ? "cannot write to " + path + ": cannot create its temporary file " + partPath_ + ": " + why
                : "cannot write to " + path + ": the folder " + shownFolder + " does not exist (" + why + ")";
        return false;
    }
#if defined(_WIN32)
    SetFileAttributesW(Widen(partPath_).c_str(), FILE_ATTRIBUTE_HIDDEN);
#endif
    toFile_ = true;
    return true;
}

bool TextOutput::Send(const void* bytes, size_t count, std::string* error) {
    if (std::fwrite(bytes, 1, count, stream_) == count) return true;
    *error = std::string("cannot write the text to ") + (toFile_ ? path_ : "standard output") + ": " +
             std::strerror(errno);
    return false;
}

bool TextOutput::Write(const void* bytes, size_t count, std::string* error) {
    if (toFile_) return Send(bytes, count, error);
    if (sent_ == 0 && held_.size() + count <= kHeldBytes) {
        held_.append(static_cast<const char*>(bytes), count);
        return true;
    }
    sent_ += held_.size() + count;
    const bool held = Send(held_.data(), held_.size(), error);
    std::string().swap(held_);
    return held && Send(bytes, count, error);
}

bool TextOutput::Commit(std::string* error) {
    if (!toFile_) {
        if (!Send(held_.data(), held_.size(), error)) return false;
        std::string().swap(held_);
        if (std::fflush(stream_) == 0 && !std::ferror(stream_)) return true;
        *error = "cannot write the text to standard output: " + std::string(std::strerror(errno));
        return false;
    }
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (!closed) {
        *error = "cannot write the text to " + path_ + ": " + std::strerror(errno);
        Discard();
        return false;
    }
#if defined(_WIN32)
    SetFileAttributesW(Widen(partPath_).c_str(), FILE_ATTRIBUTE_NORMAL);
#endif
    std::string why;
    if (!ReplaceFile(partPath_, path_, &why)) {
        *error = "cannot write the text to " + path_ + ": " + why;
        Discard();
        return false;
    }
    toFile_ = false;
    return true;
}

}  // namespace qelhost
