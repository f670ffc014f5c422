// The system services the add-in calls, one row each. Every list of them is drawn from these rows:
// the POSIX layer's declarations are checked against them, the test seam wraps and counts each
// native one and fails each that can fail, the seam programs' link lines wrap exactly these names,
// and the DLL's contract check allows exactly the Windows ones among its imports. A new service is
// a new row here.
//
// Three kinds of row, each read only by the consumers that need it:
//
//   QEL_WIN32_SERVICE(Result, Name, Parameters, Arguments, Path, FailureResult)
//     A Win32 service of the add-in's file and code-page code, on both platforms: KERNEL32's on
//     Windows, the POSIX layer's (src/platform/posix/) natively. The result type, the name, the
//     parameters, the arguments as the parameters name them, the path the call is about (nullptr
//     when none) and the service's failure result.
//
//   QEL_WINDOWS_SERVICE(Library, Result, Name, Parameters)
//     A service only the Windows build calls, imported from Library (KERNEL32 or ADVAPI32):
//     isolation's process, job, pipe and event-log calls, the settings' registry and environment,
//     the last error and the stack guard's seed. Natively the POSIX rows below do their work, and
//     the POSIX layer provides none of them. The functions newer than Windows XP that isolation
//     uses (InitializeProcThreadAttributeList, UpdateProcThreadAttribute,
//     DeleteProcThreadAttributeList) are no rows: they are looked up at run time through
//     GetProcAddress, never imported.
//
//   QEL_POSIX_SERVICE(Result, Name, Parameters, Arguments, Path, FailureResult, Errno)
//     A call of the C library that only the native build makes (isolation's helper processes),
//     whose failure the add-in must survive; and isolation's clock, which cannot fail and is a row
//     so that the seam can move it forward. FailureResult is its failure result; Errno the error a
//     real failure of it sets in errno, or 0 where the call answers its error as its result (the
//     posix_spawn family: FailureResult is then that error) or sets none (dladdr). fcntl's third
//     argument comes through its `...`: a consumer that expands the arguments defines
//     QEL_VARIADIC_ARGUMENT(Last, Type) to read it. Left out, as calls that cannot fail where the
//     add-in makes them and that nothing needs to move: sched_yield (Linux's always succeeds),
//     sigemptyset and sigfillset (fail only for a null set), posix_spawn_file_actions_destroy and
//     posix_spawnattr_destroy (fail only for an object never initialized, and their answer is not
//     read), and getenv, which has no failure: its null answer is a setting, "not set", which the
//     suites run both ways.
//
// Include it with the kinds a consumer reads defined as their rows should expand; the others expand
// to nothing. All three are undefined at the end. A consumer that expands the types of the POSIX
// rows includes the C library's headers that declare them first (test/seam/platform_seam.cpp).
#ifndef QEL_WIN32_SERVICE
#define QEL_WIN32_SERVICE(Result, Name, Parameters, Arguments, Path, FailureResult)
#endif
#ifndef QEL_WINDOWS_SERVICE
#define QEL_WINDOWS_SERVICE(Library, Result, Name, Parameters)
#endif
#ifndef QEL_POSIX_SERVICE
#define QEL_POSIX_SERVICE(Result, Name, Parameters, Arguments, Path, FailureResult, Errno)
#endif
// clang-format off
QEL_WIN32_SERVICE(DWORD, GetTempPathW, (DWORD size, LPWSTR buffer), (size, buffer), nullptr, 0)
QEL_WIN32_SERVICE(DWORD, GetShortPathNameW, (LPCWSTR longPath, LPWSTR shortPath, DWORD size), (longPath, shortPath, size), nullptr, 0)
QEL_WIN32_SERVICE(int, WideCharToMultiByte, (UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR multi, int multiSize, LPCSTR defaultChar, LPBOOL usedDefault), (codePage, flags, wide, wideLength, multi, multiSize, defaultChar, usedDefault), nullptr, 0)
QEL_WIN32_SERVICE(UINT, GetTempFileNameA, (LPCSTR directory, LPCSTR prefix, UINT unique, LPSTR path), (directory, prefix, unique, path), directory, 0)
QEL_WIN32_SERVICE(HANDLE, CreateFileA, (LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags, HANDLE templateFile), (path, access, shareMode, security, disposition, flags, templateFile), path, INVALID_HANDLE_VALUE)
QEL_WIN32_SERVICE(BOOL, WriteFile, (HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped), (file, buffer, count, written, overlapped), nullptr, FALSE)
QEL_WIN32_SERVICE(BOOL, ReadFile, (HANDLE file, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped), (file, buffer, count, read, overlapped), nullptr, FALSE)
QEL_WIN32_SERVICE(BOOL, CloseHandle, (HANDLE handle), (handle), nullptr, FALSE)
QEL_WIN32_SERVICE(BOOL, DeleteFileA, (LPCSTR path), (path), path, FALSE)
QEL_WIN32_SERVICE(DWORD, GetFileAttributesA, (LPCSTR path), (path), path, INVALID_FILE_ATTRIBUTES)
// The workspace a helper converts in (src/isolation/workspace.cpp): made, its text moved out,
// emptied and removed.
QEL_WIN32_SERVICE(BOOL, CreateDirectoryA, (LPCSTR path, LPSECURITY_ATTRIBUTES security), (path, security), path, FALSE)
QEL_WIN32_SERVICE(BOOL, RemoveDirectoryA, (LPCSTR path), (path), path, FALSE)
QEL_WIN32_SERVICE(BOOL, MoveFileA, (LPCSTR from, LPCSTR to), (from, to), from, FALSE)
QEL_WIN32_SERVICE(HANDLE, FindFirstFileA, (LPCSTR pattern, LPWIN32_FIND_DATAA found), (pattern, found), pattern, INVALID_HANDLE_VALUE)
QEL_WIN32_SERVICE(BOOL, FindNextFileA, (HANDLE search, LPWIN32_FIND_DATAA found), (search, found), nullptr, FALSE)
QEL_WIN32_SERVICE(BOOL, FindClose, (HANDLE search), (search), nullptr, FALSE)
QEL_WIN32_SERVICE(BOOL, IsDBCSLeadByte, (BYTE byte), (byte), nullptr, FALSE)
QEL_WIN32_SERVICE(BOOL, GetCPInfo, (UINT codePage, LPCPINFO info), (codePage, info), nullptr, FALSE)
QEL_WIN32_SERVICE(BOOL, IsProcessorFeaturePresent, (DWORD feature), (feature), nullptr, FALSE)

