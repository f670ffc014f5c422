// The floors' file layer: the platform's own calls for the files a document's road goes through,
// and nothing around them, so that a floor costs what its file operations cost.
#ifndef QELALTF_BENCH_FLOOR_FILES_H
#define QELALTF_BENCH_FLOOR_FILES_H

#include <cstdint>
#include <string>

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace bench {

#if defined(_WIN32)
using FileHandle = HANDLE;
const FileHandle kNoFile = INVALID_HANDLE_VALUE;
#else
using FileHandle = int;
const FileHandle kNoFile = -1;
#endif

// A new empty file of a unique name in the temporary directory, named after `prefix` as
// GetTempFileNameA names it; aborts when none can be made.
std::string MakeTempFile(const char* prefix);
// An existing file, for writing or reading; kNoFile when it cannot be opened.
FileHandle OpenFile(const std::string& path, bool write);
bool WriteBytes(FileHandle file, const void* bytes, uint32_t count);
// A regular file answers a whole read but at its end, and 0 bytes there.
bool ReadBytes(FileHandle file, void* bytes, uint32_t capacity, uint32_t* count);
bool CloseFile(FileHandle file);
void DeleteTempFile(const std::string& path);
// The platform's words for the last call's failure.
std::string LastFileError();

// The text file's path beside a reserved name, as the add-in makes it: the name's extension made
// ".txt" (or ".txt" added).
std::string TextPathBeside(const std::string& reserved);

}  // namespace bench

#endif
