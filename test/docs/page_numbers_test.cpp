// The numbers the pages state of the code, held to the code: each row is a phrase of a page with the
// number in it, and the constant it states. A constant changed in the code alone, or a page that
// states another number, fails here. The pages are read with their line ends and the header's
// comment marks taken as spaces, so that a phrase may run over a line. Two constants live in
// isolation.cpp alone (the pool's own); they are read from its definitions. The version and the
// oldest Windows of each width are the build's (CMakeLists.txt), given to this test as it is built.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include "extract/contract.h"
#include "isolation/wire.h"

namespace {

std::string Read(const std::string& path) {
    std::ifstream in(QEL_SOURCE_DIR "/" + path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A page as one line: runs of spaces, line ends and the header's " * " made one space.
std::string Flat(const std::string& text) {
    return std::regex_replace(text, std::regex("[ \\t\\r\\n*/]+"), " ");
}

// A constant of isolation.cpp: "constexpr TYPE NAME = DIGITS;".
unsigned long PoolConstant(const char* name) {
    std::smatch match;
    const std::string source = Read("src/isolation/isolation.cpp");
    if (!std::regex_search(source, match,
                           std::regex(std::string("constexpr \\w+ ") + name + " = ([0-9]+);"))) {
        ADD_FAILURE() << "isolation.cpp has no constexpr " << name
                      << " of digits: this test no longer reads it";
        return 0;
    }
    return std::stoul(match[1]);
}

// The name of the Windows that a PE header's subsystem version MAJOR.MINOR asks for at least.
std::string OldestWindows(const std::string& version) {
    static const std::map<std::string, std::string> names = {
        {"5.0", "Windows 2000"},    {"5.1", "Windows XP"}, {"5.2", "Windows XP x64 / Server 2003"},
        {"6.0", "Windows Vista"},   {"6.1", "Windows 7"},  {"6.2", "Windows 8"},
        {"6.3", "Windows 8.1"},     {"10.0", "Windows 10"}};
    const auto name = names.find(version);
    if (name == names.end()) {
        ADD_FAILURE() << "no name for the subsystem version " << version << ": add it to OldestWindows";
        return version;
    }
    return name->second;
}

struct Row {
    const char* page;
    const char* phrase;  // {} stands for the number
    std::string number;
    const char* what;
};

TEST(PageNumbers, EachNumberAPageStatesOfTheCodeIsTheCodes) {
    using std::to_string;
    const std::string idleHelpers = to_string(PoolConstant("kIdleHelpers"));
    const std::string idleMinutes = to_string(PoolConstant("kIdleSeconds") / 60);
    const Row rows[] = {
        {"docs/performance.md", "the {}-byte request", to_string(sizeof(wire::Request)), "sizeof(wire::Request)"},
        {"README.md", "in chunks of at most {} bytes", to_string(contract::kChunkBytes), "contract::kChunkBytes"},
        {"release/README.txt.in", "in pieces of at most {} bytes", to_string(contract::kChunkBytes),
         "contract::kChunkBytes"},
        {"release/README.txt.in", "(at most {} characters)", to_string(contract::kLongestTempFolder),
         "contract::kLongestTempFolder"},
        {"release/README.txt.in", "keeps up to {} idle ones", idleHelpers, "kIdleHelpers (isolation.cpp)"},
        {"release/README.txt.in", "after {} minutes idle", idleMinutes, "kIdleSeconds / 60 (isolation.cpp)"},
        {"include/addin_interface.h", "keeps up to {} idle helpers", idleHelpers,
         "kIdleHelpers (isolation.cpp)"},
        {"include/addin_interface.h", "idle for {} minutes ends itself", idleMinutes,
         "kIdleSeconds / 60 (isolation.cpp)"},
        // The build's version and oldest Windows.
        {"README.md", "Version {}.", QEL_PROJECT_VERSION, "project(VERSION) of CMakeLists.txt"},
        {"README.md", "runs on {} and later (32-bit)", OldestWindows(QEL_OLDEST_WINDOWS_32),
         "QEL_OLDEST_WINDOWS_32 of CMakeLists.txt"},
        {"README.md", "and {} SP1 and later (64-bit)", OldestWindows(QEL_OLDEST_WINDOWS_64),
         "QEL_OLDEST_WINDOWS_64 of CMakeLists.txt"},
        {"release/README.txt.in", "subsystem version {} in win32", QEL_OLDEST_WINDOWS_32,
         "QEL_OLDEST_WINDOWS_32 of CMakeLists.txt"},
        {"release/README.txt.in", "{} in win64", QEL_OLDEST_WINDOWS_64, "QEL_OLDEST_WINDOWS_64 of CMakeLists.txt"},
        {"docs/hosts.md", "subsystem version is no newer ({} /", QEL_OLDEST_WINDOWS_32,
         "QEL_OLDEST_WINDOWS_32 of CMakeLists.txt"},
        {"docs/hosts.md", "/ {}), and every function", QEL_OLDEST_WINDOWS_64, "QEL_OLDEST_WINDOWS_64 of CMakeLists.txt"},
    };
    for (const Row& row : rows) {
        const std::string phrase = row.phrase;
        const std::string stated = phrase.substr(0, phrase.find("{}")) + row.number +
                                   phrase.substr(phrase.find("{}") + 2);
        const std::string page = Flat(Read(row.page));
        if (page.find(Flat(stated)) != std::string::npos) continue;
        // What the page says there instead, to show.
        std::smatch match;
        const std::string pattern = std::regex_replace(Flat(phrase), std::regex("[()]"), "\\$&");
        const std::string found =
            std::regex_search(page, match,
                              std::regex(pattern.substr(0, pattern.find("{}")) + "([0-9][0-9.]*|[A-Z][A-Za-z0-9 ./]*?)" +
                                         pattern.substr(pattern.find("{}") + 2)))
                ? "\"" + match[0].str() + "\""
                : "no such phrase";
        ADD_FAILURE() << row.page << " should say \"" << stated << "\" (" << row.what << "), and has "
                      << found;
    }
}

}  // namespace
