// The Win32 file, code-page and processor services the add-in calls, by their Win32 names. On
// Windows they are the system's own; elsewhere a small layer of ours provides the same services
// with the behaviour the add-in relies on. The add-in's file, code-page and entry code knows
// nothing else of its platform beyond the calling conventions its headers spell (ADDIN_CALL,
// QELTEXT_CALL). Isolation does: a helper process is started, contained and spoken to by one file
// per platform (contained/process_windows.cpp, process_posix.cpp), found and told of by another
// (isolation/system_windows.cpp, system_posix.cpp), and its settings come from the registry and
// the environment on Windows, from the environment natively.
#ifndef QELALTF_PLATFORM_WIN32_H
#define QELALTF_PLATFORM_WIN32_H

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include "platform/posix/win32_services.h"
#endif

#endif
