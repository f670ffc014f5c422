// What isolation asks of Windows beyond the contained process: where the helper and the library
// are, and a line told to a debugger and the event log.
#include <string.h>

#include "addin_interface.h"
#include "isolation/helper.h"
#include "isolation/wire.h"

namespace isolation {
namespace {

// The full path of `module` into `path`: false when it is longer than the buffer.
bool ModulePath(HMODULE module, WCHAR* path, DWORD* error) {
    const DWORD length = GetModuleFileNameW(module, path, static_cast<DWORD>(kLongestPath));
    if (length == 0 || length >= kLongestPath) {
        *error = length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
        return false;
    }
    return true;
}

}  // namespace

DWORD FindPaths(Paths* paths, DWORD* detail) {
    *detail = 0;
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&FindPaths), &self) ||
        !ModulePath(self, paths->helper, detail)) {
        if (*detail == 0) *detail = GetLastError();
        return ADDIN_ERROR_HELPER_MISSING;
    }
    size_t folder = 0;
    for (size_t i = 0; paths->helper[i] != 0; ++i) {
        if (paths->helper[i] == L'\\' || paths->helper[i] == L'/') folder = i + 1;
    }
    if (folder + sizeof wire::kHelperName / sizeof wire::kHelperName[0] > kLongestPath) {
        *detail = ERROR_FILENAME_EXCED_RANGE;
        return ADDIN_ERROR_HELPER_MISSING;
    }
    memcpy(paths->helper + folder, wire::kHelperName, sizeof wire::kHelperName);
    const DWORD attributes = GetFileAttributesW(paths->helper);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        *detail = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY;
        return ADDIN_ERROR_HELPER_MISSING;
    }
    // The library the add-in's import resolved to: the module of that name in this process.
    const HMODULE library = GetModuleHandleW(L"QELTEXT.dll");
    if (library == nullptr || !ModulePath(library, paths->library, detail)) {
        if (*detail == 0) *detail = GetLastError();
        return ADDIN_ERROR_HELPER_LIBRARY_NOT_LOADED;
    }
    return ERROR_SUCCESS;
}

void Tell(const char* text) {
    WCHAR wide[512];
    size_t i = 0;
    // The lines are ASCII: the add-in's own words and numbers.
    for (; text[i] != '\0' && i + 1 < 512; ++i)
        wide[i] = static_cast<WCHAR>(static_cast<unsigned char>(text[i]));
    wide[i] = 0;
    OutputDebugStringW(wide);
    const HANDLE log = RegisterEventSourceW(nullptr, L"QELALTF");
    if (log == nullptr) return;
    const WCHAR* strings[1] = {wide};
    ReportEventW(log, EVENTLOG_ERROR_TYPE, 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(log);
}

void LetOthersRun() {
    Sleep(0);
}

}  // namespace isolation