// The last error, and the stack guard's seed and its failure (src/hardening/).
QEL_WINDOWS_SERVICE(KERNEL32, DWORD, GetLastError, (void))
QEL_WINDOWS_SERVICE(KERNEL32, void, SetLastError, (DWORD code))
QEL_WINDOWS_SERVICE(ADVAPI32, BOOLEAN, SystemFunction036, (PVOID buffer, ULONG size))
QEL_WINDOWS_SERVICE(KERNEL32, BOOL, QueryPerformanceCounter, (LARGE_INTEGER* counter))
QEL_WINDOWS_SERVICE(KERNEL32, DWORD, GetCurrentProcessId, (void))
QEL_WINDOWS_SERVICE(KERNEL32, HANDLE, GetCurrentProcess, (void))
QEL_WINDOWS_SERVICE(KERNEL32, BOOL, TerminateProcess, (HANDLE process, UINT exitCode))
// The settings (src/isolation/settings.h).
QEL_WINDOWS_SERVICE(ADVAPI32, LONG, RegOpenKeyExW, (HKEY key, LPCWSTR subKey, DWORD options, REGSAM access, PHKEY opened))
QEL_WINDOWS_SERVICE(ADVAPI32, LONG, RegQueryValueExW, (HKEY key, LPCWSTR name, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD size))
QEL_WINDOWS_SERVICE(ADVAPI32, LONG, RegCloseKey, (HKEY key))
QEL_WINDOWS_SERVICE(KERNEL32, DWORD, GetEnvironmentVariableW, (LPCWSTR name, LPWSTR buffer, DWORD size))
// Isolation's helper processes (src/isolation/system_windows.cpp: where they are, and what is told
// of them; src/contained/process_windows.cpp: their start in a job of their own, their channel,
// their end).
QEL_WINDOWS_SERVICE(KERNEL32, BOOL, GetModuleHandleExW, (DWORD flags, LPCWSTR name, HMODULE* module))
QEL_WINDOWS_SERVICE(KERNEL32, DWORD, GetModuleFileNameW, (HMODULE module, LPWSTR path, DWORD size))
QEL_WINDOWS_SERVICE(KERNEL32, DWORD, GetFileAttributesW, (LPCWSTR path))
QEL_WINDOWS_SERVICE(KERNEL32, HMODULE, GetModuleHandleW, (LPCWSTR name))
QEL_WINDOWS_SERVICE(KERNEL32, FARPROC, GetProcAddress, (HMODULE module, LPCSTR name))
QEL_WINDOWS_SERVICE(KERNEL32, HANDLE, CreateJobObjectW, (LPSECURITY_ATTRIBUTES security, LPCWSTR name))
QEL_WINDOWS_SERVICE(KERNEL32, BOOL, SetInformationJobObject, (HANDLE job, JOBOBJECTINFOCLASS kind, LPVOID information, DWORD size))
QEL_WINDOWS_SERVICE(KERNEL32, HANDLE, CreateEventW, (LPSECURITY_ATTRIBUTES security, BOOL manualReset, BOOL signalled, LPCWSTR name))
QEL_WINDOWS_SERVICE(KERNEL32, HANDLE, CreateNamedPipeW, (LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD instances, DWORD outSize, DWORD inSize, DWORD timeout, LPSECURITY_ATTRIBUTES security))
QEL_WINDOWS_SERVICE(KERNEL32, HANDLE, CreateFileW, (LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags, HANDLE templateFile))
QEL_WINDOWS_SERVICE(KERNEL32, BOOL, CreateProcessW, (LPCWSTR program, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processSecurity, LPSECURITY_ATTRIBUTES threadSecurity, BOOL inherit, DWORD flags, LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION started))
QEL_WINDOWS_SERVICE(KERNEL32, void, Sleep, (DWORD milliseconds))
QEL_WINDOWS_SERVICE(KERNEL32, BOOL, AssignProcessToJobObject, (HANDLE job, HANDLE process))
QEL_WINDOWS_SERVICE(KERNEL32, DWORD, ResumeThread, (HANDLE thread))
QEL_WINDOWS_SERVICE(KERNEL32, BOOL, ResetEvent, (HANDLE event))
QEL_WINDOWS_SERVICE(KERNEL32, DWORD, WaitForSingleObject, (HANDLE object, DWORD milliseconds))
QEL_WINDOWS_SERVICE(KERNEL32, DWORD, WaitForMultipleObjects, (DWORD count, const HANDLE* objects, BOOL all, DWORD milliseconds))
QEL_WINDOWS_SERVICE(KERNEL32, BOOL, GetOverlappedResult, (HANDLE file, LPOVERLAPPED overlapped, LPDWORD moved, BOOL wait))
QEL_WINDOWS_SERVICE(KERNEL32, BOOL, PeekNamedPipe, (HANDLE pipe, LPVOID buffer, DWORD size, LPDWORD read, LPDWORD available, LPDWORD leftInMessage))
QEL_WINDOWS_SERVICE(KERNEL32, BOOL, GetExitCodeProcess, (HANDLE process, LPDWORD code))
QEL_WINDOWS_SERVICE(KERNEL32, BOOL, TerminateJobObject, (HANDLE job, UINT exitCode))
QEL_WINDOWS_SERVICE(KERNEL32, DWORD, GetTickCount, (void))
QEL_WINDOWS_SERVICE(KERNEL32, HANDLE, CreateIoCompletionPort, (HANDLE file, HANDLE port, ULONG_PTR key, DWORD threads))
QEL_WINDOWS_SERVICE(KERNEL32, BOOL, GetQueuedCompletionStatus, (HANDLE port, LPDWORD count, PULONG_PTR key, LPOVERLAPPED* overlapped, DWORD milliseconds))
// A confined helper's start (src/contained/confinement_windows.cpp): its identity, its workspace's
// security, its restricted token, its environment, and whether the system has integrity levels.
QEL_WINDOWS_SERVICE(KERNEL32, UINT, GetSystemDirectoryW, (LPWSTR buffer, UINT size))
QEL_WINDOWS_SERVICE(KERNEL32, UINT, GetSystemWindowsDirectoryW, (LPWSTR buffer, UINT size))
QEL_WINDOWS_SERVICE(KERNEL32, BOOL, GetVersionExW, (LPOSVERSIONINFOW version))
QEL_WINDOWS_SERVICE(ADVAPI32, BOOL, OpenProcessToken, (HANDLE process, DWORD access, PHANDLE token))
QEL_WINDOWS_SERVICE(ADVAPI32, BOOL, GetTokenInformation, (HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information, DWORD size, PDWORD needed))
QEL_WINDOWS_SERVICE(ADVAPI32, BOOL, SetTokenInformation, (HANDLE token, TOKEN_INFORMATION_CLASS kind, LPVOID information, DWORD size))
QEL_WINDOWS_SERVICE(ADVAPI32, BOOL, CreateRestrictedToken, (HANDLE token, DWORD flags, DWORD disableCount, PSID_AND_ATTRIBUTES disable, DWORD deleteCount, PLUID_AND_ATTRIBUTES privileges, DWORD restrictCount, PSID_AND_ATTRIBUTES restrict, PHANDLE made))
QEL_WINDOWS_SERVICE(ADVAPI32, BOOL, CreateProcessAsUserW, (HANDLE token, LPCWSTR program, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processSecurity, LPSECURITY_ATTRIBUTES threadSecurity, BOOL inherit, DWORD flags, LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup, LPPROCESS_INFORMATION started))
QEL_WINDOWS_SERVICE(ADVAPI32, BOOL, CreateWellKnownSid, (WELL_KNOWN_SID_TYPE type, PSID domain, PSID sid, DWORD* size))
QEL_WINDOWS_SERVICE(ADVAPI32, BOOL, InitializeSid, (PSID sid, PSID_IDENTIFIER_AUTHORITY authority, BYTE count))
QEL_WINDOWS_SERVICE(ADVAPI32, PDWORD, GetSidSubAuthority, (PSID sid, DWORD index))
QEL_WINDOWS_SERVICE(ADVAPI32, DWORD, GetLengthSid, (PSID sid))
QEL_WINDOWS_SERVICE(ADVAPI32, BOOL, EqualSid, (PSID first, PSID second))
QEL_WINDOWS_SERVICE(ADVAPI32, BOOL, InitializeAcl, (PACL acl, DWORD size, DWORD revision))
QEL_WINDOWS_SERVICE(ADVAPI32, BOOL, AddAccessAllowedAce, (PACL acl, DWORD revision, DWORD access, PSID sid))
QEL_WINDOWS_SERVICE(ADVAPI32, BOOL, AddAccessAllowedAceEx, (PACL acl, DWORD revision, DWORD flags, DWORD access, PSID sid))
QEL_WINDOWS_SERVICE(ADVAPI32, BOOL, AddAce, (PACL acl, DWORD revision, DWORD start, LPVOID aces, DWORD size))
QEL_WINDOWS_SERVICE(ADVAPI32, BOOL, InitializeSecurityDescriptor, (PSECURITY_DESCRIPTOR descriptor, DWORD revision))
QEL_WINDOWS_SERVICE(ADVAPI32, BOOL, SetSecurityDescriptorDacl, (PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL defaulted))
QEL_WINDOWS_SERVICE(ADVAPI32, BOOL, SetSecurityDescriptorSacl, (PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL sacl, BOOL defaulted))
QEL_WINDOWS_SERVICE(ADVAPI32, BOOL, SetSecurityDescriptorControl, (PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL mask, SECURITY_DESCRIPTOR_CONTROL bits))
QEL_WINDOWS_SERVICE(KERNEL32, void, OutputDebugStringW, (LPCWSTR text))
QEL_WINDOWS_SERVICE(ADVAPI32, HANDLE, RegisterEventSourceW, (LPCWSTR server, LPCWSTR source))
QEL_WINDOWS_SERVICE(ADVAPI32, BOOL, ReportEventW, (HANDLE log, WORD type, WORD category, DWORD event, PSID user, WORD stringCount, DWORD dataSize, LPCWSTR* strings, LPVOID data))
QEL_WINDOWS_SERVICE(ADVAPI32, BOOL, DeregisterEventSource, (HANDLE log))

