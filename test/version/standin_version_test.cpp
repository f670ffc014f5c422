// The stand-in QELTEXT.dll beside this program tells in its version resource, read with the calls
// Explorer uses, that it is a stand-in for testing and not the maker's library.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The two levels make the argument expand before # turns it into text, so
// STRINGIZE(EXPECTED_VERSION_MAJOR) yields the defined number rather than the macro's name.
#define STRINGIZE_(x) #x
#define STRINGIZE(x) STRINGIZE_(x)

// Keeps this program's path up to its last backslash or slash and appends the name; with neither,
// npos + 1 wraps to 0 and the bare name is returned.
std::string StandInBesideProgram() {
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    const std::string program(path, length);
    return program.substr(0, program.find_last_of("\\/") + 1) + "QELTEXT.dll";
}

TEST(StandInVersionResource, SaysItIsAStandInForTestingOnly) {
    const std::string path = StandInBesideProgram();
    DWORD ignored = 0;
    // A size of 0 means the file has no version resource or could not be read, which makes the
    // remaining queries pointless.
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_NE(size, 0u) << path << " has no version resource (error " << GetLastError() << ")";
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data())) << "error " << GetLastError();

    void* fixed = nullptr;
    UINT length = 0;
    // The root query "\\" yields the fixed VS_FIXEDFILEINFO block, and the length is checked
    // before the pointer is cast.
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", &fixed, &length) && length >= sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(static_cast<VS_FIXEDFILEINFO*>(fixed)->dwFileType, static_cast<DWORD>(VFT_DLL));

    // The value is a std::string, so EXPECT_EQ compares the contents instead of two pointers.
    const struct {
        const char* name;
        std::string value;
    } cases[] = {
        {"FileDescription", "Stand-in for QELTEXT.dll, for testing QELALTF only - not the maker's library"},
        {"OriginalFilename", "QELTEXT.dll"},
        {"ProductName", "QELALTF test stand-in"},
        {"CompanyName", "the QELALTF developers"},
        {"FileVersion", STRINGIZE(EXPECTED_VERSION_MAJOR) "." STRINGIZE(EXPECTED_VERSION_MINOR) "." STRINGIZE(
                            EXPECTED_VERSION_PATCH) ".0"},
        };
    for (const auto& c : cases) {
        void* text = nullptr;
        // 040904E4 names the string table for US English (0409) in code page 1252 (0x04E4); a
        // table stored under any other pair fails every case.
        const std::string query = std::string("\\StringFileInfo\\040904E4\\") + c.name;
        if (!VerQueryValueA(info.data(), query.c_str(), &text, &length) || text == nullptr) {
            ADD_FAILURE() << path << " has no " << c.name;
            continue;
        }
        EXPECT_EQ(std::string(static_cast<const char*>(text)), c.value) << c.name << " of " << path;
    }
}

}  // namespace
