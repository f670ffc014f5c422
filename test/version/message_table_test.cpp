// Reads the message table of the QELALTF.dll beside this program as Event Viewer does when the
// source QELALTF names the DLL as its EventMessageFile: the DLL loaded as data, and FormatMessageW
// with the event's strings as inserts. The add-in reports each line as event ID 1 with the line as
// its one string (isolation::Tell), so message 1 must show that string and nothing else.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::wstring AddinBesideProgram() {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring program(path, length);
    return program.substr(0, program.find_last_of(L"\\/") + 1) + L"QELALTF.dll";
}

TEST(MessageTable, EventOneShowsTheAddinsLineAsItsDescription) {
    const std::wstring path = AddinBesideProgram();
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << "cannot load QELALTF.dll as data (error " << GetLastError() << ")";
    const wchar_t line[] =
        L"QELALTF: IsolateConversion in HKLM\\SOFTWARE\\QELALTF is the string \"yes\" (REG_SZ)";
    const DWORD_PTR inserts[1] = {reinterpret_cast<DWORD_PTR>(line)};
    wchar_t shown[1024] = {};
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module,
                                        1, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), shown, 1024,
                                        reinterpret_cast<va_list*>(const_cast<DWORD_PTR*>(inserts)));
    const DWORD error = GetLastError();
    FreeLibrary(module);
    ASSERT_NE(length, 0u) << "QELALTF.dll has no message 1 for Event Viewer (error " << error << ")";
    std::wstring text(shown, length);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
    EXPECT_TRUE(text == line) << "message 1 does not show the add-in's line alone";
}

}  // namespace