// Isolation's helper processes natively (src/isolation/system_posix.cpp: where they are, and what
// is told of them; src/contained/process_posix.cpp: their start in a process group of their own,
// their channel, their end).
QEL_POSIX_SERVICE(int, dladdr, (const void* address, Dl_info* info), (address, info), nullptr, 0, 0)
QEL_POSIX_SERVICE(ssize_t, readlink, (const char* path, char* target, size_t size), (path, target, size), path, -1, EACCES)
QEL_POSIX_SERVICE(int, access, (const char* path, int mode), (path, mode), path, -1, EACCES)
QEL_POSIX_SERVICE(int, socketpair, (int domain, int type, int protocol, int* ends), (domain, type, protocol, ends), nullptr, -1, EMFILE)
QEL_POSIX_SERVICE(int, fcntl, (int fd, int command, ...), (fd, command, QEL_VARIADIC_ARGUMENT(command, int)), nullptr, -1, EMFILE)
QEL_POSIX_SERVICE(int, posix_spawn_file_actions_init, (posix_spawn_file_actions_t* actions), (actions), nullptr, ENOMEM, 0)
QEL_POSIX_SERVICE(int, posix_spawnattr_init, (posix_spawnattr_t* attributes), (attributes), nullptr, ENOMEM, 0)
QEL_POSIX_SERVICE(int, posix_spawn_file_actions_adddup2, (posix_spawn_file_actions_t* actions, int fd, int to), (actions, fd, to), nullptr, ENOMEM, 0)
QEL_POSIX_SERVICE(int, posix_spawn_file_actions_addclosefrom_np, (posix_spawn_file_actions_t* actions, int from), (actions, from), nullptr, ENOMEM, 0)
QEL_POSIX_SERVICE(int, posix_spawn_file_actions_addopen, (posix_spawn_file_actions_t* actions, int fd, const char* path, int flags, mode_t mode), (actions, fd, path, flags, mode), path, ENOMEM, 0)
QEL_POSIX_SERVICE(int, posix_spawn_file_actions_addchdir_np, (posix_spawn_file_actions_t* actions, const char* path), (actions, path), path, ENOMEM, 0)
QEL_POSIX_SERVICE(int, posix_spawnattr_setflags, (posix_spawnattr_t* attributes, short flags), (attributes, flags), nullptr, EINVAL, 0)
QEL_POSIX_SERVICE(int, posix_spawnattr_setpgroup, (posix_spawnattr_t* attributes, pid_t group), (attributes, group), nullptr, EINVAL, 0)
QEL_POSIX_SERVICE(int, posix_spawnattr_setsigmask, (posix_spawnattr_t* attributes, const sigset_t* mask), (attributes, mask), nullptr, EINVAL, 0)
QEL_POSIX_SERVICE(int, posix_spawnattr_setsigdefault, (posix_spawnattr_t* attributes, const sigset_t* signals), (attributes, signals), nullptr, EINVAL, 0)
QEL_POSIX_SERVICE(int, posix_spawn, (pid_t* child, const char* path, const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attributes, char* const* argv, char* const* envp), (child, path, actions, attributes, argv, envp), path, EAGAIN, 0)
QEL_POSIX_SERVICE(int, pidfd_open, (pid_t process, unsigned int flags), (process, flags), nullptr, -1, EMFILE)
QEL_POSIX_SERVICE(int, poll, (struct pollfd* watched, nfds_t count, int milliseconds), (watched, count, milliseconds), nullptr, -1, ENOMEM)
QEL_POSIX_SERVICE(ssize_t, send, (int fd, const void* bytes, size_t count, int flags), (fd, bytes, count, flags), nullptr, -1, ENOBUFS)
QEL_POSIX_SERVICE(ssize_t, recv, (int fd, void* bytes, size_t count, int flags), (fd, bytes, count, flags), nullptr, -1, ENOMEM)
QEL_POSIX_SERVICE(int, waitid, (idtype_t kind, id_t id, siginfo_t* info, int options), (kind, id, info, options), nullptr, -1, ECHILD)
QEL_POSIX_SERVICE(pid_t, wait4, (pid_t process, int* status, int options, struct rusage* usage), (process, status, options, usage), nullptr, -1, ECHILD)
QEL_POSIX_SERVICE(int, nanosleep, (const struct timespec* pause, struct timespec* left), (pause, left), nullptr, -1, EINTR)
QEL_POSIX_SERVICE(int, kill, (pid_t process, int number), (process, number), nullptr, -1, ESRCH)
QEL_POSIX_SERVICE(int, close, (int fd), (fd), nullptr, -1, EIO)
QEL_POSIX_SERVICE(ssize_t, write, (int fd, const void* bytes, size_t count), (fd, bytes, count), nullptr, -1, ENOSPC)
// Isolation's clock (contained::Now), which has no failure: CLOCK_MONOTONIC is always there and
// the add-in gives it a timespec of its own, the two things it can fail for. A row so that the
// seam moves it forward, as time that passes between a host's calls (how long a helper has been
// idle); the seam gives it no way to fail. Its failure result and errno are a missing clock's.
QEL_POSIX_SERVICE(int, clock_gettime, (clockid_t clock, struct timespec* now), (clock, now), nullptr, -1, EINVAL)
// clang-format on
#undef QEL_WIN32_SERVICE
#undef QEL_WINDOWS_SERVICE
#undef QEL_POSIX_SERVICE
