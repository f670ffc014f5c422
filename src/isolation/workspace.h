// A conversion helper's workspace: a folder the add-in makes for it in the temporary folder before
// the helper starts, the one folder the helper may write (natively its Landlock rule; on Windows the
// folder's security). The documents the helper serves are spooled into it and the library writes
// their text there; the add-in moves each text out, beside its reservation in the temporary folder,
// before the helper is given back or ended, so that no document's file stays within a helper's
// reach. The workspace goes with its helper: whatever the library left in it is removed with it.
//
// Its name is the platform's own unique name (GetTempFileNameA, qwsXXXX.tmp), taken as a file and
// made a folder in its place: a name someone took in between is passed over, never used. It keeps
// the add-in's rules: the Win32 services by their names, buffers the caller gives, nothing allocated.
#ifndef QELALTF_ISOLATION_WORKSPACE_H
#define QELALTF_ISOLATION_WORKSPACE_H

#include "platform/win32.h"
#if defined(_WIN32)
#include "contained/confinement_windows.h"
#endif

namespace isolation {

struct Workspace {
    char path[MAX_PATH];  // the name the add-in's file calls take; empty: none
#if defined(_WIN32)
    WCHAR wide[MAX_PATH];  // the same folder, for the helper's command line and environment
    // The helper's own SID, which the folder's security grants and the helper's token restricts
    // it to: made with the workspace, given to the helper's start.
    contained::HelperIdentity identity;
#endif
};

// The workspace's name in the platform's characters, for a helper's start.
#if defined(_WIN32)
inline const WCHAR* PlatformName(const Workspace& workspace) {
    return workspace.wide;
}
#else
inline const char* PlatformName(const Workspace& workspace) {
    return workspace.path;
}
#endif

// Makes a fresh workspace in the temporary folder into `workspace`: ERROR_SUCCESS, or why none could be made
// (the temporary folder's reason, a system's code, or ADDIN_ERROR_TEMP_FOLDER_TOO_LONG when a temporary
// file's name would not fit inside it).
DWORD MakeWorkspace(Workspace* workspace);

// Removes a workspace and every file in it, once the helper that wrote there has ended; an empty
// path is none, and the path is empty after.
void RemoveWorkspace(Workspace* workspace);

}  // namespace isolation

#endif
