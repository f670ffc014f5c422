// The numbers the pages state of the code, held to the code: each row is a phrase of a page with the
// number in it, and the constant it states. A constant changed in the code alone, or a page that
// states another number, fails here. The pages are read with their line ends and the header's
// comment marks taken as spaces, so that a phrase may run over a line. Two constants live in
// isolation.cpp alone (the pool's own); they are read from its definitions.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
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

struct Row {
    const char* page;
    const char* phrase;  // {} stands for the number
    unsigned long number;
    const char* what;
};

TEST(PageNumbers, EachNumberAPageStatesOfTheCodeIsTheCodes) {
    const unsigned long idleHelpers = PoolConstant("kIdleHelpers");
    const unsigned long idleMinutes = PoolConstant("kIdleSeconds") / 60;
    const Row rows[] = {
        {"docs/performance.md", "the {}-byte request", sizeof(wire::Request), "sizeof(wire::Request)"},
        {"README.md", "in chunks of at most {} bytes", contract::kChunkBytes, "contract::kChunkBytes"},
        {"release/README.txt.in", "in pieces of at most {} bytes", contract::kChunkBytes,
         "contract::kChunkBytes"},
        {"release/README.txt.in", "(at most {} characters)", contract::kLongestTempFolder,
         "contract::kLongestTempFolder"},
        {"release/README.txt.in", "keeps up to {} idle ones", idleHelpers, "kIdleHelpers (isolation.cpp)"},
        {"release/README.txt.in", "after {} minutes idle", idleMinutes, "kIdleSeconds / 60 (isolation.cpp)"},
        {"include/addin_interface.h", "keeps up to {} idle helpers", idleHelpers,
         "kIdleHelpers (isolation.cpp)"},
        {"include/addin_interface.h", "idle for {} minutes ends itself", idleMinutes,
         "kIdleSeconds / 60 (isolation.cpp)"},
    };
    for (const Row& row : rows) {
        const std::string phrase = row.phrase;
        const std::string stated = phrase.substr(0, phrase.find("{}")) + std::to_string(row.number) +
                                   phrase.substr(phrase.find("{}") + 2);
        const std::string page = Flat(Read(row.page));
        if (page.find(stated) != std::string::npos) continue;
        // What the page says there instead, to show.
        std::smatch match;
        const std::string pattern = std::regex_replace(phrase, std::regex("[()]"), "\\$&");
        const std::string found =
            std::regex_search(page, match,
                              std::regex(pattern.substr(0, pattern.find("{}")) + "([0-9]+)" +
                                         pattern.substr(pattern.find("{}") + 2)))
                ? "\"" + match[0].str() + "\""
                : "no such phrase";
        ADD_FAILURE() << row.page << " should say \"" << stated << "\" (" << row.what << "), and has "
                      << found;
    }
}

}  // namespace
