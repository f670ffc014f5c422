// The host kit's temporary folder of one's own, which every suite, the benchmarks and the fuzz
// replay make their files in: its paths are UTF-8 going in and coming out, as every path of the
// kit, so that a file named in any script is written, listed and found again (on Windows through
// the wide calls), and the platform's temporary directory points at it while it lives.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;

std::string Contents(const std::string& utf8Path) {
    std::ifstream in(fs::u8path(utf8Path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TempFolder, AFileNamedInAnyScriptIsWrittenListedAndFoundByItsUtf8Path) {
    hostkit::TempFolder folder;
    std::string error;
    ASSERT_TRUE(folder.Create("hostkit-test", &error)) << error;
    std::vector<std::string> names = {
        "Zo\xC3\xAB.txt",                            // Zoë: in code page 1252, not in 932
        "\xE6\x96\x87\xE6\x9B\xB8.txt",              // 文書
        "\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0",  // Папка
    };
    for (const std::string& name : names) {
        const std::string path = folder.WriteFile(name, "text of " + name);
        ASSERT_FALSE(path.empty()) << "WriteFile(" << name << ") wrote nothing in " << folder.path();
        EXPECT_EQ(fs::u8path(path).filename().u8string(), name) << "the path it answered: " << path;
        EXPECT_EQ(Contents(path), "text of " + name) << "the file at " << path;
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(folder.Files(), names) << "in " << folder.path();
}

TEST(TempFolder, TheTemporaryDirectoryIsTheFolderWhileItLivesAndAfterwardsAsItWas) {
    std::string before;
    const bool hadBefore = hostkit::GetTempVariable(&before);
    std::string path;
    {
        hostkit::TempFolder folder;
        std::string error;
        ASSERT_TRUE(folder.Create("hostkit-test", &error)) << error;
        path = folder.path();
        std::string now;
        ASSERT_TRUE(hostkit::GetTempVariable(&now));
        EXPECT_EQ(now, path);
        ASSERT_FALSE(folder.WriteFile("left.txt", "a file the folder takes with it").empty());
    }
    EXPECT_FALSE(fs::exists(fs::u8path(path))) << path << " outlived its TempFolder";
    std::string after;
    EXPECT_EQ(hostkit::GetTempVariable(&after), hadBefore);
    if (hadBefore) {
        EXPECT_EQ(after, before);
    }
}

}  // namespace
