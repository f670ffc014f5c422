/*
 * Keeps what depends on Windows or POSIX in one place: loading the add-in module and checking the
 * seven-entry table it fills, reading the document file, telling whether two paths name one file,
 * writing the text, a private temporary folder, the ANSI code page, and a monotonic clock. Each
 * class wraps one system handle and gives it back in its destructor. TextOutput writes to a hidden
 * part file that Commit renames over the target, and the destructor discards whatever was not
 * committed. PrivateTempFolder points the temporary-folder environment variable at a fresh folder
 * on Create; its destructor restores the old value and removes the folder.
 */
#include "host_platform.h"

#include <chrono>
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
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace qelhost {
namespace {

#if defined(_WIN32)
// The environment variable that PrivateTempFolder points at its folder and later restores.
constexpr const char* kTempVariable = "TMP";

// Trailing CR, LF and periods are stripped so " (error N)" can follow; a message ending ".\r\n"
// loses all three. With no system text, only "error N" remains.
std::string SystemMessage(DWORD code) {
    char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                                  0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == '.')) {
        --length;
    }
    if (length == 0) return "error " + std::to_string(code);
    return std::string(text, length) + " (error " + std::to_string(code) + ")";
}

// A path for the loader that names exactly the file given, never one found on the search path.
std::string FullPath(const std::string& path) {
    // Zero means failure, and a length of MAX_PATH or more means the path did not fit; in both
    // cases the path is passed on unchanged.
    char full[MAX_PATH];
    DWORD length = GetFullPathNameA(path.c_str(), MAX_PATH, full, nullptr);
    if (length == 0 || length >= MAX_PATH) return path;
    return std::string(full, length);
}

void SetTempVariable(const std::string& value, bool unset) {
    // Passing nullptr deletes the variable instead of setting it empty.
    SetEnvironmentVariableA(kTempVariable, unset ? nullptr : value.c_str());
}

bool GetTempVariable(std::string* value) {
    // A length of 0 (unset or empty) or one that does not fit the buffer both count as no value.
    char buffer[32768];
    DWORD length = GetEnvironmentVariableA(kTempVariable, buffer, sizeof buffer);
    if (length == 0 || length >= sizeof buffer) return false;
    *value = std::string(buffer, length);
    return true;
}

// Makes the names of the part file and the temporary folder distinct per process.
int ProcessId() {
    return static_cast<int>(GetCurrentProcessId());
}
#else
constexpr const char* kTempVariable = "TMPDIR";

std::string SystemMessage(int code) {
    return std::strerror(code);
}

void SetTempVariable(const std::string& value, bool unset) {
    if (unset) {
        unsetenv(kTempVariable);
    } else {
        setenv(kTempVariable, value.c_str(), 1);
    }
}

bool GetTempVariable(std::string* value) {
    const char* current = std::getenv(kTempVariable);
    if (current == nullptr) return false;
    *value = current;
    return true;
}

int ProcessId() {
    return static_cast<int>(getpid());
}
#endif

}  // namespace

#if defined(_WIN32)
const char* const kAddinFileName = "QELALTF.dll";

// With a null module, the path is that of the running program. A truncated path becomes "", and
// with no separator find_last_of gives npos, npos + 1 wraps to 0, and the result is "".
// "C:\\tools\\qelhost.exe" gives "C:\\tools\\".
std::string ProgramDirectory() {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string program(path, length < MAX_PATH ? length : 0);
    return program.substr(0, program.find_last_of("\\/") + 1);
}
#else
const char* const kAddinFileName = "libQELALTF.so";

// readlink does not terminate the string, so only the returned length is used; a failure (-1)
// gives "".
std::string ProgramDirectory() {
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    std::string program(path, length > 0 ? static_cast<size_t>(length) : 0);
    return program.substr(0, program.find_last_of('/') + 1);
}
#endif

// ---- the add-in module ----

