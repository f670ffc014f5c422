// What confines a conversion helper on Windows, made by the add-in before the helper runs: the
// helper's own identity (a SID of its own), the security its workspace folder is made with, the
// restricted token it runs with, its job's limits and its environment. StartProcess
// (process_windows.cpp) puts them together; the helper reads back what the system gave it
// (src/helper/confinement_windows.cpp) and says so before its library loads.
//
// Within the add-in's rules: nothing allocated (every record in the caller's buffer or on the
// stack), and only functions Windows XP's KERNEL32 and ADVAPI32 have. Integrity levels, which
// Windows has from Vista on, are given only where the system has them.
#ifndef QELALTF_CONTAINED_CONFINEMENT_WINDOWS_H
#define QELALTF_CONTAINED_CONFINEMENT_WINDOWS_H

#include <stddef.h>
#include <stdint.h>

#include "platform/win32.h"

namespace contained {

// A helper's own SID, S-1-9-Q-P-N-R (the resource manager's authority; Q a mark of this add-in's,
// P the host's process id, N a count of the identities it made, R random): the one restricting
// SID of the helper's token that no other process has, and the one its workspace grants. The
// add-in makes it once per helper, before the workspace and the token, which both need it.
struct HelperIdentity {
    alignas(4) unsigned char sid[8 + 4 * 4];
};

// Makes a new identity: ERROR_SUCCESS, or the system's code.
DWORD MakeHelperIdentity(HelperIdentity* identity);

// Whether the system has integrity levels (Windows Vista and later); the helper asks it too.
inline bool SystemHasIntegrityLevels() {
    OSVERSIONINFOW version = {};
    version.dwOSVersionInfoSize = sizeof version;
    return GetVersionExW(&version) && version.dwMajorVersion >= 6;
}

// The bytes WorkspaceSecurity needs at most.
constexpr size_t kWorkspaceSecurityBytes = 512;

// Builds, in `buffer` (at least kWorkspaceSecurityBytes, kept as long as `attributes` is used),
// the security a helper's workspace folder is made with (CreateDirectoryW's attributes): a DACL
// of its own, inherited by nothing above it, that grants full control to the host's user and to
// the helper's identity and to nobody else, inherited by every file made in it; and where the
// system has integrity levels, a low mandatory label, inherited too, so that a helper of low
// integrity may write there and nowhere else. The handle is not inheritable. False with the
// system's code in GetLastError().
bool WorkspaceSecurity(const HelperIdentity& identity, SECURITY_ATTRIBUTES* attributes, void* buffer,
                       size_t size);

// The bytes MakeHelperToken needs at most for its reading of the host's token (a user in some
// hundred groups); with more, the start fails with ERROR_INSUFFICIENT_BUFFER.
constexpr size_t kTokenScratchBytes = 16384;

// Makes the helper's primary token from the host's process token (see the reasoning in the
// source): ERROR_SUCCESS with `*token`, or the system's code. `scratch` holds what is read of the
// host's token for the time of the call.
DWORD MakeHelperToken(const HelperIdentity& identity, void* scratch, size_t scratchSize, HANDLE* token);

// Sets the confined helper's job's limits beside those it has (`flags`): no second process, at
// most `memoryMiB` of committed memory (0: no cap), and the UI restrictions. ERROR_SUCCESS, or
// the system's code.
DWORD ConfineJob(HANDLE job, DWORD flags, DWORD memoryMiB);

// The characters HelperEnvironment needs at most: the workspace's path twice and the system's
// folders and variables.
constexpr size_t kEnvironmentCharacters = 4096;

// Builds the helper's environment block (CREATE_UNICODE_ENVIRONMENT) in `block`: the system's
// variables (its folders from the system itself; the processor's and PATHEXT as the host has
// them), Path the system's folders, TEMP and TMP naming `workspace` (none: no TEMP or TMP);
// nothing else of the host's.
// ERROR_SUCCESS, or the system's code (ERROR_INSUFFICIENT_BUFFER when it does not fit).
DWORD HelperEnvironment(const WCHAR* workspace, WCHAR* block, size_t characters);

}  // namespace contained

#endif
