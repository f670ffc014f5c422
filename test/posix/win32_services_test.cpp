// The POSIX layer of the Win32 services, held to what the add-in relies on of each, as Windows
// behaves: return conventions, the shape and uniqueness of temporary names, the subset of
// CreateFileA, no sharing, and the code page taken from the locale.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "platform/posix/code_page.h"
#include "platform/posix/last_error.h"
#include "platform/posix/win32_services.h"
#include "text.h"

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

namespace {

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, because
// the stream fails and the two iterators compare equal at once.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the file or truncates it, then writes exactly these bytes. An empty string leaves an
// empty regular file, which the tests use to make a plain file that is not a folder.
void WriteAll(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

}  // namespace

// Each test gets a fresh private folder. The TMPDIR it finds is put back afterwards, since the
// temp-path tests change it for the whole process.
class Win32Services : public ::testing::Test {
protected:
    void SetUp() override {
        // In memory where there is a tmpfs: filling all 65535 names costs seconds on a disk.
        std::string pattern =
            (fs::is_directory("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/qelaltf-posix-XXXXXX");
        // mkdtemp replaces the six X's in place and creates the folder with mode 0700. The
        // assertion stops the test before dir_ is ever used if that fails.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // getenv's pointer may be invalidated by a later setenv, so the value is copied into a
        // string now, before any test changes the variable.
        const char* previous = std::getenv("TMPDIR");
        hadTmpdir_ = previous != nullptr;
        if (hadTmpdir_) previousTmpdir_ = previous;
    }
    void TearDown() override {
        // Restoring unset versus set, not merely the value, keeps one test's TMPDIR from reaching
        // the next test in the same process.
        if (hadTmpdir_) {
            setenv("TMPDIR", previousTmpdir_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
        // Puts write permission back on the folder itself so remove_all can delete its entries. An
        // empty 0500 subfolder can still be removed, since removal needs write permission only on
        // its parent.
        chmod(dir_.c_str(), 0700);
        fs::remove_all(dir_);
    }

    std::string dir_;
    // Tells "unset" apart from "set to empty". GetTempPathW treats the two alike, but TearDown
    // must restore the exact state.
    bool hadTmpdir_ = false;
    std::string previousTmpdir_;
};

// For each TMPDIR the call is made with room to spare, with exactly enough room, and one short.
// For "/var/some/where" the answer is 16 characters, so sizes MAX_PATH and 17 return 16, and size
// 16 returns 17 and leaves the buffer untouched.
TEST_F(Win32Services, GetTempPathWEndsInASeparatorAndAnswersLikeWindows) {
    struct Case {
        const char* tmpdir;  // null: unset
        const char* expected;
    };
    const Case cases[] = {
        {"/var/some/where", "/var/some/where/"},
        {"/var/some/where/", "/var/some/where/"},
        {"/", "/"},
        {nullptr, "/tmp/"},
        {"", "/tmp/"},
        {"/var/\xc5\x81ukasz", "/var/\xc5\x81ukasz/"},  // bytes, whatever they encode
    };
    // Keeps the low byte of each WCHAR. It gets the original bytes back only because the layer
    // widens each byte of TMPDIR to one WCHAR, as the two-byte case checks.
    const auto narrow = [](const WCHAR* wide) {
        std::string bytes;
        for (; *wide != 0; ++wide) bytes += static_cast<char>(*wide);
        return bytes;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpdir == nullptr ? "TMPDIR unset" : std::string("TMPDIR=") + c.tmpdir);
        if (c.tmpdir == nullptr) {
            unsetenv("TMPDIR");
        } else {
            setenv("TMPDIR", c.tmpdir, 1);
        }
        const DWORD length = static_cast<DWORD>(std::strlen(c.expected));
        WCHAR buffer[MAX_PATH];
        // Filling with '#' shows whether a call wrote: a call that is refused must leave '#' at
        // index 0.
        std::fill(std::begin(buffer), std::end(buffer), WCHAR{'#'});
        EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), length) << "fits: the length without the zero";
        EXPECT_EQ(narrow(buffer), c.expected);

        std::fill(std::begin(buffer), std::end(buffer), WCHAR{'#'});
        EXPECT_EQ(GetTempPathW(length + 1, buffer), length) << "fits exactly with its zero";
        EXPECT_EQ(narrow(buffer), c.expected);

        std::fill(std::begin(buffer), std::end(buffer), WCHAR{'#'});
        EXPECT_EQ(GetTempPathW(length, buffer), length + 1) << "one short: the size needed";
        EXPECT_EQ(buffer[0], WCHAR{'#'}) << "a buffer too small was written";
        EXPECT_EQ(GetTempPathW(0, nullptr), length + 1) << "no buffer: the size needed";

        // A folder that exists is its own short form, and its bytes come back exactly.
        EXPECT_EQ(GetTempPathW(MAX_PATH, buffer), length);
        // GetShortPathNameW fails for a missing path (the failure table below expects
        // ERROR_FILE_NOT_FOUND), so it is asked only where the folder really exists.
        if (fs::is_directory(c.expected)) {
            // The same buffer is passed as source and destination, so the call must work when the
            // two overlap completely.
            EXPECT_EQ(GetShortPathNameW(buffer, buffer, MAX_PATH), length) << "in place";
            EXPECT_EQ(narrow(buffer), c.expected);
            EXPECT_EQ(GetShortPathNameW(buffer, nullptr, 0), length + 1) << "no buffer: the size needed";
        }
        // Converting the wide path back with CP_ACP must give the original bytes, the non-ASCII
        // case included. With length -1 the count includes the terminating zero.
        char ansi[MAX_PATH];
        // Preset to TRUE, so a call that never writes the flag fails the check.
        BOOL usedDefault = TRUE;
        EXPECT_EQ(WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, buffer, -1, ansi, MAX_PATH, nullptr,
                                      &usedDefault),
                  static_cast<int>(length + 1))
            << "the bytes with their zero";
        EXPECT_STREQ(ansi, c.expected);
        EXPECT_FALSE(usedDefault);
        // Length bytes hold the text but not its zero. The call then answers 0 instead of handing
        // back an unterminated string.
        EXPECT_EQ(
            WideCharToMultiByte(CP_ACP, 0, buffer, -1, ansi, static_cast<int>(length), nullptr, nullptr), 0)
            << "no room for the zero";
    }
}