AddinModule::~AddinModule() {
    // A null handle_ means nothing was loaded.
    if (handle_ == nullptr) return;
#if defined(_WIN32)
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

// Existence and directory are checked first for clearer messages, then the module is loaded, the
// export looked up and called. handle_ stays set after a later failure, so the destructor still
// unloads the module.
bool AddinModule::Load(const std::string& path, std::string* error) {
    std::error_code ignored;
    // The error_code overload turns a failed status into a not-found status instead of throwing.
    const fs::file_status status = fs::status(path, ignored);
    if (!fs::exists(status)) {
        *error = "there is no add-in at " + path + ": qelhost looks for " + kAddinFileName +
                 " beside itself; put the add-in there, with its conversion library beside it, or name it "
                 "with --addin PATH";
        return false;
    }
    if (fs::is_directory(status)) {
        *error = path + " is a directory; --addin names the add-in module itself (" + kAddinFileName + ")";
        return false;
    }

    void* entry = nullptr;
#if defined(_WIN32)
    // A module that cannot be loaded is reported here, not in a dialog box.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // As a careful host loads a plug-in: by its full path, with the loader looking for the DLLs it
    // imports (QELTEXT.dll) in the add-in's own folder first, not in the program's.
    const std::string fullPath = FullPath(path);
    HMODULE module = LoadLibraryExA(fullPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        const DWORD code = GetLastError();
        *error = "cannot load the add-in " + path + ": ";
        // The folder is taken from the full path, so the message names where the imported DLL was
        // looked for.
        if (code == ERROR_MOD_NOT_FOUND) {
            const std::string folder = fullPath.substr(0, fullPath.find_last_of("\\/") + 1);
            *error += "a DLL it imports was not found; QELTEXT.dll must be beside the add-in, in " + folder;
        } else if (code == ERROR_BAD_EXE_FORMAT) {
            *error += sizeof(void*) == 8 ? "it is not a 64-bit Windows DLL; this qelhost.exe is 64-bit and "
                                           "loads only a 64-bit add-in"
                                         : "it is not a 32-bit Windows DLL; this qelhost.exe is 32-bit and "
                                           "loads only a 32-bit add-in";
        } else {
            *error += SystemMessage(code);
        }
        return false;
    }
    handle_ = module;
    entry = reinterpret_cast<void*>(GetProcAddress(module, ADDIN_EXPORT_NAME));
#else
    // dlopen searches the library path for a bare name; a host names the file itself.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW resolves every symbol at load, so a missing one fails here and not in a later call;
    // RTLD_LOCAL keeps the module's symbols from other libraries.
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = dlerror();
        *error = "cannot load the add-in " + path + ": " + (why != nullptr ? why : "unknown error");
        return false;
    }
    entry = dlsym(handle_, ADDIN_EXPORT_NAME);
#endif
    if (entry == nullptr) {
        *error = path + " is not a QEL add-in: it does not export " ADDIN_EXPORT_NAME;
        return false;
    }
    const auto getInterface = reinterpret_cast<GetAddinInterfaceFunction>(entry);
    // The entry must both return table_ itself and fill all seven function pointers.
    AddinInterface* filled = getInterface(&table_);
    const bool complete = table_.CreateInstance != nullptr && table_.Recognize != nullptr &&
                          table_.OpenDocument != nullptr && table_.CloseDocument != nullptr &&
                          table_.ReadText != nullptr && table_.DestroyInstance != nullptr &&
                          table_.Noop != nullptr;
    if (filled != &table_ || !complete) {
        *error = path + " is not a working QEL add-in: " ADDIN_EXPORT_NAME
                        " did not fill and return the table of seven entries";
        return false;
    }
    return true;
}

// ---- the document file ----

#if defined(_WIN32)
InputFile::~InputFile() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

bool InputFile::Open(const std::string& path, std::string* error) {
    // Reading the attributes first tells a missing file and a directory apart from other open
    // failures.
    const DWORD attributes = GetFileAttributesA(path.c_str());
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
    // FILE_SHARE_READ lets others read the document, but not write it, while it is held.
    handle_ = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
        *error = "cannot open " + path + ": " + SystemMessage(GetLastError());
        return false;
    }
    LARGE_INTEGER size;
    // A failed size query leaves the size at 0.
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
    // O_CLOEXEC keeps the descriptor from passing to child processes.
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        *error =
            errno == ENOENT ? "no such file: " + path : "cannot open " + path + ": " + SystemMessage(errno);
        return false;
    }
    struct stat status = {};
    // On failure fd_ stays set; the destructor closes it.
    if (fstat(fd_, &status) != 0) {
        *error = "cannot open " + path + ": " + SystemMessage(errno);
        return false;
    }
    if (S_ISDIR(status.st_mode)) {
        *error = path + " is a directory; name a document file";
        return false;
    }
    size_ = static_cast<int64_t>(status.st_size);
    return true;
}

