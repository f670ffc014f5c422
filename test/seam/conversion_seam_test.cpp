// The platform calls of a document's life, and services failing for good: the result, the files
// deleted and their order, and what is left in the temporary directory afterwards. Each single
// failed call is the anomaly loop's (test/reliability).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "addin_reason.h"
#include "document_test.h"
#include "extract/contract.h"
#include "platform/win32.h"
#include "platform_seam.h"

using platform_seam::Failure;
using platform_seam::Service;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

using platform_seam::FileName;

namespace {

// What a file of a document is, by its name: "qel.tmp" the spool file, "txt.tmp" the reserved name,
// "txt.txt" the text file beside it.
std::string KindOf(const std::string& path) {
    const std::string name = FileName(path);
    return name.substr(0, 3) + name.substr(name.size() >= 4 ? name.size() - 4 : 0);
}

// The DeleteFileA calls of the log, by the kind of file and whether it failed.
std::vector<std::string> Deletions(const std::vector<platform_seam::Call>& log) {
    std::vector<std::string> deletions;
    for (const platform_seam::Call& call : log) {
        if (call.service != Service::DeleteFileA) continue;
        deletions.push_back(KindOf(call.path) + (call.failed ? " (failed)" : ""));
    }
    return deletions;
}

// A path of exactly `length` bytes below `base`, in folders of at most 100 bytes a name.
std::string NestedFolder(std::string base, size_t length) {
    while (base.size() < length) {
        size_t name = std::min<size_t>(length - base.size() - 1, 100);
        if (length - base.size() - 1 - name == 1) --name;  // never leave room for only a separator
        base += "/" + std::string(name, 'd');
    }
    return base;
}

}  // namespace

class ConversionSeamTest : public platform_seam::WithPlatformSeam<DocumentTest> {
protected:
    // What became of one document: whether it opened (its first read did not fail), its text, the results of
    // four reads as 'c' (a chunk), 'e' (the end) or 'f' (0), the reason the first read that
    // failed left, and what CloseDocument answered.
    struct Outcome {
        bool opened = false;
        std::string text;
        std::string reads;
        std::string reason = "none";
        int32_t closed = -1;
    };

    Outcome Run(const std::string& document) {
        Outcome outcome;
        hostkit::ScriptedSource source(document);
        DocumentState* state = Open(source);
        if (state == nullptr) {
            ADD_FAILURE() << "OpenDocument answered null";
            return outcome;
        }
        for (int i = 0; i < 4; ++i) {
            TextChunk chunk = {};
            if (addin().ReadText(instance, state, &chunk) != 1) {
                if (outcome.reads.find('f') == std::string::npos)
                    outcome.reason = hostkit::ReasonName(TestedLastError());
                outcome.reads += 'f';  // the first on an empty document
            } else if (chunk.length == 0) {
                outcome.reads += 'e';
            } else {
                outcome.reads += 'c';
                outcome.text.append(static_cast<const char*>(chunk.data), static_cast<size_t>(chunk.length));
                host.ReleaseOwned(chunk.data);
            }
        }
        outcome.opened = outcome.reads[0] != 'f';
        outcome.closed = addin().CloseDocument(instance, state);
        return outcome;
    }
};

// What a clean run owes the machine, for texts of none, one and three chunks: every handle it
// opens closed, every file it makes deleted once, the spool gone before the text is read (its
// space is not held while the host reads), and the reserved name kept until the text file beside
// it is gone (so that no other document can take the name while that file is there).
TEST_F(ConversionSeamTest, ACleanRunClosesEveryHandleAndDeletesEveryFileInTheSafeOrder) {
    for (size_t size : {size_t{0}, size_t{1500}, size_t{3 * kChunkRead}}) {
        SCOPED_TRACE(std::to_string(size) + " bytes of text");
        platform_seam::Reset();
        const std::string payload(size, 'p');
        const Outcome outcome = Run(documents::Make(payload));
        EXPECT_TRUE(outcome.opened);
        EXPECT_EQ(outcome.text, payload);
        const std::vector<platform_seam::Call> log = platform_seam::Log();
        EXPECT_EQ(platform_seam::Calls(Service::CloseHandle), platform_seam::Calls(Service::CreateFileA));
        EXPECT_THAT(Deletions(log), ElementsAre("qel.tmp", "txt.txt", "txt.tmp"));
        EXPECT_THAT(tmp->Files(), IsEmpty());
        auto first = [&log](Service service) {
            return std::find_if(
                       log.begin(), log.end(),
                       [service](const platform_seam::Call& call) { return call.service == service; }) -
                   log.begin();
        };
        EXPECT_LT(first(Service::DeleteFileA), first(Service::ReadFile))
            << "the spool was kept while reading";
    }
}