TEST_F(Win32Services, WideCharToMultiByteSaysWhenItUsedTheDefaultCharacter) {
    // The middle WCHAR is above 0xFF. The expected output shows it replaced by '?', and the return
    // value 4 counts 'a', '?', 'b' and the zero.
    const WCHAR wide[] = {'a', 0x141, 'b', 0};
    char ansi[8];
    BOOL usedDefault = FALSE;
    EXPECT_EQ(
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, ansi, sizeof ansi, nullptr, &usedDefault),
        4);
    EXPECT_STREQ(ansi, "a?b");
    EXPECT_TRUE(usedDefault);
    // Any code page but CP_ACP is refused with 0, even though the output buffer is large enough.
    EXPECT_EQ(WideCharToMultiByte(65001, 0, wide, -1, ansi, sizeof ansi, nullptr, nullptr), 0)
        << "CP_ACP only";
}

TEST_F(Win32Services, GetTempFileNameAMakesAnEmptyPrivateFileOfThreeLettersFourDigits) {
    struct Case {
        std::string directory;
        const char* prefix;
        const char* shape;
    };
    // The prefix is cut to its first three characters ("longer" becomes "lon") and a shorter one
    // is kept whole ("q"). A trailing slash on the folder must not produce "//" in the name.
    const Case cases[] = {
        {dir_, "qel", "/qel[0-9A-F]{4}\\.tmp$"},
        {dir_ + "/", "txt", "/txt[0-9A-F]{4}\\.tmp$"},
        {dir_, "longer", "/lon[0-9A-F]{4}\\.tmp$"},
        {dir_, "q", "/q[0-9A-F]{4}\\.tmp$"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory + " with prefix " + c.prefix);
        char path[MAX_PATH];
        // A uUnique of 0 asks the call to choose the number and create the file. The nonzero
        // return is the number it chose, at most 0xFFFF.
        const UINT number = GetTempFileNameA(c.directory.c_str(), c.prefix, 0, path);
        ASSERT_NE(number, 0u);
        EXPECT_LE(number, 0xFFFFu);
        EXPECT_EQ(std::string(path).rfind(dir_ + "/", 0), 0u) << path << " is not in " << dir_;
        EXPECT_EQ(std::string(path).find("//"), std::string::npos) << path;
        EXPECT_THAT(path, MatchesRegex(".*" + std::string(c.shape)));
        char digits[5];
        // The number appears in the name as four uppercase hex digits; for example 0x1A3 becomes
        // "01A3".
        std::snprintf(digits, sizeof digits, "%04X", number);
        EXPECT_NE(std::string(path).find(digits), std::string::npos)
            << "the number " << digits << " is not in " << path;

        struct stat status = {};
        ASSERT_EQ(stat(path, &status), 0) << "the file was not created";
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(status.st_size, 0);
        // Only the permission bits are compared: 0600 is read and write for the owner and nothing
        // for anyone else.
        EXPECT_EQ(status.st_mode & 0777, 0600u) << "the file is not private to its owner";
    }
}