bool InputFile::Read(void* buffer, size_t capacity, size_t* count, std::string* error) {
    // Retries when a signal interrupts read; a count of 0 means end of file.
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

// ---- file identity ----

#if defined(_WIN32)
bool SameFile(const std::string& first, const std::string& second) {
    // The volume serial and the file index identify a file whatever path or link names it;
    // FILE_FLAG_BACKUP_SEMANTICS also lets a directory be opened.
    BY_HANDLE_FILE_INFORMATION info[2] = {};
    const std::string* paths[2] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        // No access asked and every sharing allowed: this opens a file whoever holds it.
        HANDLE file =
            CreateFileA(paths[i]->c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        // Any path that cannot be opened or queried gives false, not an error.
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
    // The device and inode pair identifies the file behind each path.
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
#endif

// ---- the text output ----

TextOutput::~TextOutput() {
    // Removes an uncommitted part file; after Commit toFile_ is false, so this does nothing.
    Discard();
}

void TextOutput::Discard() {
    if (!toFile_) return;
    // Standard output never reaches this line, because toFile_ is set only by OpenFile.
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    std::remove(partPath_.c_str());
    toFile_ = false;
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
    std::error_code ignored;
    if (fs::is_directory(path, ignored)) {
        *error = "cannot write to " + path + ": it is a directory; -o names the text file";
        return false;
    }
    path_ = path;
    // The text is written to a hidden file beside the output and renamed over it at the end, so
    // that the output never holds part of a text.
    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    // For "out/text.txt" in process 42, the part file is "out/.text.txt.part-42".
    partPath_ =
        (folder / ("." + target.filename().string() + ".part-" + std::to_string(ProcessId()))).string();
    stream_ = std::fopen(partPath_.c_str(), "wb");
    if (stream_ == nullptr) {
        // errno is saved before fs::absolute can change it.
        const int code = errno;
        std::error_code ignored;
        const fs::path shown = fs::absolute(folder, ignored);
        *error = "cannot write to " + path + ": cannot create its temporary file in " +
                 (shown.empty() ? folder : shown).string() + ": " + std::strerror(code);
        return false;
    }
#if defined(_WIN32)
    SetFileAttributesA(partPath_.c_str(), FILE_ATTRIBUTE_HIDDEN);
#endif
    toFile_ = true;
    return true;
}

bool TextOutput::Write(const void* bytes, size_t count, std::string* error) {
    // A short count from fwrite is a failure; errno then gives the reason.
    if (std::fwrite(bytes, 1, count, stream_) == count) return true;
    *error = std::string("cannot write the text to ") + (toFile_ ? path_ : "standard output") + ": " +
             std::strerror(errno);
    return false;
}

bool TextOutput::Commit(std::string* error) {
    const std::string target = toFile_ ? path_ : "standard output";
    if (!toFile_) {
        if (std::fflush(stream_) == 0) return true;
        *error = "cannot write the text to standard output: " + std::string(std::strerror(errno));
        return false;
    }
    // fclose flushes the buffered text, so a failure here can mean lost bytes, and the part file
    // is discarded.
    const bool closed = std::fclose(stream_) == 0;
    stream_ = nullptr;
    if (!closed) {
        *error = "cannot write the text to " + path_ + ": " + std::strerror(errno);
        Discard();
        return false;
    }
#if defined(_WIN32)
    // The hidden attribute is cleared before the rename, so the final file is not hidden.
    SetFileAttributesA(partPath_.c_str(), FILE_ATTRIBUTE_NORMAL);
#endif
    std::error_code renameError;
    // fs::rename replaces an existing target file.
    fs::rename(partPath_, path_, renameError);
    if (renameError) {
        *error = "cannot write the text to " + path_ + ": " + renameError.message();
        Discard();
        return false;
    }
    // Cleared so the destructor's Discard does not remove the committed file.
    toFile_ = false;
    return true;
}

// ---- the private temporary folder ----

PrivateTempFolder::~PrivateTempFolder() {
    // An empty path_ means Create never succeeded, so there is nothing to restore.
    if (path_.empty()) return;
    // Puts back the earlier value, or unsets the variable if it had none.
    SetTempVariable(previous_, !hadPrevious_);
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

bool PrivateTempFolder::Create(std::string* error) {
    std::error_code failure;
    const fs::path root = fs::temp_directory_path(failure);
    if (failure) {
        *error = "no temporary directory to make a private folder in: " + failure.message();
        return false;
    }
    // Tries suffixes 1 through 999. create_directory returns false with no error when the name
    // exists, which moves on to the next number; any real error ends the loop.
    for (int attempt = 1; attempt < 1000; ++attempt) {
        fs::path candidate =
            root / ("qelhost-check-" + std::to_string(ProcessId()) + "-" + std::to_string(attempt));
        if (fs::create_directory(candidate, failure)) {
            path_ = candidate.string();
            // The old value is read before SetTempVariable overwrites it.
            hadPrevious_ = GetTempVariable(&previous_);
            SetTempVariable(path_, false);
            return true;
        }
        if (failure) break;
    }
    *error = "cannot make a private temporary folder in " + root.string() +
             (failure ? ": " + failure.message() : std::string());
    return false;
}

// File names only, in the order the directory gives them; a folder that cannot be listed gives an
// empty list.
std::vector<std::string> PrivateTempFolder::Files() const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(path_, ignored)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// ---- the ANSI code page ----

#if defined(_WIN32)
CodePage AnsiCodePage() {
    CodePage page;
    page.known = true;
    page.number = GetACP();
    CPINFO info = {};
    // A code page counts as double-byte when its characters take at most two bytes.
    page.doubleByte = GetCPInfo(CP_ACP, &info) && info.MaxCharSize == 2;
    return page;
}

bool IsLeadByte(unsigned char byte) {
    return IsDBCSLeadByte(byte) != 0;
}
#else
CodePage AnsiCodePage() {
    return CodePage{};
}

// No byte is a lead byte on this platform.
bool IsLeadByte(unsigned char /*byte*/) {
    return false;
}
#endif

double NowMilliseconds() {
    using namespace std::chrono;
    // steady_clock never goes back, but its epoch is arbitrary: only differences between two
    // readings mean anything.
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace qelhost