TEST_F(ConversionSeamTest, EachServiceFailingForGoodFailsCleanlyWithItsCode) {
    // Every call of one service fails, as a full disk or a broken directory would, and the host
    // learns the service's code; a text file that cannot be seen is the library's making none.
    struct Case {
        Service service;
        const char* reason;
    };
    const Case cases[] = {
        {Service::GetTempPathW, "ERROR_ENVVAR_NOT_FOUND"},
        {Service::WideCharToMultiByte, "ERROR_NO_UNICODE_TRANSLATION"},
        {Service::GetTempFileNameA, "ERROR_ACCESS_DENIED"},
        {Service::CreateFileA, "ERROR_SHARING_VIOLATION"},
        {Service::WriteFile, "ERROR_WRITE_FAULT"},
        {Service::CloseHandle, "ERROR_IO_DEVICE"},
        {Service::GetFileAttributesA, "ADDIN_ERROR_NO_TEXT_FILE"},
        {Service::ReadFile, "ERROR_READ_FAULT"},
    };
    const std::string document = documents::Make(std::string(3000, 'q'));
    for (const Case& c : cases) {
        const Service service = c.service;
        SCOPED_TRACE(platform_seam::NameOf(service));
        platform_seam::Reset();
        platform_seam::Fail({service, 1, platform_seam::kEveryCall});
        const Outcome outcome = Run(document);
        EXPECT_EQ(outcome.closed, 1);
        EXPECT_NE(outcome.reads.find('f'), std::string::npos) << "no read failed: " << outcome.reads;
        EXPECT_EQ(outcome.reason, c.reason);
        EXPECT_EQ(outcome.text, "") << "text came through a failing " << platform_seam::NameOf(service);
        EXPECT_THAT(tmp->Files(), IsEmpty()) << "files left";
        EXPECT_EQ(host.liveBlocks(), 1u);
    }
}

TEST_F(ConversionSeamTest, AShortWriteFailsTheDocument) {
    // The spool is written nine 1024-byte blocks at a time, and at the end: three writes, after the
    // 9th, the 18th and the 19th Read.
    const std::string document = documents::OfSize(18 * 1024 + 500);
    const int readsUpToWrite[] = {9, 18, 19};
    for (int nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE("write " + std::to_string(nth) + " short");
        platform_seam::Reset();
        addin_module::ResetJournal();
        platform_seam::Fail({Service::WriteFile, nth, 1, Failure::kShort});
        hostkit::ScriptedSource source(document);
        DocumentState* state = Open(source);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(source.readCalls(), readsUpToWrite[nth - 1]) << "reading went on after the short write";
        EXPECT_EQ(Journal().convertCalls, 0);
        EXPECT_THAT(Deletions(platform_seam::Log()), ElementsAre("txt.tmp", "qel.tmp")) << "the newest first";
        EXPECT_THAT(tmp->Files(), IsEmpty());
        TextChunk chunk = {};
        EXPECT_EQ(addin().ReadText(instance, state, &chunk), 0);
        EXPECT_EQ(hostkit::ReasonName(TestedLastError()), "ERROR_DISK_FULL")
            << "a write that took fewer bytes than it was given";
        EXPECT_EQ(addin().CloseDocument(instance, state), 1);
    }
}

TEST_F(ConversionSeamTest, ClosingAnEmptyStateMakesNoPlatformCall) {
    hostkit::ScriptedSource source(documents::Make("text", ";status=-3"));
    DocumentState* state = Open(source);
    ASSERT_NE(state, nullptr);
    ASSERT_THAT(tmp->Files(), IsEmpty()) << "the document opened";
    const int before = platform_seam::TotalCalls();
    EXPECT_EQ(addin().CloseDocument(instance, state), 1);
    EXPECT_EQ(platform_seam::TotalCalls(), before);
}

TEST_F(ConversionSeamTest, ClosingWithNullServicesStillClosesAndDeletesTheTextFile) {
    hostkit::ScriptedSource source(documents::Make("text"));
    DocumentState* state = Open(source);
    ASSERT_NE(state, nullptr);
    const std::vector<std::string> reserved = tmp->FilesStartingWith(contract::kTextPrefix);
    ASSERT_EQ(reserved.size(), 2u);  // the reserved name (.tmp) and the text file (.txt), sorted
    platform_seam::Reset();
    EXPECT_EQ(addin().CloseDocument(nullptr, state), 0);
    EXPECT_EQ(platform_seam::Calls(Service::CloseHandle), 1);
    ASSERT_EQ(platform_seam::Log().size(), 3u);
    EXPECT_THAT(Deletions(platform_seam::Log()), ElementsAre("txt.txt", "txt.tmp"));
    EXPECT_EQ(FileName(platform_seam::Log()[2].path), reserved[0]);
    EXPECT_EQ(addin().CloseDocument(instance, state), 1) << "releasing what is left";
    EXPECT_EQ(platform_seam::TotalCalls(), 3) << "the second close touched files";
}

