// Opening and closing a document: the source spooled into a temporary file, the conversion
// library's every outcome, and the temporary directory left as it was found.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "document_test.h"
#include "extract/contract.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

// The files in the temporary folder but the workspace of a helper that an isolated instance keeps
// started ahead of need: that folder is the instance's, not a document's, and goes with the
// instance (the fixture's end finds the folder empty).
std::vector<std::string> DocumentFiles(const hostkit::TempFolder& folder) {
    std::vector<std::string> files;
    for (const std::string& name : folder.Files()) {
        if (contract::TempFileOf(name.c_str()) != contract::TempFile::kWorkspace) files.push_back(name);
    }
    return files;
}

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// The name the platform gives the temporary file `number` of `prefix` in `folder`: Windows'
// own formatting, or the POSIX layer's ("txt" and four hex digits).
std::string TempNameOf(const std::string& folder, const char* prefix, unsigned number) {
#if defined(_WIN32)
    char path[MAX_PATH];
    if (GetTempFileNameA(folder.c_str(), prefix, number, path) == 0) return "";
    const std::string name = path;
    return name.substr(name.find_last_of('\\') + 1);
#else
    (void)folder;
    char name[16];
    std::snprintf(name, sizeof name, "%s%04X.tmp", prefix, number & 0xFFFFu);
    return name;
#endif
}

uint64_t ChecksumOf(const std::string& bytes) {
    return QelChecksumUpdate(QEL_CHECKSUM_SEED, reinterpret_cast<const unsigned char*>(bytes.data()),
                             bytes.size());
}

}  // namespace

class ConversionTest : public DocumentTest {
protected:
    // A state that OpenDocument returned without a text file: nothing of it on disk, and the
    // failure shows at every read, which leaves the chunk as it was and says why.
    void ExpectEmptyState(DocumentState* state, const std::string& reason) {
        ASSERT_NE(state, nullptr);
        EXPECT_THAT(DocumentFiles(*tmp), IsEmpty()) << "files of a document that did not open";
        for (const char* which : {"first read", "second read"}) {
            TextChunk chunk = {nullptr, 77};
            ForgetReason();
            EXPECT_EQ(addin().ReadText(instance, state, &chunk), 0)
                << which << ": a document without text gave text";
            EXPECT_EQ(Reason(), reason) << which;
            EXPECT_EQ(chunk.length, 77) << which;
        }
    }

    // An open document: its reserved name and the text file beside it, and nothing else in the
    // temporary directory.
    void ExpectOpen(const DocumentState* state) {
        ASSERT_NE(state, nullptr);
        const std::vector<std::string> files = DocumentFiles(*tmp);
        ASSERT_THAT(files, SizeIs(2)) << "the reserved name and the text file";
        const std::string& reserved = files[0];
        ASSERT_EQ(contract::TempFileOf(reserved.c_str()), contract::TempFile::kReservation) << reserved;
        EXPECT_EQ(files[1], TextFileBeside(reserved)) << "the text file's name";
    }
};

// A source that notes the files in the temporary directory when the add-in first reads from it
// (the names the document has made for itself by then) and hands them to `atFirstRead`, which may
// act on them as another program could.
class WatchedSource {
public:
    using Action = std::function<void(const std::vector<std::string>& files)>;

    WatchedSource(const temp_dir::ScopedTempDir& folder, std::string bytes, Action atFirstRead = nullptr)
        : folder_(folder), inner_(std::move(bytes)), atFirstRead_(std::move(atFirstRead)) {
        record_ = *inner_.source();
        record_.hostWord0 = this;
        record_.Read = &Read;
    }
    HostSource* source() { return &record_; }
    const std::vector<std::string>& filesAtFirstRead() const { return files_; }

private:
    static int32_t ADDIN_CALL Read(HostSource* record, void* buffer, int32_t capacity) {
        auto* self = static_cast<WatchedSource*>(record->hostWord0);
        if (!self->read_) {
            self->files_ = DocumentFiles(self->folder_);
            if (self->atFirstRead_) self->atFirstRead_(self->files_);
        }
        self->read_ = true;
        HostSource* inner = self->inner_.source();
        return inner->Read(inner, buffer, capacity);
    }

