// The temporary folder's resolution as qelhost doctor and the host kit call it, with a buffer for
// each name: every way it can go, held to what the add-in itself does with the same folder and
// the same failures, so that what doctor reports is what a host's documents meet.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "addin_reason.h"
#include "document_test.h"
#include "extract/temp_folder.h"
#include "platform_seam.h"

using platform_seam::Failure;
using platform_seam::Service;
using temp_folder::Form;

namespace {

const char* FormName(Form form) {
    switch (form) {
        case Form::kNone: return "none";
        case Form::kLong: return "long";
        case Form::kShort: return "short";
    }
    return "?";
}

std::string NameOf(const WCHAR* name) {
    std::string bytes;
    for (; *name != 0; ++name) bytes.push_back(static_cast<char>(*name));
    return bytes;
}

}  // namespace

class TempFolderSeamTest : public platform_seam::WithPlatformSeam<DocumentTest> {
protected:
    struct Resolved {
        DWORD reason;
        temp_folder::Resolution resolution;
        std::string folder, shortFolder, ansiName;
    };

    static Resolved Resolve() {
        WCHAR folder[MAX_PATH + 1] = {};
        WCHAR shortFolder[MAX_PATH + 1] = {};
        char ansiName[MAX_PATH] = {};
        Resolved resolved = {};
        resolved.reason = temp_folder::Resolve(folder, shortFolder, ansiName, &resolved.resolution);
        resolved.folder = NameOf(folder);
        resolved.shortFolder = NameOf(shortFolder);
        resolved.ansiName = ansiName;
        return resolved;
    }

    // The reason a document meets in the temporary folder as it stands: the first ReadText's, or
    // 0 when the text comes.
    uint32_t DocumentReason() {
        hostkit::ScriptedSource source(documents::Make("text"));
        DocumentState* state = Open(source);
        if (state == nullptr) {
            ADD_FAILURE() << "OpenDocument answered null";
            return kNoReason;
        }
        TextChunk chunk = {};
        const int32_t answer = addin().ReadText(instance, state, &chunk);
        const uint32_t reason = answer == 1 ? 0 : TestedLastError();
        if (answer == 1 && chunk.length > 0) host.ReleaseOwned(chunk.data);
        EXPECT_EQ(addin().CloseDocument(instance, state), 1);
        return reason;
    }
};

TEST_F(TempFolderSeamTest, EachWayTheFolderResolvesIsTheWayADocumentMeetsIt) {
    // A folder of 250 bytes with its separator: the code page holds it, but no temporary name fits.
    const std::string base = tmp->path() + "/" + std::string(100, 'd') + "/" + std::string(100, 'e') + "/";
    const std::string tooLong = base + std::string(249 - base.size(), 'f');
    std::filesystem::create_directories(tooLong);

    struct Case {
        const char* name;
        std::vector<platform_seam::Fault> faults;
        std::string folder;  // TMPDIR; the test's own folder when empty
        Form form;
        uint32_t reason, longReason, shortReason;
        bool shortNamed;  // the short name was asked for and given
    };
    const Case cases[] = {
        {"the folder's own name", {}, "", Form::kLong, 0, 0, 0, false},
        {"a UTF-8 code page refuses the flag: the name asked for again without it",
         {{Service::WideCharToMultiByte, 1, 1, Failure::kFail}},
         "",
         Form::kLong,
         0,
         0,
         0,
         false},
        {"the code page lacks a character of the name: its short name",
         {{Service::WideCharToMultiByte, 1, 1, Failure::kShort}},
         "",
         Form::kShort,
         0,
         ADDIN_ERROR_TEMP_FOLDER_NOT_ANSI,
         0,
         true},
        {"the code page lacks a character of both names",
         {{Service::WideCharToMultiByte, 1, platform_seam::kEveryCall, Failure::kShort}},
         "",
         Form::kNone,
         ADDIN_ERROR_TEMP_FOLDER_NOT_ANSI,
         ADDIN_ERROR_TEMP_FOLDER_NOT_ANSI,
         ADDIN_ERROR_TEMP_FOLDER_NOT_ANSI,
         true},
        {"the code page lacks a character and the system gives no short name",
         {{Service::WideCharToMultiByte, 1, 1, Failure::kShort}, {Service::GetShortPathNameW, 1, 1}},
         "",
         Form::kNone,
         platform_seam::CodeOf(Service::GetShortPathNameW),
         ADDIN_ERROR_TEMP_FOLDER_NOT_ANSI,
         platform_seam::CodeOf(Service::GetShortPathNameW),
         false},
        {"a folder too long for a temporary name in either form",
         {},
         tooLong,
         Form::kNone,
         ADDIN_ERROR_TEMP_FOLDER_TOO_LONG,
         ADDIN_ERROR_TEMP_FOLDER_TOO_LONG,
         ADDIN_ERROR_TEMP_FOLDER_TOO_LONG,
         true},
        {"the system names no temporary folder",
         {{Service::GetTempPathW, 1, 1}},
         "",
         Form::kNone,
         platform_seam::CodeOf(Service::GetTempPathW),
         platform_seam::CodeOf(Service::GetTempPathW),
         0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tmp->PointAt(c.folder.empty() ? tmp->path() : c.folder);
        const std::string folder = (c.folder.empty() ? tmp->path() : c.folder) + "/";
        platform_seam::Reset();
        for (const platform_seam::Fault& fault : c.faults) platform_seam::Fail(fault);
        const Resolved resolved = Resolve();

        EXPECT_EQ(resolved.reason, c.reason) << hostkit::ReasonName(resolved.reason);
        EXPECT_STREQ(FormName(resolved.resolution.form), FormName(c.form));
        EXPECT_EQ(resolved.resolution.longReason, c.longReason)
            << hostkit::ReasonName(resolved.resolution.longReason);
        EXPECT_EQ(resolved.resolution.shortReason, c.shortReason)
            << hostkit::ReasonName(resolved.resolution.shortReason);
        const bool named = c.reason != platform_seam::CodeOf(Service::GetTempPathW);
        EXPECT_EQ(resolved.folder, named ? folder : "");
        EXPECT_EQ(resolved.shortFolder, c.shortNamed ? folder : "") << "here a short name is the long one";
        EXPECT_EQ(resolved.ansiName, c.form == Form::kNone ? "" : folder) << "the name the add-in takes";
        const bool measured = c.longReason == 0 || c.longReason == ADDIN_ERROR_TEMP_FOLDER_TOO_LONG;
        EXPECT_EQ(resolved.resolution.longLength, measured ? folder.size() : 0u);
        EXPECT_EQ(
            resolved.resolution.shortLength,
            c.form == Form::kShort || c.shortReason == ADDIN_ERROR_TEMP_FOLDER_TOO_LONG ? folder.size() : 0u);

        platform_seam::Reset();
        for (const platform_seam::Fault& fault : c.faults) platform_seam::Fail(fault);
        EXPECT_EQ(DocumentReason(), c.reason) << "the add-in met the folder otherwise";
    }
    tmp->PointAt(tmp->path());
    std::filesystem::remove_all(tmp->path() + "/" + std::string(100, 'd'));
}