// The temporary folder reaches GetTempFileNameA only by an exact name it can take: the ANSI form,
// else the short form, else the document fails before any file is made. The folder has a short
// form of its own here, a link to it (an 8.3 name is another name of the same folder), so that the
// names made show which form was taken.
TEST_F(ConversionSeamTest, TheTempFolderIsTakenExactOrShortOrNotAtAll) {
    const std::string longForm = tmp->path() + "/Temp folder of a user";
    const std::string shortForm = tmp->path() + "/TEMPFO~1";
    ASSERT_TRUE(std::filesystem::create_directory(longForm)) << longForm;
    std::filesystem::create_directory_symlink(longForm, shortForm);
    tmp->PointAt(longForm);
    const std::string payload(1500, 'p');
    const std::string document = documents::Make(payload);
    struct Case {
        const char* name;
        Failure conversion;  // how the conversions of the folder's name fail
        int failedConversions;
        bool shortFormFails;
        bool shortFormTaken;               // the names are made in the short form, else the long one
        const char* reason;                // "none" when the document converts
        std::vector<Service> folderCalls;  // the calls before the first GetTempFileNameA, if any
    };
    const Case cases[] = {
        {"the code page lacks a character: the short form",
         Failure::kShort,
         1,
         false,
         true,
         "none",
         {Service::GetTempPathW, Service::WideCharToMultiByte, Service::GetShortPathNameW,
          Service::WideCharToMultiByte}},
        {"the code page lacks a character of both forms",
         Failure::kShort,
         platform_seam::kEveryCall,
         false,
         false,
         "ADDIN_ERROR_TEMP_FOLDER_NOT_ANSI",
         {Service::GetTempPathW, Service::WideCharToMultiByte, Service::GetShortPathNameW,
          Service::WideCharToMultiByte}},
        {"the code page lacks a character and the short form cannot be had",
         Failure::kShort,
         1,
         true,
         false,
         "ERROR_PATH_NOT_FOUND",
         {Service::GetTempPathW, Service::WideCharToMultiByte, Service::GetShortPathNameW}},
        {"the conversion refuses the question: asked again plainly",
         Failure::kFail,
         1,
         false,
         false,
         "none",
         {Service::GetTempPathW, Service::WideCharToMultiByte, Service::WideCharToMultiByte}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform_seam::Reset();
        platform_seam::SetShortForm(longForm + "/", shortForm + "/");
        addin_module::ResetJournal();
        platform_seam::Fail({Service::WideCharToMultiByte, 1, c.failedConversions, c.conversion});
        if (c.shortFormFails) platform_seam::Fail({Service::GetShortPathNameW, 1, platform_seam::kEveryCall});
        const Outcome outcome = Run(document);
        const bool converted = std::string(c.reason) == "none";
        EXPECT_EQ(outcome.opened, converted);
        EXPECT_EQ(outcome.reason, c.reason);
        EXPECT_EQ(outcome.text, converted ? payload : "");
        EXPECT_EQ(outcome.closed, 1);
        std::vector<Service> folderCalls;
        for (const platform_seam::Call& call : platform_seam::Log()) {
            if (call.service == Service::GetTempFileNameA) break;
            folderCalls.push_back(call.service);
        }
        EXPECT_THAT(folderCalls, ElementsAreArray(c.folderCalls));
        EXPECT_EQ(platform_seam::Calls(Service::GetTempFileNameA), converted ? 2 : 0);
        const std::string folder = (c.shortFormTaken ? shortForm : longForm) + "/";
        for (const platform_seam::Call& call : platform_seam::Log()) {
            if (call.service != Service::GetTempFileNameA) continue;
            EXPECT_EQ(call.path, folder) << "a name made in the other form of the folder";
        }
        EXPECT_TRUE(std::filesystem::is_empty(longForm)) << "files left";
    }
    std::filesystem::remove(shortForm);
    std::filesystem::remove(longForm);
}

// Room for "qelXXXX.tmp" and its zero after the folder: a longer one is never handed to
// GetTempFileNameA, which does not check it everywhere, unless it has a short form that fits (here
// a link to it at the top of the test's folder).
TEST_F(ConversionSeamTest, ATempFolderTooLongForATempNameIsTakenByItsShortFormOrNotAtAll) {
    const std::string document = documents::Make("text");
    const std::string shortForm = tmp->path() + "/LONGFO~1";
    constexpr size_t kLongest = contract::kLongestTempFolder;  // with its separator
    for (size_t length = kLongest - 2; length <= MAX_PATH - 1; ++length) {
        for (const bool hasShortForm : {false, true}) {
            SCOPED_TRACE("a folder of " + std::to_string(length) + " bytes with its separator" +
                         (hasShortForm ? ", with a short form" : ""));
            const std::string folder = NestedFolder(tmp->path(), length - 1);
            std::filesystem::create_directories(folder);
            tmp->PointAt(folder);
            platform_seam::Reset();
            if (hasShortForm) {
                std::filesystem::create_directory_symlink(folder, shortForm);
                platform_seam::SetShortForm(folder + "/", shortForm + "/");
            }
            addin_module::ResetJournal();
            const Outcome outcome = Run(document);
            const bool fits = length <= kLongest;
            const bool opens = fits || hasShortForm;
            EXPECT_EQ(outcome.opened, opens);
            EXPECT_EQ(outcome.reason, opens ? "none" : "ADDIN_ERROR_TEMP_FOLDER_TOO_LONG");
            EXPECT_EQ(outcome.text, opens ? "text" : "");
            EXPECT_EQ(platform_seam::Calls(Service::GetTempFileNameA), opens ? 2 : 0);
            EXPECT_EQ(platform_seam::Calls(Service::GetShortPathNameW), fits ? 0 : 1);
            size_t files = 0;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp->path())) {
                files += entry.is_regular_file() ? 1 : 0;
            }
            EXPECT_EQ(files, 0u) << "files left";
            for (const std::string& name : tmp->Files())
                std::filesystem::remove_all(tmp->path() + "/" + name);
        }
    }
}

