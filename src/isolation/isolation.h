// Conversion in helper processes: the conversion library's two calls made in a helper process
// (QELALTF-convert) rather than in the host's, so that a library that crashes, ends its process or
// hangs costs one document, never the host. Off unless an administrator or the host turns it on
// (settings.h); off, the add-in calls the library in the host's process, as it always has.
//
// An instance made while isolation is on is a larger block than the host's five words, which stay
// first: after them come its settings, the paths the helpers start from and the helpers it keeps
// idle for its next documents, each in a job object of its own. Such an instance is also kept on a list
// of the process's isolated instances, so that an entry given an instance can tell whether it is
// one (the block of an instance made while isolation was off is five words, and nothing may be
// read past them). Every document in flight has a helper to itself, taken from the idle ones or
// started for it, and given back after the call unless it failed.
//
// A call through a helper answers ERROR_SUCCESS with the library's answer, or the reason the call
// failed: the helper could not be started (ADDIN_ERROR_HELPER_*), its channel broke the protocol
// (ADDIN_ERROR_HELPER_BROKE_PROTOCOL), or the library crashed, ended the helper, or did not answer
// within the time limit (ADDIN_ERROR_LIBRARY_*), after which the helper is ended and the next call
// gets a new one. kInHostProcess: isolation is off for this call; the
// caller calls the library itself.
#ifndef QELALTF_ISOLATION_ISOLATION_H
#define QELALTF_ISOLATION_ISOLATION_H

#include <stdint.h>

#include "addin_interface.h"
#include "isolation/helper.h"
#include "isolation/workspace.h"
#include "platform/win32.h"

namespace isolation {

// No reason: the answer of a call that isolation does not take.
constexpr DWORD kInHostProcess = 0xFFFFFFFFu;

// CreateInstance's work: reads the settings; off, answers kInHostProcess and the caller makes the
// plain instance (and from then on, while no isolated instance lives, RecognizeIsolated given none
// answers kInHostProcess without reading the settings). On, makes the isolated instance from
// `services` into `*instance`: ERROR_SUCCESS, or ERROR_NOT_ENOUGH_MEMORY. A helper that cannot be
// found does not fail the instance: the instance keeps why, and each of its calls fails with that
// reason (ADDIN_ERROR_HELPER_*), never falling back to the host's process.
DWORD MakeIsolatedInstance(HostServices* services, HostServices** instance);

// DestroyInstance's work for an isolated instance, before it releases itself: ends its helpers and
// takes it off the list. False for any other instance, which is left alone.
bool EndIsolatedInstance(HostServices* instance);

// The library's recognition of `count` bytes (0 to 100), for Recognize with the `instance` it was
// given (any value: it is only compared with the isolated instances, never read unless it is one).
// Given none, it reads the settings and isolates the one call when they say on, unless an instance
// was made with isolation off and none made with it on lives: kInHostProcess then.
DWORD RecognizeIsolated(const void* instance, const void* bytes, int32_t count, int32_t* answer);

// A helper taken for one document's conversion, with the workspace the document is spooled into
// and the library writes its text in.
struct Lease {
    Helper helper;
    Workspace workspace;  // empty: none
    bool running;         // `helper` runs, and is the lease's to give back or end
};

// OpenDocument's first step: takes a helper of the instance for the document, idle or started now
// with a fresh workspace: ERROR_SUCCESS with the workspace to spool into in `lease`; kInHostProcess
// for an instance that is not isolated; or why no helper could be had.
DWORD TakeConversionHelper(HostServices* instance, Lease* lease);

// The library's conversion, in the leased helper, of the spooled document of `bytes` bytes at
// `documentPath` into `textPath`, both in the lease's workspace.
DWORD ConvertIsolated(HostServices* instance, Lease* lease, const char* documentPath, const char* textPath,
                      uint64_t bytes, int32_t* status);

// OpenDocument's last step, once it has taken the text out of the workspace or given up: gives a
// helper that answered cleanly back to the instance's idle ones with its workspace (or ends both,
// when it has served its documents), or removes the workspace of one that failed. Every lease
// taken is given back so, whatever became of the document.
void GiveBackConversionHelper(HostServices* instance, Lease* lease);

}  // namespace isolation

#endif