    const temp_dir::ScopedTempDir& folder_;
    hostkit::ScriptedSource inner_;
    Action atFirstRead_;
    HostSource record_;
    bool read_ = false;
    std::vector<std::string> files_;
};

TEST_F(ConversionTest, SpoolsTheWholeSourceInBlocksOf1024) {
    struct Case {
        size_t size;
        int reads;
    };
    constexpr size_t kBlock = contract::kSpoolBlock;
    const Case cases[] = {{0, 1}, {kBlock - 1, 1}, {kBlock, 2}, {2 * kBlock, 3}, {5000, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE("document of " + std::to_string(c.size) + " bytes");
        addin_module::ResetJournal();
        const std::string document = documents::OfSize(c.size);
        hostkit::ScriptedSource source(document);
        DocumentState* state = Open(source);
        ASSERT_NE(state, nullptr);

        EXPECT_EQ(source.readCalls(), c.reads);
        EXPECT_THAT(source.capacities(), Each(contract::kSpoolBlock));
        EXPECT_EQ(source.delivered(), c.size);
        const QelStandInJournal journal = Journal();
        EXPECT_EQ(journal.convertCalls, 1) << "an empty spool file goes to the library too";
        EXPECT_EQ(journal.textPathExistedCalls, 0) << "a file was at the text path";
        EXPECT_EQ(journal.lastDocumentSize, static_cast<int64_t>(c.size));
        EXPECT_EQ(journal.lastDocumentChecksum, ChecksumOf(document)) << "the library saw other bytes";
        EXPECT_THAT(tmp->FilesStartingWith(contract::kSpoolPrefix), IsEmpty())
            << "the spool file outlived OpenDocument";

        if (c.size == 0) {
            ExpectEmptyState(state, "ADDIN_ERROR_DOCUMENT_REFUSED");  // no header: the library refuses it
        } else {
            ExpectOpen(state);
            EXPECT_EQ(Joined(ReadChunks(state)), document.substr(document.find('\n') + 1));
        }
        EXPECT_EQ(addin().CloseDocument(instance, state), 1);
        EXPECT_THAT(DocumentFiles(*tmp), IsEmpty()) << "after CloseDocument";
    }
}

TEST_F(ConversionTest, EveryOutcomeOfTheLibraryLeavesOnlyAnOpenDocumentsTextFile) {
    struct Case {
        const char* name;
        std::string document;
        const char* reason;  // why there is no text; null when the document opens
        int64_t textLeft;    // bytes of text the library leaves in a file; -1: no file
    };
    const char* const kRefused = "ADDIN_ERROR_DOCUMENT_REFUSED";
    const char* const kNoTextFile = "ADDIN_ERROR_NO_TEXT_FILE";
    const Case cases[] = {
        {"status 0 with text", documents::Make("the text"), nullptr, 8},
        {"status above 0 with text", documents::Make("the text", ";status=7"), nullptr, 8},
        {"status 0 with an empty text", documents::Make(""), nullptr, 0},
        {"status 0 without text", documents::Make("the text", ";text=none"), kNoTextFile, -1},
        {"status above 0 without text", documents::Make("the text", ";status=3;text=none"), kNoTextFile, -1},
        {"status -1", documents::Make("the text", ";status=-1"), kRefused, -1},
        {"status INT32_MIN", documents::Make("the text", ";status=-2147483648"), kRefused, -1},
        {"negative status without text", documents::Make("the text", ";status=-5;text=none"), kRefused, -1},
        // A library that fails midway leaves what it wrote; the add-in removes it.
        {"status -1 after part of the text", documents::Make("the text", ";status=-1;text=partial"), kRefused,
         4},
        {"status INT32_MIN after an empty text file", documents::Make("", ";status=-2147483648;text=partial"),
         kRefused, 0},
        {"not a document", "plain bytes, no header", kRefused, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        addin_module::ResetJournal();
        hostkit::ScriptedSource source(c.document);
        DocumentState* state = Open(source);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(Journal().convertCalls, 1);
        EXPECT_EQ(Journal().textPathExistedCalls, 0);
        EXPECT_EQ(Journal().lastTextSize, c.textLeft) << "the library left another text file";
        if (c.reason == nullptr) {
            ExpectOpen(state);
        } else {
            ExpectEmptyState(state, c.reason);
        }
        EXPECT_EQ(addin().CloseDocument(instance, state), 1);
        EXPECT_THAT(DocumentFiles(*tmp), IsEmpty()) << "after CloseDocument";
    }
}

TEST_F(ConversionTest, TakesOneBlockForTheStateAndGivesItBackOnClose) {
    hostkit::ScriptedSource source(documents::Make("text"));
    const int before = host.allocateCalls();
    DocumentState* state = Open(source);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(host.allocateCalls(), before + 1);
    EXPECT_TRUE(host.IsLive(state)) << "the state is not the block taken from the host";
    EXPECT_GT(host.SizeOf(state), 0u);

    EXPECT_EQ(addin().CloseDocument(instance, state), 1);
    EXPECT_EQ(host.lastReleaseServices(), instance);
    EXPECT_EQ(host.lastReleaseBlock(), state);
}

TEST_F(ConversionTest, NullArgumentsAndARefusingAllocatorOpenNothing) {
    hostkit::ScriptedSource source(documents::Make("text"));
    EXPECT_EQ(addin().OpenDocument(nullptr, source.source(), nullptr, nullptr), nullptr) << "null services";
    EXPECT_EQ(Reason(), "ERROR_INVALID_PARAMETER");
    EXPECT_EQ(addin().OpenDocument(instance, nullptr, nullptr, nullptr), nullptr) << "null source";
    EXPECT_EQ(Reason(), "ERROR_INVALID_PARAMETER");
    EXPECT_EQ(source.readCalls(), 0);
    EXPECT_EQ(host.allocateCalls(), 1) << "only the fixture's instance";

    host.FailAllocationAt(1);
    EXPECT_EQ(Open(source), nullptr) << "Allocate answered null";
    EXPECT_EQ(Reason(), "ERROR_NOT_ENOUGH_MEMORY");
    EXPECT_EQ(host.failedAllocations(), 1);
    EXPECT_EQ(source.readCalls(), 0) << "the source is not read for a document that has no state";
    EXPECT_EQ(Journal().convertCalls, 0);

    EXPECT_EQ(addin().CloseDocument(instance, nullptr), 0) << "null state";
    EXPECT_EQ(Reason(), "ERROR_INVALID_PARAMETER");
    EXPECT_EQ(addin().CloseDocument(nullptr, nullptr), 0) << "both null";
    EXPECT_EQ(Reason(), "ERROR_INVALID_PARAMETER");
}

// Another program makes a file at the text path while the source is read, after the name was
// reserved: the library is promised no file there, so the document fails with its own reason,
// and that file is no file of the document's to delete.
TEST_F(ConversionTest, AFileThatAppearsAtTheTextPathIsLeftAloneAndFailsTheDocument) {
    const std::string kTheirs = "another program's text";
    std::string theirs;
    WatchedSource source(*tmp, documents::Make("text"), [&](const std::vector<std::string>& files) {
        for (const std::string& name : files) {
            if (contract::TempFileOf(name.c_str()) != contract::TempFile::kReservation) continue;
            theirs = TextFileBeside(name);
            EXPECT_FALSE(tmp->WriteFile(theirs, kTheirs).empty()) << "cannot write " << theirs;
        }
    });
    addin_module::ResetJournal();
    DocumentState* state = addin().OpenDocument(instance, source.source(), nullptr, nullptr);
    ASSERT_NE(state, nullptr);
    ASSERT_FALSE(theirs.empty()) << "no text name was reserved before the source was read";
    EXPECT_EQ(Journal().convertCalls, 0) << "the library was called with a file at the text path";
    TextChunk chunk = {nullptr, 77};
    EXPECT_EQ(addin().ReadText(instance, state, &chunk), 0)
        << "text from a document whose text path was taken";
    EXPECT_EQ(Reason(), "ADDIN_ERROR_TEXT_NAMES_TAKEN");
    EXPECT_EQ(addin().CloseDocument(instance, state), 1);
    EXPECT_THAT(DocumentFiles(*tmp), ElementsAre(theirs))
        << "the other program's file, and nothing else, is left";
    std::ifstream file(tmp->path() + kSeparator + theirs, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, kTheirs) << "the other program's file was changed";
    file.close();
    std::filesystem::remove(tmp->path() + kSeparator + theirs);
}

TEST_F(ConversionTest, ClosingAnEmptyStateReleasesItWithoutTouchingFiles) {
    WatchedSource source(*tmp, documents::Make("text", ";status=-1"));
    DocumentState* state = addin().OpenDocument(instance, source.source(), nullptr, nullptr);
    ExpectEmptyState(state, "ADDIN_ERROR_DOCUMENT_REFUSED");
    // A file of the name it had reserved, made since, must survive: an empty state owns no file.
    std::vector<std::string> reserved;
    for (const std::string& name : source.filesAtFirstRead()) {
        if (contract::TempFileOf(name.c_str()) == contract::TempFile::kReservation) reserved.push_back(name);
    }
    ASSERT_THAT(reserved, SizeIs(1)) << "the text file's name is reserved before the source is read";
    const std::string stranger = tmp->WriteFile(reserved[0], "someone else's");
    ASSERT_FALSE(stranger.empty()) << "cannot write " << reserved[0];

    const int releases = host.releaseCalls();
    EXPECT_EQ(addin().CloseDocument(instance, state), 1);
    EXPECT_EQ(host.releaseCalls(), releases + 1);
    EXPECT_THAT(DocumentFiles(*tmp), SizeIs(1)) << "CloseDocument deleted a file its state did not own";
    std::filesystem::remove(stranger);
}

TEST_F(ConversionTest, ClosingWithNullServicesRemovesTheTextFileButKeepsTheState) {
    hostkit::ScriptedSource source(documents::Make("text"));
    DocumentState* state = Open(source);
    ExpectOpen(state);

    const std::vector<std::string> names = DocumentFiles(*tmp);
    const int releases = host.releaseCalls();
    EXPECT_EQ(addin().CloseDocument(nullptr, state), 0);
    EXPECT_EQ(Reason(), "ERROR_INVALID_PARAMETER") << "no services to release the state with";
    EXPECT_THAT(DocumentFiles(*tmp), IsEmpty()) << "the text file outlived the close";
    EXPECT_EQ(host.releaseCalls(), releases) << "the state was released without services";
    EXPECT_EQ(host.liveBlocks(), 2u) << "the instance and the state";

    // What is left is an empty state: no text, no file and no handle of its own. Files made
    // since under its old names survive the second close, which releases it, and so does a file
    // opened since, which may have been given the handle the first close gave up.
    TextChunk chunk = {nullptr, 77};
    EXPECT_EQ(addin().ReadText(instance, state, &chunk), 0) << "text from a closed document";
    EXPECT_EQ(Reason(), "ERROR_INVALID_HANDLE") << "the document is closed";
    std::vector<std::string> strangers = names;
    for (const std::string& name : names)
        EXPECT_FALSE(tmp->WriteFile(name, "someone else's").empty()) << name;
    std::ifstream bystander(tmp->WriteFile("bystander", "still open"), std::ios::binary);
    ASSERT_TRUE(bystander.is_open()) << "cannot write the bystander";
    strangers.push_back("bystander");
    std::sort(strangers.begin(), strangers.end());
    EXPECT_EQ(addin().CloseDocument(instance, state), 1);
    EXPECT_EQ(host.releaseCalls(), releases + 1);
    EXPECT_EQ(DocumentFiles(*tmp), strangers) << "the second close deleted files the state no longer owned";
    char first = 0;
    EXPECT_TRUE(bystander.get(first)) << "the second close closed a handle the state no longer owned";
    bystander.close();
    for (const std::string& name : strangers) std::filesystem::remove(tmp->path() + kSeparator + name);
}

// A cleanup call that fails does not take the place of the reason a close without services gives:
// here a folder stands at the reserved name, which DeleteFileA cannot remove.
TEST_F(ConversionTest, ClosingWithNullServicesSaysWhyEvenWhenItsCleanupFails) {
    hostkit::ScriptedSource source(documents::Make("text"));
    DocumentState* state = Open(source);
    ASSERT_NO_FATAL_FAILURE(ExpectOpen(state));
    const std::string reserved = DocumentFiles(*tmp)[0];
    const std::string reservedPath = tmp->path() + kSeparator + reserved;
    ASSERT_TRUE(std::filesystem::remove(reservedPath) && std::filesystem::create_directory(reservedPath))
        << "cannot put a folder at " << reservedPath;

    ForgetReason();
    EXPECT_EQ(addin().CloseDocument(nullptr, state), 0);
    EXPECT_EQ(Reason(), "ERROR_INVALID_PARAMETER") << "a failed cleanup call overwrote the reason";
    EXPECT_THAT(DocumentFiles(*tmp), ElementsAre(reserved)) << "the text file outlived the close";
    EXPECT_EQ(addin().CloseDocument(instance, state), 1) << "releasing what is left";
    std::filesystem::remove(reservedPath);
}

TEST_F(ConversionTest, ABrokenSourceIsNeverConverted) {
    struct Case {
        const char* name;
        std::vector<int32_t> script;
    };
    const Case cases[] = {
        {"1025 first", {1025}},
        {"-1 first", {-1}},
        {"INT32_MIN first", {INT32_MIN}},
        {"INT32_MAX first", {INT32_MAX}},
        {"1025 after a full block", {1024, 1025}},
        {"-1 after two full blocks", {1024, 1024, -1}},
        {"INT32_MIN after a full block", {1024, INT32_MIN}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        addin_module::ResetJournal();
        hostkit::ScriptedSource source(documents::OfSize(5000), c.script);
        DocumentState* state = Open(source);
        ExpectEmptyState(state, "ADDIN_ERROR_SOURCE_BROKE_CONTRACT");
        EXPECT_EQ(source.readCalls(), static_cast<int>(c.script.size()))
            << "reading went on past the broken count";
        EXPECT_EQ(Journal().convertCalls, 0) << "a broken source reached the library";
        EXPECT_EQ(addin().CloseDocument(instance, state), 1);
    }
}

TEST_F(ConversionTest, AShortReadEndsTheDocumentThere) {
    struct Case {
        const char* name;
        std::vector<int32_t> script;
        size_t converted;
    };
    const Case cases[] = {
        {"0 first", {0}, 0},
        {"500 first", {500}, 500},
        {"1024 then 100", {1024, 100}, 1124},
        {"1024, 1024 then 0", {1024, 1024, 0}, 2048},
        {"1024 then 1023", {1024, 1023}, 2047},
    };
    const std::string document = documents::OfSize(5000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        addin_module::ResetJournal();
        hostkit::ScriptedSource source(document, c.script);
        DocumentState* state = Open(source);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(source.readCalls(), static_cast<int>(c.script.size()));
        const QelStandInJournal journal = Journal();
        EXPECT_EQ(journal.convertCalls, 1);
        EXPECT_EQ(journal.lastDocumentSize, static_cast<int64_t>(c.converted));
        EXPECT_EQ(journal.lastDocumentChecksum, ChecksumOf(document.substr(0, c.converted)));
        if (c.converted == 0) {
            ExpectEmptyState(state, "ADDIN_ERROR_DOCUMENT_REFUSED");
        } else {
            ExpectOpen(state);
        }
        EXPECT_EQ(addin().CloseDocument(instance, state), 1);
    }
}

TEST_F(ConversionTest, AnUnusableTemporaryDirectoryFailsTheDocumentCleanly) {
    struct Case {
        const char* name;
        std::string directory;
        std::vector<std::string> reasons;  // the reason, or one of them where systems differ
    };
    const std::string base = tmp->path() + kSeparator;
    const Case cases[] = {
        {"missing directory", base + "missing", {"ERROR_DIRECTORY"}},
        {"missing directory with a separator", base + "missing" + kSeparator, {"ERROR_DIRECTORY"}},
        // Windows answers the size such a folder needs, which the add-in finds too long; Wine
        // fails the call with ERROR_FILENAME_EXCED_RANGE.
        {"longer than the path limit",
         base + std::string(300, 'x'),
         {"ADDIN_ERROR_TEMP_FOLDER_TOO_LONG", "ERROR_FILENAME_EXCED_RANGE"}},
        // Too long for a temporary name, and too long for its short form to be asked for.
        {"one byte too long with its separator",
         base + std::string(contract::kPathLimit - 1 - base.size(), 'x'),
         {"ERROR_FILENAME_EXCED_RANGE"}},
        {"a file, not a directory", base + "a-file", {"ERROR_DIRECTORY"}},
    };
    tmp->WriteFile("a-file", "in the way");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        addin_module::ResetJournal();
        tmp->PointAt(c.directory);
        hostkit::ScriptedSource source(documents::Make("text"));
        DocumentState* state = Open(source);
        ASSERT_NE(state, nullptr);
        TextChunk chunk = {nullptr, 77};
        EXPECT_EQ(addin().ReadText(instance, state, &chunk), 0) << "a document without a folder gave text";
        EXPECT_THAT(c.reasons, ::testing::Contains(Reason()));
        EXPECT_EQ(Journal().convertCalls, 0);
        EXPECT_THAT(DocumentFiles(*tmp), ElementsAre("a-file"));
        EXPECT_EQ(addin().CloseDocument(instance, state), 1);
    }
    std::filesystem::remove(base + "a-file");
}

// The platform makes no names in a directory too long to hold them within the path limit, and
// the add-in must not lose track of a file either way.
TEST_F(ConversionTest, ADirectoryTooLongForTemporaryNamesLeavesNothingBehind) {
    std::string directory = tmp->path() + kSeparator;
    directory += std::string(contract::kPathLimit - 13 - directory.size(), 'd');
    ASSERT_TRUE(std::filesystem::create_directory(directory)) << directory;
    tmp->PointAt(directory);
    hostkit::ScriptedSource source(documents::Make("text"));
    DocumentState* state = Open(source);
    ASSERT_NE(state, nullptr);
#if !defined(_WIN32)
    TextChunk chunk = {nullptr, 77};
    EXPECT_EQ(addin().ReadText(instance, state, &chunk), 0) << "a name of more than 260-14 bytes was made";
    EXPECT_EQ(Reason(), "ADDIN_ERROR_TEMP_FOLDER_TOO_LONG") << "natively a folder has no shorter form";
#endif
    EXPECT_EQ(addin().CloseDocument(instance, state), 1);
    RenewInstance();
    EXPECT_TRUE(std::filesystem::is_empty(directory)) << "files left in the long directory";
    std::filesystem::remove(directory);
}

TEST_F(ConversionTest, DocumentsOpenSideBySideWithTextFilesOfTheirOwn) {
    hostkit::ScriptedSource first(documents::Make("first text"));
    hostkit::ScriptedSource second(documents::Make("second text"));
    DocumentState* a = Open(first);
    DocumentState* b = Open(second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_THAT(tmp->FilesStartingWith(contract::kTextPrefix), SizeIs(4))
        << "each a reserved name and a text file";
    EXPECT_EQ(Joined(ReadChunks(b)), "second text");
    EXPECT_EQ(Joined(ReadChunks(a)), "first text");
    EXPECT_EQ(addin().CloseDocument(instance, a), 1);
    EXPECT_THAT(tmp->FilesStartingWith(contract::kTextPrefix), SizeIs(2));
    EXPECT_EQ(addin().CloseDocument(instance, b), 1);
}

// Stale text files (a crashed host's, their reservations since cleared away) beside the names the
// platform is about to hand out.
class StaleTextFileTest : public ConversionTest {
protected:
    static constexpr unsigned kNumbers = 0xFFFF;  // temporary names are numbered 1 to 0xFFFF

    // Opens a document, then plants a stale text file at every `step`-th name of the `count` that
    // the platform will hand out next; answers the document.
    DocumentState* OpenThenPlantAhead(hostkit::ScriptedSource& source, unsigned count, unsigned step) {
        DocumentState* state = Open(source);
#if defined(_WIN32)
        // Windows numbers a name from its clock (Wine: the tick count, or one past its last name
        // where that is less than ten ahead). Chasing the clock while planting loses on a busy
        // machine, so the names are planted where the clock has yet to come, as far ahead as
        // planting them takes, and the clock is waited for: the document opened next takes its
        // names from there, however slowly the planting went.
        unsigned start = 0;
        for (unsigned lead = count;; lead *= 2) {
            start = Later(ClockNumber(), lead);
            Plant(start, count, step);
            if (Ahead(ClockNumber(), start) > 0) break;
            if (lead >= 64 * count) {
                ADD_FAILURE() << "planting " << count << " names took longer than " << lead << " ticks";
                break;
            }
        }
        while (Ahead(ClockNumber(), start) > 0) Sleep(1);
#else
        // The POSIX layer goes on from the last name it made: the open document's text name.
        const std::vector<std::string> reserved = tmp->FilesStartingWith(contract::kTextPrefix);
        EXPECT_FALSE(reserved.empty()) << "no document is open";
        if (!reserved.empty()) Plant(Later(std::stoul(reserved[0].substr(3), nullptr, 16), 1), count, step);
#endif
        std::sort(stale_.begin(), stale_.end());
        return state;
    }

    // The stale files, and nothing else, are left as they were planted; then they go.
    void ExpectStaleFilesUntouchedAndRemoveThem() {
        EXPECT_EQ(DocumentFiles(*tmp), stale_) << "the stale files, and nothing else, are left";
        for (const std::string& name : stale_) {
            std::ifstream file(tmp->path() + kSeparator + name, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            EXPECT_EQ(bytes, kStale) << name << " was written";
            file.close();
            std::filesystem::remove(tmp->path() + kSeparator + name);
        }
        stale_.clear();
    }

private:
    static constexpr const char* kStale = "left by a crashed host";

    // Plants a stale text file at every `step`-th of the `count` names from number `start` on.
    void Plant(unsigned start, unsigned count, unsigned step) {
        for (unsigned k = step - 1; k < count; k += step) {
            const std::string name = TempNameOf(tmp->path(), contract::kTextPrefix, Later(start, k));
            stale_.push_back(TextFileBeside(name));
            EXPECT_FALSE(tmp->WriteFile(stale_.back(), kStale).empty()) << "cannot plant " << stale_.back();
        }
    }

    // The number `by` after `number`; numbers wrap from 0xFFFF to 1.
    static unsigned Later(unsigned number, unsigned by) {
        return (number - 1 + by) % kNumbers + 1;
    }

#if defined(_WIN32)
    // How far `to` lies after `from`; 0 for a `to` at or behind `from`.
    static unsigned Ahead(unsigned from, unsigned to) {
        const unsigned distance = (to + kNumbers - from) % kNumbers;
        return distance < kNumbers / 2 ? distance : 0;
    }

    // The number the platform's clock gives a name now.
    static unsigned ClockNumber() {
        const unsigned number = GetTickCount() & 0xFFFF;
        return number == 0 ? 1 : number;
    }
#endif

    std::vector<std::string> stale_;
};

// Every other name about to be handed out has a stale text file, so that a document's first name
// for its text is as likely stale as not (natively, always): each such name is stepped over, and
// no document loses its text.
TEST_F(StaleTextFileTest, StaleTextFilesAtTheNamesAboutToBeHandedOutCostNoDocument) {
    for (int d = 0; d < 20; ++d) {
        SCOPED_TRACE("document " + std::to_string(d + 1));
        hostkit::ScriptedSource first(documents::Make("first"));
        DocumentState* open = OpenThenPlantAhead(first, 64, 2);
        hostkit::ScriptedSource second(documents::Make("second"));
        DocumentState* state = Open(second);
        EXPECT_EQ(Joined(ReadChunks(state)), "second") << "a stale text file cost the document its text";
        EXPECT_EQ(addin().CloseDocument(instance, state), 1);
        EXPECT_EQ(addin().CloseDocument(instance, open), 1);
        ExpectStaleFilesUntouchedAndRemoveThem();
    }
}

// Every name about to be handed out has a stale text file: the document tries eight, holds each,
// gives them all back and fails with its own reason.
TEST_F(StaleTextFileTest, WhenEveryNameTriedHasOneTheDocumentFailsWithItsReason) {
    hostkit::ScriptedSource first(documents::Make("first"));
    DocumentState* open = OpenThenPlantAhead(first, 256, 1);
    hostkit::ScriptedSource second(documents::Make("second"));
    addin_module::ResetJournal();
    DocumentState* state = Open(second);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(Journal().convertCalls, 0) << "converted with a stale file at the text path";
    TextChunk chunk = {nullptr, 77};
    EXPECT_EQ(addin().ReadText(instance, state, &chunk), 0) << "text from a document that had no name";
    EXPECT_EQ(Reason(), "ADDIN_ERROR_TEXT_NAMES_TAKEN");
    EXPECT_EQ(addin().CloseDocument(instance, state), 1);
    EXPECT_EQ(addin().CloseDocument(instance, open), 1);
    ExpectStaleFilesUntouchedAndRemoveThem();
}