TEST_F(Win32Services, GetTempFileNameANeverReusesANameAndNeverMakesNumberZero) {
    // Every one of the 65535 names taken: it fails rather than use 0000 or an existing file.
    for (unsigned n = 1; n <= 0xFFFF; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "/qel%04X.tmp", n);
        const int fd = open((dir_ + name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0) << name;
        close(fd);
    }
    // Giving one taken name some content lets the test catch a call that reopens and truncates an
    // existing file.
    WriteAll(dir_ + "/qel8000.tmp", "kept");
    char path[MAX_PATH];
    EXPECT_EQ(GetTempFileNameA(dir_.c_str(), "qel", 0, path), 0u)
        << "all names taken, yet it answered " << path;
    // Running out of names is reported as ERROR_FILE_EXISTS, not as some other cause.
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_FALSE(fs::exists(dir_ + "/qel0000.tmp")) << "number 0 was used";
    EXPECT_EQ(ReadAll(dir_ + "/qel8000.tmp"), "kept") << "an existing file was truncated";

    // One name free: it is found, wherever the search starts.
    fs::remove(dir_ + "/qel1234.tmp");
    EXPECT_EQ(GetTempFileNameA(dir_.c_str(), "qel", 0, path), 0x1234u);
    EXPECT_EQ(std::string(path), dir_ + "/qel1234.tmp");
}

TEST_F(Win32Services, GetTempFileNameAFailsForADirectoryItCannotUse) {
    // MAX_PATH-14 characters leave room for the name; one more does not.
    std::string fits = dir_ + "/";
    fits += std::string(MAX_PATH - 14 - fits.size(), 'f');
    std::string tooLong = dir_ + "/";
    tooLong += std::string(MAX_PATH - 13 - tooLong.size(), 'l');
    // Both folders are really created, so the second failure can only come from the length, not
    // from a missing folder.
    ASSERT_TRUE(fs::create_directory(fits));
    ASSERT_TRUE(fs::create_directory(tooLong));

    char path[MAX_PATH];
    EXPECT_NE(GetTempFileNameA(fits.c_str(), "qel", 0, path), 0u) << "a directory of MAX_PATH-14 characters";
    EXPECT_LT(std::strlen(path), static_cast<size_t>(MAX_PATH));
    EXPECT_EQ(GetTempFileNameA(tooLong.c_str(), "qel", 0, path), 0u)
        << "a directory of MAX_PATH-13 characters";
    // The refused call must leave nothing behind in the folder.
    EXPECT_TRUE(fs::is_empty(tooLong));

    WriteAll(dir_ + "/a-file", "");
    // A missing folder, a regular file, and /proc, where file creation fails; each must give 0.
    const std::string unusable[] = {dir_ + "/missing", dir_ + "/a-file", "/proc"};
    for (const std::string& directory : unusable) {
        SCOPED_TRACE(directory);
        EXPECT_EQ(GetTempFileNameA(directory.c_str(), "qel", 0, path), 0u);
    }
    // Root bypasses folder permissions, so the unwritable-folder check would not fail there and is
    // skipped.
    if (geteuid() != 0) {  // root writes anywhere
        const std::string locked = dir_ + "/locked";
        ASSERT_TRUE(fs::create_directory(locked));
        // Mode 0500 lets the owner list and enter the folder but not create files in it.
        chmod(locked.c_str(), 0500);
        EXPECT_EQ(GetTempFileNameA(locked.c_str(), "qel", 0, path), 0u) << "an unwritable directory";
    }
}

