// The Win32 services the add-in calls, one row each: the result type, the name, the parameters,
// the arguments as the parameters name them, the path the call is about (nullptr when none) and the
// service's failure result. Every list of the services is drawn from these rows: the POSIX layer's
// declarations are checked against them, the test seam wraps, counts and fails each of them, and
// the seam programs' link lines wrap exactly these names. A new service is a new row here.
//
// Include it with QEL_WIN32_SERVICE defined as the row should expand; it is undefined at the end.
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
QEL_WIN32_SERVICE(BOOL, IsDBCSLeadByte, (BYTE byte), (byte), nullptr, FALSE)
QEL_WIN32_SERVICE(BOOL, GetCPInfo, (UINT codePage, LPCPINFO info), (codePage, info), nullptr, FALSE)
QEL_WIN32_SERVICE(BOOL, IsProcessorFeaturePresent, (DWORD feature), (feature), nullptr, FALSE)
// clang-format on
#undef QEL_WIN32_SERVICE