// A text file that stands at a fresh name's text path (a crashed host's, its reservation since
// cleared away by a disk cleanup) costs the document nothing while a free name can be had: the
// name is held while the next one is tried, and given back after. Only when every try meets such
// a file does the document fail, with its own reason. The files found are never opened, written
// or deleted.
TEST_F(ConversionSeamTest, StaleTextFilesBesideFreshNamesAreSteppedOverAndLeftAlone) {
    struct Case {
        int stale;  // text files planted beside the first reservations of the text's name
        bool opens;
    };
    const Case cases[] = {{1, true}, {7, true}, {8, false}, {12, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stale) + " stale text files at the names handed out");
        platform_seam::Reset();
        addin_module::ResetJournal();
        std::vector<std::string> planted;
        platform_seam::OnTempFileMade([&](const std::string& path) {
            const std::string name = FileName(path);
            const bool reservation = contract::TempFileOf(name.c_str()) == contract::TempFile::kReservation;
            if (!reservation || static_cast<int>(planted.size()) == c.stale) return;
            const std::string stale = TextFileBeside(name);
            EXPECT_FALSE(tmp->WriteFile(stale, "left by " + stale).empty()) << "cannot plant " << stale;
            planted.push_back(stale);
        });
        const Outcome outcome = Run(documents::Make("the text"));
        platform_seam::OnTempFileMade(nullptr);
        EXPECT_EQ(outcome.opened, c.opens);
        EXPECT_EQ(outcome.text, c.opens ? "the text" : "");
        EXPECT_EQ(outcome.reason, c.opens ? "none" : "ADDIN_ERROR_TEXT_NAMES_TAKEN");
        EXPECT_EQ(outcome.closed, 1);
        EXPECT_EQ(Journal().convertCalls, c.opens ? 1 : 0);
        std::sort(planted.begin(), planted.end());
        EXPECT_EQ(tmp->Files(), planted) << "only the stale files are left";
        for (const std::string& stale : planted) {
            std::ifstream file(tmp->path() + "/" + stale, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            EXPECT_EQ(bytes, "left by " + stale) << "a stale file was written";
        }
        for (const platform_seam::Call& call : platform_seam::Log()) {
            const bool touches = call.service == Service::CreateFileA || call.service == Service::DeleteFileA;
            if (touches && std::find(planted.begin(), planted.end(), FileName(call.path)) != planted.end())
                ADD_FAILURE() << platform_seam::NameOf(call.service) << " of the stale " << call.path;
        }
        for (const std::string& stale : planted) std::filesystem::remove(tmp->path() + "/" + stale);
    }
}
