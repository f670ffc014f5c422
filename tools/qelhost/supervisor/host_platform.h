// What the supervisor's commands need of the platform beyond the host kit: paths, whether two
// paths are one file, a file's size, and writing the text out. The tool's other platform
// differences stand where each is decided: the loader's search and what Windows says of a module
// (installation, module_identity), the probe's process and what it prints (conversation, capture),
// the console (console) and the temporary folder (environment, temp_watch).
#ifndef QELHOST_HOST_PLATFORM_H
#define QELHOST_HOST_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "non_copyable.h"

namespace qelhost {

// Paths are UTF-8 (on Windows widened for the wide file calls), so that a name in any script works.

enum class PathKind { kMissing, kFile, kDirectory, kUnknown };
PathKind KindOf(const std::string& path);
// The whole file, for reading a module's headers; false with a one-line reason.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, std::string* error);
// The absolute form of `path`, as the system resolves it from the current folder.
std::string AbsolutePath(const std::string& path);
// The folder of `path` with its trailing separator, and its last part.
std::string FolderOf(const std::string& path);
std::string FileNameOf(const std::string& path);
// The current folder, with its trailing separator.
std::string CurrentFolder();

// The size of the file at `path`, asked of the file system without opening it; false when there
// is none.
bool FileSize(const std::string& path, int64_t* size);
// A number of bytes as a person reads it, rounded down: "812 bytes", "24 KiB", "3.5 MiB", "117 GiB".
std::string SizeText(uint64_t bytes);

// Whether `path` names a document qelhost can read, asked before any probe starts: a regular file
// that opens (a folder, a device, NUL, a console or a FIFO is none, and none is waited on); false
// with a one-line reason that names it.
bool DocumentFile(const std::string& path, std::string* error);

// Removes the file at `path`, if there is one.
void RemoveFileIfThere(const std::string& path);

// Whether two paths name one file (device and inode, or volume and file index): through links,
// other spellings, other folders. False when either cannot be opened.
bool SameFile(const std::string& first, const std::string& second);

// Where the text goes: standard output (binary on Windows), or a file that appears under its own
// name only when Commit succeeds, so that a failed extraction never leaves a partial file. The
// file name "-" is standard output, which is held back until Commit likewise, so that a failed
// extraction writes nothing there, up to kHeldBytes: a longer text goes out as it comes once
// that much is held (sent() says how much went before Commit).
class TextOutput : hostkit::NonCopyable {
public:
    static constexpr size_t kHeldBytes = size_t{256} << 20;

    ~TextOutput();

    bool OpenStandardOutput(std::string* error);
    bool OpenFile(const std::string& path, std::string* error);
    bool Write(const void* bytes, size_t count, std::string* error);
    bool Commit(std::string* error);
    // The bytes already written to standard output before Commit.
    uint64_t sent() const { return sent_; }
    // The hidden file that process `processId` writes the text of `path` into until Commit.
    static std::string PartPath(const std::string& path, int processId);

private:
    void Discard();
    bool Send(const void* bytes, size_t count, std::string* error);

    std::FILE* stream_ = nullptr;
    bool toFile_ = false;
    std::string path_;
    std::string partPath_;
    std::string held_;
    uint64_t sent_ = 0;
};

}  // namespace qelhost

#endif
