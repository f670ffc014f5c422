// A temporary folder of one's own, made the platform's temporary directory (TMP on Windows,
// TMPDIR elsewhere) for as long as it lives, so that the files a document leaves can be counted.
#ifndef QELALTF_HOSTKIT_TEMP_FOLDER_H
#define QELALTF_HOSTKIT_TEMP_FOLDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "non_copyable.h"

namespace hostkit {

class TempFolder : hostkit::NonCopyable {
public:
    // Removes the folder and all in it, and puts the previous setting back.
    ~TempFolder();

    // Makes a fresh folder named `prefix`-PID-N in the temporary directory the process started
    // with, and points the setting at it. False with a one-line reason.
    bool Create(const std::string& prefix, std::string* error);

    const std::string& path() const { return path_; }  // UTF-8, as every path of the kit
    // The names of the files in the folder, sorted.
    std::vector<std::string> Files() const;
    // Those whose names start with `prefix`.
    std::vector<std::string> FilesStartingWith(const std::string& prefix) const;
    // Points the temporary-directory setting at `path` (which need not exist); the destructor puts
    // the previous setting back only where Create made the folder.
    void PointAt(const std::string& path);
    // Writes a file into the folder and answers its path; empty when it could not be written
    // whole (a file of that name held open without sharing, say).
    std::string WriteFile(const std::string& name, const std::string& bytes) const;

private:
    std::string path_;
    bool hadPrevious_ = false;
    std::string previous_;
};

// A file in a folder, as a listing gives it.
struct FileEntry {
    std::string name;   // UTF-8
    int64_t writtenAt;  // its last write, in seconds since 1970 (UTC)
};
// The files (not the folders) in `folder` (UTF-8, with or without its trailing separator), in no
// order; false with the system's words in `error` when it cannot be listed (a folder that does not
// exist lists empty).
bool FilesIn(const std::string& folder, std::vector<FileEntry>* files, std::string* error);
// Now, in the same seconds.
int64_t SecondsNow();

// Sets the platform's temporary-directory variable; `unset` removes it.
void SetTempVariable(const std::string& value, bool unset = false);
// Its current value, and whether it is set at all.
bool GetTempVariable(std::string* value);

// This process's id, for names no other process makes.
int ProcessId();

}  // namespace hostkit

#endif
