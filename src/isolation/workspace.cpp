// Making and removing a conversion helper's workspace (workspace.h), the same on both platforms.
#include "isolation/workspace.h"

#include <string.h>

#include "addin_interface.h"
#include "extract/contract.h"
#include "extract/temp_folder.h"

namespace isolation {
namespace {

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// How many names a workspace may be offered before the add-in gives up: a name is passed over only
// when something came to it between its reservation and the folder's making.
constexpr int kWorkspaceTries = 8;

}  // namespace

DWORD MakeWorkspace(Workspace* made) {
    char* workspace = made->path;
    workspace[0] = '\0';
    char directory[MAX_PATH];
    WCHAR folder[MAX_PATH + 1];
    {
        temp_folder::Resolution resolution;
        // A form of the folder that leaves room in the workspace for a temporary file's name.
        const DWORD reason = temp_folder::Resolve(folder, folder, directory, &resolution,
                                                  contract::kLongestIsolatedTempFolder);
        if (reason != ERROR_SUCCESS) return reason;
    }
#if defined(_WIN32)
    // A folder of the user's and its helper's alone, of low integrity where Windows has levels.
    SECURITY_ATTRIBUTES security;
    alignas(8) unsigned char descriptor[contained::kWorkspaceSecurityBytes];
    const DWORD identified = contained::MakeHelperIdentity(&made->identity);
    if (identified != ERROR_SUCCESS) return identified;
    if (!contained::WorkspaceSecurity(made->identity, &security, descriptor, sizeof descriptor))
        return GetLastError();
    SECURITY_ATTRIBUTES* const attributes = &security;
#else
    SECURITY_ATTRIBUTES* const attributes = nullptr;
#endif
    for (int tries = 0; tries < kWorkspaceTries; ++tries) {
        if (GetTempFileNameA(directory, contract::kWorkspacePrefix, 0, workspace) == 0) {
            workspace[0] = '\0';
            return GetLastError();
        }
        // The reservation gives the name; the folder takes its place. A name taken in between by
        // anything else fails the folder's making, and the next is tried; so does a reservation
        // that cannot be deleted, which stays as any file a failed deletion keeps.
        if (!DeleteFileA(workspace)) {
            workspace[0] = '\0';
            continue;
        }
        if (CreateDirectoryA(workspace, attributes)) {
#if defined(_WIN32)
            // The same folder by the wide name the ANSI one was made from, and the folder's own
            // name, which is ASCII.
            size_t at = 0;
            while (folder[at] != 0) {
                made->wide[at] = folder[at];
                ++at;
            }
            for (const char* name = workspace + strlen(directory); *name != '\0'; ++name)
                made->wide[at++] = static_cast<WCHAR>(*name);
            made->wide[at] = 0;
#else
            (void)folder;
#endif
            return ERROR_SUCCESS;
        }
        const DWORD code = GetLastError();
        workspace[0] = '\0';
        if (code != ERROR_ALREADY_EXISTS) return code;
    }
    return ERROR_ALREADY_EXISTS;
}

void RemoveWorkspace(Workspace* removed) {
    char* workspace = removed->path;
    if (workspace[0] == '\0') return;
    const size_t length = strlen(workspace);
    char path[MAX_PATH];
    if (length + 3 <= sizeof path) {
        memcpy(path, workspace, length);
        path[length] = kSeparator;
        path[length + 1] = '*';
        path[length + 2] = '\0';
        WIN32_FIND_DATAA found;
        const HANDLE search = FindFirstFileA(path, &found);
        if (search != INVALID_HANDLE_VALUE) {
            do {
                const size_t name = strlen(found.cFileName);
                if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
                    length + 1 + name + 1 > sizeof path)
                    continue;
                memcpy(path + length + 1, found.cFileName, name + 1);
                DeleteFileA(path);
            } while (FindNextFileA(search, &found));
            FindClose(search);
        }
    }
    RemoveDirectoryA(workspace);
    workspace[0] = '\0';
}

}  // namespace isolation