TEST_F(Win32Services, CreateFileAOpensAnExistingFileForReadingOrWritingAlone) {
    const std::string file = dir_ + "/file";
    WriteAll(file, "0123456789");
    // Read access, share mode 0 and OPEN_EXISTING make up the subset the layer accepts; the next
    // test refuses everything outside it.
    const HANDLE reader =
        CreateFileA(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_NE(reader, nullptr);
    char buffer[64];
    // Preset to 99, so each check proves that the call really set the count.
    DWORD count = 99;
    ASSERT_TRUE(ReadFile(reader, buffer, 4, &count, nullptr));
    EXPECT_EQ(count, 4u);
    // Reads continue from where the last one stopped: asking for 64 bytes at offset 4 returns the
    // remaining 6.
    ASSERT_TRUE(ReadFile(reader, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 6u) << "the rest of the file";
    EXPECT_EQ(std::string(buffer, 6), "456789");
    // At end of file the call succeeds with a count of 0, not a failure.
    ASSERT_TRUE(ReadFile(reader, buffer, sizeof buffer, &count, nullptr));
    EXPECT_EQ(count, 0u) << "at the end of the file";
    // A write through a read-only handle fails, and it still sets the count to 0.
    EXPECT_FALSE(WriteFile(reader, "x", 1, &count, nullptr)) << "a reader wrote";
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(CloseHandle(reader));

    const HANDLE writer =
        CreateFileA(file.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(WriteFile(writer, "abc", 3, &count, nullptr));
    EXPECT_EQ(count, 3u);
    // A zero-length write is a success with a count of 0.
    ASSERT_TRUE(WriteFile(writer, "", 0, &count, nullptr));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(ReadFile(writer, buffer, 1, &count, nullptr)) << "a writer read";
    EXPECT_TRUE(CloseHandle(writer));
    // The writer starts at offset 0 without truncating. So "abc" replaces "012" and the remaining
    // seven bytes stay.
    EXPECT_EQ(ReadAll(file), "abc3456789") << "writing starts at the beginning and truncates nothing";
}

TEST_F(Win32Services, CreateFileARefusesAllElseAndCreatesNothing) {
    const std::string file = dir_ + "/file";
    const std::string missing = dir_ + "/missing";
    WriteAll(file, "x");
    struct Case {
        const char* name;
        std::string path;
        DWORD access, share;
        DWORD disposition, flags;
    };
    // Each case differs from the accepted subset in a single parameter, so each refusal is tied to
    // that parameter alone.
    const Case cases[] = {
        {"missing file", missing, GENERIC_READ, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL},
        {"a directory", dir_, GENERIC_READ, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL},
        {"read and write", file, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL},
        {"no access", file, 0, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL},
        {"shared for reading", file, GENERIC_READ, 1, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL},
        {"CREATE_NEW", missing, GENERIC_WRITE, 0, CREATE_NEW, FILE_ATTRIBUTE_NORMAL},
        {"CREATE_ALWAYS", missing, GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL},
        {"OPEN_ALWAYS", missing, GENERIC_WRITE, 0, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL},
        {"TRUNCATE_EXISTING", file, GENERIC_WRITE, 0, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL},
        {"other flags", file, GENERIC_READ, 0, OPEN_EXISTING, FILE_ATTRIBUTE_READONLY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HANDLE h =
            CreateFileA(c.path.c_str(), c.access, c.share, nullptr, c.disposition, c.flags, nullptr);
        EXPECT_EQ(h, INVALID_HANDLE_VALUE);
        // A handle returned by mistake is closed, so the file is not left locked for the cases
        // that follow.
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        // Checked after every case: no disposition may create the missing file, and
        // TRUNCATE_EXISTING must not empty the existing one.
        EXPECT_FALSE(fs::exists(missing)) << "a file was created";
        EXPECT_EQ(ReadAll(file), "x") << "the file was changed";
    }
    // A null path is refused with INVALID_HANDLE_VALUE.
    EXPECT_EQ(CreateFileA(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
}

TEST_F(Win32Services, AnOpenFileIsSharedWithNoOne) {
    const std::string file = dir_ + "/file";
    WriteAll(file, "x");
    const DWORD accesses[] = {GENERIC_READ, GENERIC_WRITE};
    // All four orders are tried, reader-then-reader included. With no sharing, even two readers
    // exclude each other.
    for (DWORD first : accesses) {
        for (DWORD second : accesses) {
            SCOPED_TRACE(std::string(first == GENERIC_READ ? "reader" : "writer") + " then " +
                         (second == GENERIC_READ ? "reader" : "writer"));
            const HANDLE held = CreateFileA(file.c_str(), first, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
            EXPECT_EQ(CreateFileA(file.c_str(), second, 0, nullptr, OPEN_EXISTING, 0, nullptr),
                      INVALID_HANDLE_VALUE);
            EXPECT_TRUE(CloseHandle(held));
            // Closing the first handle must release the lock at once, for either kind of second
            // opener.
            const HANDLE again = CreateFileA(file.c_str(), second, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            EXPECT_NE(again, INVALID_HANDLE_VALUE) << "the file stays locked after its handle is closed";
            CloseHandle(again);
        }
    }
}

TEST_F(Win32Services, HandlesAreNeverZeroAndBadOnesFailCleanly) {
    const std::string file = dir_ + "/file";
    WriteAll(file, "x");
    // With descriptor 0 free the layer gets descriptor 0, and still no handle 0.
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    close(0);
    const HANDLE h = CreateFileA(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(CloseHandle(h));
    // Puts the saved stdin back on descriptor 0 and drops the extra copy before the rest of the
    // test.
    dup2(savedStdin, 0);
    close(savedStdin);

    char buffer[4];
    DWORD count = 99;
    // A read through a bad handle fails and also resets the count from 99 to 0; the write below
    // must do the same.
    EXPECT_FALSE(ReadFile(INVALID_HANDLE_VALUE, buffer, 4, &count, nullptr));
    EXPECT_EQ(count, 0u);
    count = 99;
    EXPECT_FALSE(WriteFile(INVALID_HANDLE_VALUE, buffer, 4, &count, nullptr));
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(ReadFile(nullptr, buffer, 4, &count, nullptr));
    EXPECT_FALSE(CloseHandle(INVALID_HANDLE_VALUE));
    EXPECT_FALSE(CloseHandle(nullptr));
}

TEST_F(Win32Services, DeleteFileAAndGetFileAttributesA) {
    const std::string file = dir_ + "/file";
    WriteAll(file, "x");
    // The directory bit tells a file from a folder. A missing path gives INVALID_FILE_ATTRIBUTES
    // rather than some set of bits.
    EXPECT_NE(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetFileAttributesA(file.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_NE(GetFileAttributesA(dir_.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_TRUE(DeleteFileA(file.c_str()));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_FALSE(DeleteFileA(file.c_str())) << "a missing file";
    EXPECT_FALSE(DeleteFileA(nullptr));
    EXPECT_EQ(GetFileAttributesA(nullptr), INVALID_FILE_ATTRIBUTES);
    // Checked before the folder deletion below, so a call that removed dir_ earlier would already
    // show here. DeleteFileA must then refuse the folder itself.
    EXPECT_TRUE(fs::exists(dir_)) << "DeleteFileA removed a directory";
    EXPECT_FALSE(DeleteFileA(dir_.c_str()));
}

// A helper's workspace: a folder of its owner's alone, made only where nothing is, a file moved
// never over another, a search that finds every entry once, a folder removed only when empty.
TEST_F(Win32Services, AWorkspaceIsMadeSearchedAndRemovedAsOnWindows) {
    const std::string folder = dir_ + "/qws1.tmp";
    // Null security attributes still give a folder whose permissions, masked to the permission
    // bits, are owner read, write and search only.
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    // The code is cleared first, so the check below cannot pass on a code left over from an
    // earlier call.
    SetLastError(0);
    EXPECT_FALSE(CreateDirectoryA(folder.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    WriteAll(folder + "/a.txt", "a");
    WriteAll(folder + "/b.txt", "b");
    // MoveFileA never replaces an existing target: it fails with ERROR_ALREADY_EXISTS, and b.txt
    // keeps its content.
    EXPECT_FALSE(MoveFileA((folder + "/a.txt").c_str(), (folder + "/b.txt").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ReadAll(folder + "/b.txt"), "b") << "a move over another file";
    EXPECT_TRUE(MoveFileA((folder + "/a.txt").c_str(), (dir_ + "/c.txt").c_str()));
    EXPECT_EQ(ReadAll(dir_ + "/c.txt"), "a");
    // a.txt was moved away just before, so the source is now missing and the code is
    // ERROR_FILE_NOT_FOUND.
    EXPECT_FALSE(MoveFileA((folder + "/a.txt").c_str(), (dir_ + "/d.txt").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    EXPECT_FALSE(RemoveDirectoryA(folder.c_str()));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA((folder + "/*").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    std::vector<std::string> names;
    do {
        names.push_back(found.cFileName);
        // Only "." and ".." are folders here, so the directory flag must match a leading dot
        // exactly.
        EXPECT_EQ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0, names.back()[0] == '.');
    } while (FindNextFileA(search, &found));
    // The end of a search is FindNextFileA returning FALSE with ERROR_NO_MORE_FILES left behind.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(search));
    // Sorted because the order of entries is not fixed. Each name must appear exactly once.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "b.txt"}));
    EXPECT_TRUE(DeleteFileA((folder + "/b.txt").c_str()));
    EXPECT_TRUE(RemoveDirectoryA(folder.c_str()));
    EXPECT_FALSE(fs::exists(folder));
    // After removal, a search inside the folder fails with ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(FindFirstFileA((folder + "/*").c_str(), &found), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(FindFirstFileA(folder.c_str(), &found), INVALID_HANDLE_VALUE)
        << "a pattern of no folder's entries";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(CodePage, OfLocaleNames) {
    struct Case {
        const char* locale;
        unsigned codePage;
    };
    // Only the charset after the dot decides, in any letter case, and an "@modifier" is ignored.
    // Aliases map to 932, 936, 949 or 950. Everything else falls back to 1252: UTF-8, eucJP,
    // GB18030, no dot, C, POSIX, the empty name, and near misses such as "GBKX" or "GB", so a
    // charset must match as a whole.
    const Case cases[] = {
        {"ja_JP.SJIS", 932},
        {"ja_JP.sjis", 932},
        {"ja_JP.Shift_JIS", 932},
        {"ja_JP.CP932", 932},
        {"ja_JP.WINDOWS-31J", 932},
        {"zh_CN.GBK", 936},
        {"zh_CN.gbk", 936},
        {"zh_CN.GB2312", 936},
        {"zh_CN.EUC-CN", 936},
        {"ko_KR.EUC-KR", 949},
        {"ko_KR.euckr", 949},
        {"ko_KR.CP949", 949},
        {"zh_TW.Big5", 950},
        {"zh_HK.BIG5-HKSCS", 950},
        {"zh_TW.big5@modifier", 950},
        {"ja_JP.UTF-8", 1252},
        {"ja_JP.eucJP", 1252},
        {"zh_CN.GB18030", 1252},
        {"en_US.ISO-8859-1", 1252},
        {"ja_JP", 1252},
        {"SJIS", 1252},
        {"C", 1252},
        {"POSIX", 1252},
        {"", 1252},
        {"zh_CN.GBKX", 1252},
        {"zh_CN.GB", 1252},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(posix_layer::CodePageOfLocale(c.locale), c.codePage) << "locale \"" << c.locale << "\"";
    }
    EXPECT_EQ(posix_layer::CodePageOfLocale(nullptr), 1252u);
    // A charset of 100 characters is not matched and gives 1252.
    EXPECT_EQ(posix_layer::CodePageOfLocale(("ja_JP." + std::string(100, 'S')).c_str()), 1252u)
        << "a long charset";
}

TEST(CodePage, LeadBytesAtTheEdgesOfTheRanges) {
    struct Case {
        unsigned codePage;
        unsigned char byte;
        bool lead;
    };
    // The edges pin the ranges. 932 leads at 0x81–0x9F and 0xE0–0xFC, but not at 0xA0–0xDF. 936
    // and 949 lead at 0x81–0xFE. For 950, 0x80 does not lead and 0xFE does. 1252 has no lead
    // bytes.
    const Case cases[] = {
        {932, 0x7F, false},  {932, 0x80, false},  {932, 0x81, true},  {932, 0x9F, true},  {932, 0xA0, false},
        {932, 0xA1, false},  {932, 0xDF, false},  {932, 0xE0, true},  {932, 0xFC, true},  {932, 0xFD, false},
        {936, 0x80, false},  {936, 0x81, true},   {936, 0xA1, true},  {936, 0xFE, true},  {936, 0xFF, false},
        {949, 0x81, true},   {949, 0xFE, true},   {949, 0xFF, false}, {950, 0x80, false}, {950, 0xFE, true},
        {1252, 0x81, false}, {1252, 0xE0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(posix_layer::IsLeadByteOf(c.codePage, c.byte), c.lead)
            << "code page " << c.codePage << ", byte 0x" << std::hex << unsigned(c.byte);
    }
    // The host kit judges chunks by its own tables: they must be the platform's.
    for (unsigned codePage : {932u, 936u, 949u, 950u, 1252u}) {
        for (unsigned byte = 0; byte < 256; ++byte) {
            EXPECT_EQ(hostkit::LeadBytesOf(codePage)[byte],
                      posix_layer::IsLeadByteOf(codePage, static_cast<unsigned char>(byte)))
                << "code page " << codePage << ", byte 0x" << std::hex << byte;
        }
    }
}

// ctest runs this again under LC_ALL=ja_JP.SJIS, zh_CN.GBK and ko_KR.EUC-KR; LC_ALL decides.
TEST(CodePage, IsDBCSLeadByteFollowsTheLocaleTheProcessStartedIn) {
    const char* locale = std::getenv("LC_ALL");
    // Without LC_ALL there is no locale to compare against, so the test is skipped rather than
    // passed.
    if (locale == nullptr || *locale == '\0') GTEST_SKIP() << "LC_ALL is not set";
    const unsigned codePage = posix_layer::CodePageOfLocale(locale);
    // IsDBCSLeadByte takes no code page. It must answer for the code page of the locale the
    // process started in, at every one of the 256 bytes.
    for (int b = 0; b < 256; ++b) {
        EXPECT_EQ(IsDBCSLeadByte(static_cast<BYTE>(b)) != FALSE,
                  posix_layer::IsLeadByteOf(codePage, static_cast<BYTE>(b)))
            << "LC_ALL=" << locale << " (code page " << codePage << "), byte " << b;
    }
}

// A service that fails leaves the code its Win32 twin leaves for the same cause (as Windows and
// Wine answer them), so that the native suites check the same reasons as the Windows ones.
TEST_F(Win32Services, EveryFailureLeavesTheCodeWindowsLeavesForTheSameCause) {
    const std::string file = dir_ + "/file";
    WriteAll(file, "x");
    const std::string missingFile = dir_ + "/missing";
    const std::string inMissingFolder = dir_ + "/missing/file";
    // Held open for the whole table. It makes "a file held open" fail with a sharing violation,
    // and it gives a read-only handle for the WriteFile case.
    const HANDLE reader = CreateFileA(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    char path[MAX_PATH];
    char buffer[4];
    DWORD count = 0;
    // "abc" with its zero needs four bytes, so converting it into two bytes fails with
    // ERROR_INSUFFICIENT_BUFFER.
    WCHAR wide[MAX_PATH] = {'a', 'b', 'c', 0};
    WCHAR missingWide[MAX_PATH] = {};
    for (size_t i = 0; i < missingFile.size(); ++i)
        missingWide[i] = static_cast<unsigned char>(missingFile[i]);
    CPINFO info;
    const auto cannotOpen = [](const std::string& path, DWORD disposition) {
        return CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, disposition, 0, nullptr) ==
               INVALID_HANDLE_VALUE;
    };
    struct Case {
        const char* name;
        std::function<bool()> fails;
        DWORD code;
    };
    // The same missing name gives ERROR_FILE_NOT_FOUND when its folder exists and
    // ERROR_PATH_NOT_FOUND when the folder is missing. For GetTempFileNameA, the over-long folder
    // gives ERROR_BUFFER_OVERFLOW even though it does not exist either, so its length is judged
    // before its existence.
    const Case cases[] = {
        {"GetFileAttributesA of a missing file",
         [&] { return GetFileAttributesA(missingFile.c_str()) == INVALID_FILE_ATTRIBUTES; },
         ERROR_FILE_NOT_FOUND},
        {"GetFileAttributesA in a missing folder",
         [&] { return GetFileAttributesA(inMissingFolder.c_str()) == INVALID_FILE_ATTRIBUTES; },
         ERROR_PATH_NOT_FOUND},
        {"DeleteFileA of a missing file", [&] { return !DeleteFileA(missingFile.c_str()); },
         ERROR_FILE_NOT_FOUND},
        {"DeleteFileA in a missing folder", [&] { return !DeleteFileA(inMissingFolder.c_str()); },
         ERROR_PATH_NOT_FOUND},
        {"DeleteFileA of a folder", [&] { return !DeleteFileA(dir_.c_str()); }, ERROR_ACCESS_DENIED},
        {"CreateFileA of a missing file", [&] { return cannotOpen(missingFile, OPEN_EXISTING); },
         ERROR_FILE_NOT_FOUND},
        {"CreateFileA of a folder", [&] { return cannotOpen(dir_, OPEN_EXISTING); }, ERROR_ACCESS_DENIED},
        {"CreateFileA of a file held open", [&] { return cannotOpen(file, OPEN_EXISTING); },
         ERROR_SHARING_VIOLATION},
        {"CreateFileA asked to create", [&] { return cannotOpen(file, CREATE_NEW); },
         ERROR_INVALID_PARAMETER},
        {"GetTempFileNameA in a missing folder",
         [&] { return GetTempFileNameA(missingFile.c_str(), "qel", 0, path) == 0; }, ERROR_DIRECTORY},
        {"GetTempFileNameA in a file", [&] { return GetTempFileNameA(file.c_str(), "qel", 0, path) == 0; },
         ERROR_DIRECTORY},
        {"GetTempFileNameA in a folder too long for a name",
         [&] { return GetTempFileNameA((dir_ + std::string(300, 'l')).c_str(), "qel", 0, path) == 0; },
         ERROR_BUFFER_OVERFLOW},
        {"GetShortPathNameW of a missing folder",
         [&] { return GetShortPathNameW(missingWide, wide, MAX_PATH) == 0; }, ERROR_FILE_NOT_FOUND},
        {"WideCharToMultiByte without room",
         [&] { return WideCharToMultiByte(CP_ACP, 0, wide, -1, path, 2, nullptr, nullptr) == 0; },
         ERROR_INSUFFICIENT_BUFFER},
        {"WriteFile through a handle for reading",
         [&] { return !WriteFile(reader, "y", 1, &count, nullptr); }, ERROR_ACCESS_DENIED},
        {"ReadFile through no handle",
         [&] { return !ReadFile(INVALID_HANDLE_VALUE, buffer, 4, &count, nullptr); }, ERROR_INVALID_HANDLE},
        {"CloseHandle of no handle", [&] { return !CloseHandle(nullptr); }, ERROR_INVALID_HANDLE},
        {"GetCPInfo of another code page", [&] { return !GetCPInfo(65001, &info); }, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set to a code no service uses, so a service that fails without setting its own code is
        // caught.
        SetLastError(12345);
        EXPECT_TRUE(c.fails()) << "it did not fail";
        EXPECT_EQ(GetLastError(), c.code);
    }
    // After the table, two successful calls must leave 12345 exactly as it was.
    SetLastError(12345);
    EXPECT_NE(GetFileAttributesA(file.c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(CloseHandle(reader));
    EXPECT_EQ(GetLastError(), 12345u) << "a service that succeeds leaves the last error alone";
}

// What a failing call's errno means on Windows: the causes the add-in meets, and the name of the
// folder deciding between a missing file and a missing path.
TEST_F(Win32Services, AnErrnoIsTheCodeOfTheSameCause) {
    struct Case {
        int error;
        const char* path;
        DWORD code;
    };
    // inFolder lies in dir_, which exists, so ENOENT there means a missing file. The path only
    // matters for ENOENT; the other errnos map the same way whatever the path, so they pass null.
    const std::string inFolder = dir_ + "/file";
    const Case cases[] = {
        {ENOENT, inFolder.c_str(), ERROR_FILE_NOT_FOUND},
        {ENOENT, "/no/such/folder/file", ERROR_PATH_NOT_FOUND},
        {ENOTDIR, nullptr, ERROR_PATH_NOT_FOUND},
        {EACCES, nullptr, ERROR_ACCESS_DENIED},
        {EPERM, nullptr, ERROR_ACCESS_DENIED},
        {ENOSPC, nullptr, ERROR_DISK_FULL},
        {EDQUOT, nullptr, ERROR_DISK_FULL},
        {EEXIST, nullptr, ERROR_FILE_EXISTS},
        {ENAMETOOLONG, nullptr, ERROR_FILENAME_EXCED_RANGE},
        {EILSEQ, nullptr, ERROR_INVALID_NAME},
        {EMFILE, nullptr, ERROR_TOO_MANY_OPEN_FILES},
        {EIO, nullptr, ERROR_IO_DEVICE},
        {EROFS, nullptr, ERROR_WRITE_PROTECT},
        {EBADF, nullptr, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(std::strerror(c.error)) + (c.path ? std::string(" at ") + c.path : ""));
        EXPECT_EQ(posix_layer::CodeOfErrno(c.error, c.path), c.code);
    }
}

TEST_F(Win32Services, EachThreadHasALastErrorOfItsOwn) {
    SetLastError(7);
    DWORD other = 0;
    // join runs before the checks, so the thread's write to other has finished and its own
    // SetLastError(9) has already happened.
    std::thread([&other] {
        other = GetLastError();
        SetLastError(9);
    }).join();
    EXPECT_EQ(other, ERROR_SUCCESS) << "a new thread starts with none";
    EXPECT_EQ(GetLastError(), 7u) << "another thread's code reached this one";
}
