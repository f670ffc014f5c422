// What isolation asks of the system natively beyond the contained process: where the helper and
// the library are, and a line told on standard error.
#include <dlfcn.h>
#include <errno.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include "addin_interface.h"
#include "extract/qeltext.h"
#include "isolation/helper.h"
#include "isolation/wire.h"

// Weak here alone: a program that links isolation's objects but no conversion library has none,
// and FindPaths, which it never calls, would find none. The add-in's other calls of the library
// keep its reference strong in the add-in and the helper.
extern "C" int32_t QELTEXT_CALL QelConvertDocument(const char* documentPath, const char* textPath)
    __attribute__((weak));

namespace isolation {
namespace {

bool CopyInto(char* out, size_t size, const char* text) {
    const size_t length = strlen(text);
    if (length + 1 > size) return false;
    memcpy(out, text, length + 1);
    return true;
}

}  // namespace

DWORD FindPaths(Paths* paths, DWORD* detail) {
    *detail = 0;
    Dl_info self = {};
    if (dladdr(reinterpret_cast<void*>(&FindPaths), &self) == 0 || self.dli_fname == nullptr ||
        !CopyInto(paths->helper, kLongestPath, self.dli_fname)) {
        *detail = ERROR_FILE_NOT_FOUND;
        return ADDIN_ERROR_HELPER_MISSING;
    }
    // A module loaded by a relative path is named so: the folder is the one current now, which a
    // host may leave later.
    if (paths->helper[0] != '/') {
        char absolute[kLongestPath];
        const size_t named = strlen(paths->helper);
        const ssize_t folder = readlink("/proc/self/cwd", absolute, sizeof absolute);
        if (folder <= 0 || static_cast<size_t>(folder) + 1 + named + 1 > kLongestPath) {
            *detail = ERROR_FILENAME_EXCED_RANGE;
            return ADDIN_ERROR_HELPER_MISSING;
        }
        const size_t at = static_cast<size_t>(folder);
        absolute[at] = '/';
        memcpy(absolute + at + 1, paths->helper, named + 1);
        memcpy(paths->helper, absolute, strlen(absolute) + 1);
    }
    char* slash = strrchr(paths->helper, '/');
    const size_t folder = slash != nullptr ? static_cast<size_t>(slash - paths->helper) + 1 : 0;
    paths->helper[folder] = '\0';
    if (folder + sizeof wire::kHelperName > kLongestPath) {
        *detail = ERROR_FILENAME_EXCED_RANGE;
        return ADDIN_ERROR_HELPER_MISSING;
    }
    memcpy(paths->helper + folder, wire::kHelperName, sizeof wire::kHelperName);
    if (access(paths->helper, X_OK) != 0) {
        *detail = errno == ENOENT || errno == ENOTDIR ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
        return *detail == ERROR_FILE_NOT_FOUND ? ADDIN_ERROR_HELPER_MISSING : ADDIN_ERROR_HELPER_REFUSED;
    }
    // The library the add-in's own calls are bound to.
    Dl_info library = {};
    if (dladdr(reinterpret_cast<void*>(&QelConvertDocument), &library) == 0 || library.dli_fname == nullptr ||
        !CopyInto(paths->library, kLongestPath, library.dli_fname)) {
        *detail = ERROR_FILE_NOT_FOUND;
        return ADDIN_ERROR_HELPER_LIBRARY_NOT_LOADED;
    }
    return ERROR_SUCCESS;
}

void Tell(const char* text) {
    char line[600];
    const size_t length = strnlen(text, sizeof line - 2);
    memcpy(line, text, length);
    line[length] = '\n';
    ssize_t written = write(STDERR_FILENO, line, length + 1);
    (void)written;
}

void LetOthersRun() {
    sched_yield();
}

}  // namespace isolation
