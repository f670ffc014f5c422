// Temporary folders that GetTempPathA cannot name as they are: named in characters the ANSI code
// page lacks, or too long for a temporary name. Windows only: the folders are made with the
// wide-character calls, and the temporary folder set through TMP as a user's profile sets it.
// The suite runs again under double-byte code pages (ACP 932, 936).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "document_test.h"
#include "extract/contract.h"
#include "wide_text.h"

namespace {

// The names of what a folder holds, by the wide-character calls.
std::vector<std::wstring> EntriesOf(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

// The ANSI form GetTempPathA gives of the temporary folder now set, for the failure messages.
std::string AnsiTempPath() {
    char path[MAX_PATH];
    const DWORD length = GetTempPathA(MAX_PATH, path);
    return length > 0 && length < MAX_PATH ? std::string(path, length)
                                           : "(none: " + std::to_string(length) + ")";
}

}  // namespace

class TempFolderTest : public DocumentTest {
protected:
    // Makes the folders of `path` below the test's directory, one by one with CreateDirectoryW,
    // and sets TMP to the deepest; `path` is relative, its parts separated by '\'.
    std::wstring MakeTempFolder(const std::wstring& path) {
        std::wstring folder = hostkit::Widen(tmp->path());
        size_t start = 0;
        while (start <= path.size()) {
            const size_t end = std::min(path.find(L'\\', start), path.size());
            folder += L"\\" + path.substr(start, end - start);
            MakeFolder(folder);
            start = end + 1;
        }
        SetEnvironmentVariableW(L"TMP", folder.c_str());
        return folder;
    }

    // The document's whole text through the folder now set, and nothing of it left there: the
    // folders are removed, innermost first, and a folder with anything in it cannot be.
    void ExpectWholeTextAndNothingLeft(const std::wstring& folder) {
        const std::string payload = "text made in " + hostkit::Narrow(folder);
        EXPECT_EQ(Joined(TextOf(payload)), payload) << "GetTempPathA names the folder " << AnsiTempPath();
        RenewInstance();
        const std::vector<std::wstring> left = EntriesOf(folder);
        for (const std::wstring& name : left)
            ADD_FAILURE() << "left in the folder: " << hostkit::Narrow(name);
        RemoveFolders();
    }

    void TearDown() override {
        RemoveFolders();
        DocumentTest::TearDown();
    }

    // Makes `folder` with CreateDirectoryW, to be removed with the others the test made.
    void MakeFolder(const std::wstring& folder) {
        made_.push_back(folder);
        if (!CreateDirectoryW(folder.c_str(), nullptr))
            ADD_FAILURE() << "CreateDirectoryW(" << hostkit::Narrow(folder) << ") failed with error "
                          << GetLastError();
    }

    void RemoveFolders() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
            if (!RemoveDirectoryW(it->c_str())) {
                ADD_FAILURE() << "cannot remove " << hostkit::Narrow(*it) << ": error " << GetLastError();
            }
        }
        made_.clear();
    }

private:
    std::vector<std::wstring> made_;
};

// A user named in another script than the system's: the folder's ANSI form has '?' for what the
// code page lacks, and its short form is the way in. Some names here are exact under some code
// pages (中文 under 932 and 936), which then take the ANSI form with its double-byte characters.
TEST_F(TempFolderTest, NamedInCharactersTheCodePageLacks) {
    const wchar_t* const names[] = {
        L"\u0141ukasz\u4e2d\u6587",                           // Łukasz中文: Polish and Chinese
        L"\ud55c\uad6d\uc5b4 \uc0ac\uc6a9\uc790",             // 한국어 사용자: Korean, with a space
        L"\u4e2d\u6587",                                      // 中文
        L"\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac",  // Ελληνικά
        L"Zo\u00eb",                                          // Zoë: in 1252, not in 932
        L"\u0141ukasz\\\u4e2d\u6587\\\u0645\u0633\u062a\u062e\u062f\u0645",  // three levels, Arabic last
    };
    char acp[16];
    snprintf(acp, sizeof acp, "%u", GetACP());
    for (const wchar_t* name : names) {
        SCOPED_TRACE(std::string("ACP ") + acp + ", folder " + hostkit::Narrow(name));
        ExpectWholeTextAndNothingLeft(MakeTempFolder(name));
    }
}

// Folders from a little below the longest that leaves room for a temporary name up to the
// longest that GetTempPathA still answers, in parts of up to 100 characters: each longer than an
// 8.3 name, so that the short form is shorter.
TEST_F(TempFolderTest, AtEveryLengthAroundTheLongestATempNameLeavesRoomFor) {
    const size_t base = tmp->path().size() + 1;  // the test's directory and a '\'
    size_t longestAnswered = 0;
    for (size_t length = contract::kLongestTempFolder - 4; length < MAX_PATH; ++length) {
        std::wstring path;
        size_t room = length - 1 - base;  // without the separator GetTempPath adds
        while (room > 0) {
            size_t part = std::min<size_t>(room, 100);
            if (room - part == 1) --part;  // never leave room for a '\' alone
            path += std::wstring(part, L'd');
            room -= part;
            if (room > 0) {
                path += L"\\";
                --room;
            }
        }
        const std::wstring folder = MakeTempFolder(path);
        SCOPED_TRACE("a temporary folder of " + std::to_string(length) + " characters");
        char answered[MAX_PATH];
        const DWORD answeredLength = GetTempPathA(MAX_PATH, answered);
        if (answeredLength == 0 || answeredLength >= MAX_PATH) {
            RemoveFolders();
            break;
        }
        ASSERT_EQ(answeredLength, length) << answered;
        longestAnswered = length;
        ExpectWholeTextAndNothingLeft(folder);
    }
    EXPECT_GT(longestAnswered, contract::kLongestTempFolder)
        << "no folder too long for a temporary name was tried";
    RecordProperty("LongestTempFolderAnswered", static_cast<int>(longestAnswered));
    std::printf("GetTempPathA answered temporary folders of up to %u characters\n",
                static_cast<unsigned>(longestAnswered));
}

// A folder whose every part is a short name already has no shorter form: past the longest that
// leaves room for a temporary name, no document can be made there, and the host is told why. Made
// at the drive's root, so that no longer part above it has a shorter form either.
TEST_F(TempFolderTest, AFolderTooLongInEveryFormFailsWithItsReason) {
    std::wstring folder = L"C:\\QEL" + std::to_wstring(GetCurrentProcessId() % 100000);
    MakeFolder(folder);
    while (folder.size() + 1 <= contract::kLongestTempFolder) {
        folder += L"\\dddddddd";
        MakeFolder(folder);
    }
    SetEnvironmentVariableW(L"TMP", folder.c_str());
    SCOPED_TRACE("a temporary folder of " + std::to_string(folder.size() + 1) + " characters");

    WCHAR shortForm[MAX_PATH + 1];
    const DWORD shortLength = GetShortPathNameW(folder.c_str(), shortForm, MAX_PATH + 1);
    EXPECT_EQ(shortLength, folder.size()) << "the folder has a shorter form";
    hostkit::ScriptedSource source(documents::Make("text"));
    DocumentState* state = Open(source);
    ASSERT_NE(state, nullptr);
    TextChunk chunk = {nullptr, 77};
    EXPECT_EQ(addin().ReadText(instance, state, &chunk), 0) << "a temporary name was made past the limit";
    EXPECT_EQ(Reason(), "ADDIN_ERROR_TEMP_FOLDER_TOO_LONG");
    EXPECT_EQ(addin().CloseDocument(instance, state), 1);
    EXPECT_TRUE(EntriesOf(folder).empty()) << "files left in the long folder";
}
