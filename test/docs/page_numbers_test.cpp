// The numbers the pages state of the code, held to the code: each row is a phrase of a page with the
// number in it, and the constant it states. A constant changed in the code alone, or a page that
// states another number, fails here. The pages are read with their line ends and the header's
// comment marks taken as spaces, so that a phrase may run over a line. A constant that a header
// declares is taken from the header, compiled in; the few that live in one source file alone (the
// pool's own in isolation.cpp, qelhost's default time limit) are read from their definitions. The
// version and the oldest Windows of each width are the build's (CMakeLists.txt), given to this test
// as it is built.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>

#include "addin_interface.h"
#include "contained/process.h"
#include "extract/contract.h"
#include "isolation/settings.h"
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

// A constant that one source file defines for itself: "constexpr TYPE NAME = DIGITS;".
unsigned long SourceConstant(const char* file, const char* name) {
    std::smatch match;
    const std::string source = Read(file);
    if (!std::regex_search(source, match,
                           std::regex(std::string("constexpr \\w+ ") + name + " = ([0-9]+);"))) {
        ADD_FAILURE() << file << " has no constexpr " << name << " of digits: this test no longer reads it";
        return 0;
    }
    return std::stoul(match[1]);
}

// The name of the Windows that a PE header's subsystem version MAJOR.MINOR asks for at least.
std::string OldestWindows(const std::string& version) {
    static const std::map<std::string, std::string> names = {
        {"5.0", "Windows 2000"},  {"5.1", "Windows XP"}, {"5.2", "Windows XP x64 / Server 2003"},
        {"6.0", "Windows Vista"}, {"6.1", "Windows 7"},  {"6.2", "Windows 8"},
        {"6.3", "Windows 8.1"},   {"10.0", "Windows 10"}};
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
    const std::string idleHelpers = to_string(SourceConstant("src/isolation/isolation.cpp", "kIdleHelpers"));
    const std::string idleMinutes =
        to_string(SourceConstant("src/isolation/isolation.cpp", "kIdleSeconds") / 60);
    const std::string qelhostSeconds =
        to_string(SourceConstant("tools/qelhost/supervisor/qelhost.cpp", "kDefaultTimeout"));
    const std::string chunk = to_string(contract::kChunkBytes);
    const std::string spool = to_string(contract::kSpoolBlock);
    const std::string recognition = to_string(contract::kRecognitionBytes);
    const std::string base = to_string(isolation::kDefaultBaseSeconds);
    const std::string perMiB = to_string(isolation::kSecondsPerMiB);
    const std::string longest = to_string(isolation::kLongestBaseSeconds);
    const std::string helperDocuments = to_string(isolation::kDefaultHelperDocuments);
    static_assert(contained::kGraceMilliseconds % 1000 == 0, "the pages state the grace in whole seconds");
    const std::string grace = to_string(contained::kGraceMilliseconds / 1000);
    const Row rows[] = {
        {"docs/performance.md", "the {}-byte request", to_string(sizeof(wire::Request)),
         "sizeof(wire::Request)"},
        {"README.md", "in chunks of at most {} bytes", to_string(contract::kChunkBytes),
         "contract::kChunkBytes"},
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
        // The chunk, the spool's reads, recognition.
        {"release/README.txt.in", "a chunk over {} bytes", chunk, "contract::kChunkBytes"},
        {"docs/qelhost.md", "a chunk over {} bytes", chunk, "contract::kChunkBytes"},
        {"include/addin_interface.h", "(1 to {} for a text chunk)", chunk, "contract::kChunkBytes"},
        {"docs/design.md", "One `ReadFile` of up to {} bytes a call", chunk, "contract::kChunkBytes"},
        {"docs/hosts.md", "each chunk takes one `ReadFile` of up to {} bytes", chunk,
         "contract::kChunkBytes"},
        {"include/addin_interface.h", "(Read with a capacity of {}, until", spool, "contract::kSpoolBlock"},
        {"docs/hosts.md", "outside 0..{} in `OpenDocument`", spool, "contract::kSpoolBlock"},
        {"include/addin_interface.h", "one Read of up to {} bytes", recognition,
         "contract::kRecognitionBytes"},
        {"include/addin_interface.h", "Recognize makes one Read of at most {} bytes", recognition,
         "contract::kRecognitionBytes"},
        {"docs/hosts.md", "it reads at most {} bytes", recognition, "contract::kRecognitionBytes"},
        {"docs/hosts.md", "outside 0..{} in `Recognize`", recognition, "contract::kRecognitionBytes"},
        {"release/README.txt.in", "document's first bytes (at most {})", recognition,
         "contract::kRecognitionBytes"},
        // Isolation's time limit and its grace, and the helpers' documents.
        {"release/README.txt.in", "plus {} seconds for every MiB", perMiB, "isolation::kSecondsPerMiB"},
        {"release/README.txt.in", "document: {} when unset or 0", base, "isolation::kDefaultBaseSeconds"},
        {"release/README.txt.in", "when unset or 0, at most {}.", longest, "isolation::kLongestBaseSeconds"},
        {"release/README.txt.in", "replaces it: {} when unset or 0", helperDocuments,
         "isolation::kDefaultHelperDocuments"},
        {"release/README.txt.in", "The most memory a helper may take: {} MiB",
         to_string(isolation::kDefaultMemoryMiB), "isolation::kDefaultMemoryMiB"},
        {"release/README.txt.in", "MiB when unset or 0, at least {}.", to_string(isolation::kLeastMemoryMiB),
         "isolation::kLeastMemoryMiB"},
        {"release/README.txt.in", "the time limit and {} second more", grace,
         "contained::kGraceMilliseconds / 1000"},
        {"include/addin_interface.h", "ConversionTimeoutSeconds ({} when unset or 0", base,
         "isolation::kDefaultBaseSeconds"},
        {"include/addin_interface.h", "at most {} from any source", longest,
         "isolation::kLongestBaseSeconds"},
        {"include/addin_interface.h", "from any source) plus {} seconds for every MiB", perMiB,
         "isolation::kSecondsPerMiB"},
        {"include/addin_interface.h", "The {} seconds are a thousand times", base,
         "isolation::kDefaultBaseSeconds"},
        {"include/addin_interface.h", "Unset or 0: {}, a helper that has seen", helperDocuments,
         "isolation::kDefaultHelperDocuments"},
        {"include/addin_interface.h", "takes at most {} second more", grace,
         "contained::kGraceMilliseconds / 1000"},
        {"include/addin_interface.h", "longer than the limit and {} second", grace,
         "contained::kGraceMilliseconds / 1000"},
        {"docs/qelhost.md", "a call may take {} s plus", base, "isolation::kDefaultBaseSeconds"},
        {"docs/qelhost.md", "plus {} s per MiB", perMiB, "isolation::kSecondsPerMiB"},
        // qelhost's own time limit of a call.
        {"release/README.txt.in", "(over {} seconds; --timeout", qelhostSeconds,
         "kDefaultTimeout (qelhost.cpp)"},
        {"docs/qelhost.md", "(default {})", qelhostSeconds, "kDefaultTimeout (qelhost.cpp)"},
        // The build's version and oldest Windows.
        {"README.md", "Version {}.", QEL_PROJECT_VERSION, "project(VERSION) of CMakeLists.txt"},
        {"README.md", "runs on {} and later (32-bit)", OldestWindows(QEL_OLDEST_WINDOWS_32),
         "QEL_OLDEST_WINDOWS_32 of CMakeLists.txt"},
        {"README.md", "and {} SP1 and later (64-bit)", OldestWindows(QEL_OLDEST_WINDOWS_64),
         "QEL_OLDEST_WINDOWS_64 of CMakeLists.txt"},
        {"release/README.txt.in", "subsystem version {} in win32", QEL_OLDEST_WINDOWS_32,
         "QEL_OLDEST_WINDOWS_32 of CMakeLists.txt"},
        {"release/README.txt.in", "{} in win64", QEL_OLDEST_WINDOWS_64,
         "QEL_OLDEST_WINDOWS_64 of CMakeLists.txt"},
        {"docs/hosts.md", "subsystem version is no newer ({} /", QEL_OLDEST_WINDOWS_32,
         "QEL_OLDEST_WINDOWS_32 of CMakeLists.txt"},
        {"docs/hosts.md", "/ {}), and every function", QEL_OLDEST_WINDOWS_64,
         "QEL_OLDEST_WINDOWS_64 of CMakeLists.txt"},
    };
    for (const Row& row : rows) {
        const std::string phrase = row.phrase;
        const std::string stated =
            phrase.substr(0, phrase.find("{}")) + row.number + phrase.substr(phrase.find("{}") + 2);
        const std::string page = Flat(Read(row.page));
        if (page.find(Flat(stated)) != std::string::npos) continue;
        // What the page says there instead, to show.
        std::smatch match;
        const std::string pattern = std::regex_replace(Flat(phrase), std::regex("[()]"), "\\$&");
        const std::string found = std::regex_search(page, match,
                                                    std::regex(pattern.substr(0, pattern.find("{}")) +
                                                               "([0-9][0-9.]*|[A-Z][A-Za-z0-9 ./]*?)" +
                                                               pattern.substr(pattern.find("{}") + 2)))
                                      ? "\"" + match[0].str() + "\""
                                      : "no such phrase";
        ADD_FAILURE() << row.page << " should say \"" << stated << "\" (" << row.what << "), and has "
                      << found;
    }
}

}  // namespace
