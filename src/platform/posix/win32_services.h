// The Win32 services the add-in uses, for POSIX systems: the types, constants and calls as
// Windows declares them, limited to what the add-in asks of them.
#ifndef QELALTF_PLATFORM_POSIX_WIN32_SERVICES_H
#define QELALTF_PLATFORM_POSIX_WIN32_SERVICES_H

#include <stdint.h>

typedef int BOOL;
typedef unsigned char BYTE;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef void* HANDLE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef uint16_t WCHAR;  // UTF-16 on Windows; here a path's bytes, one to a WCHAR
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef BOOL* LPBOOL;
typedef DWORD* LPDWORD;
typedef struct _SECURITY_ATTRIBUTES SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;
typedef struct _OVERLAPPED OVERLAPPED, *LPOVERLAPPED;

#define TRUE 1
#define FALSE 0
#define MAX_PATH 260
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define CP_ACP 0u
#define WC_NO_BEST_FIT_CHARS 0x00000400u
#define MAX_LEADBYTES 12
#define MAX_DEFAULTCHAR 2
#define PF_XMMI64_INSTRUCTIONS_AVAILABLE 10u

// The last-error codes the services below set, and those the test seam has them fail with, by
// Windows' numbers.
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_PATH_NOT_FOUND 3u
#define ERROR_TOO_MANY_OPEN_FILES 4u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_WRITE_PROTECT 19u
#define ERROR_WRITE_FAULT 29u
#define ERROR_READ_FAULT 30u
#define ERROR_GEN_FAILURE 31u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_LOCK_VIOLATION 33u
#define ERROR_NO_MORE_FILES 18u
#define ERROR_FILE_EXISTS 80u
#define ERROR_DIR_NOT_EMPTY 145u
#define ERROR_ALREADY_EXISTS 183u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_BUFFER_OVERFLOW 111u
#define ERROR_DISK_FULL 112u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_INVALID_NAME 123u
#define ERROR_ENVVAR_NOT_FOUND 203u
#define ERROR_FILENAME_EXCED_RANGE 206u
#define ERROR_DIRECTORY 267u
#define ERROR_NO_UNICODE_TRANSLATION 1113u
#define ERROR_IO_DEVICE 1117u
#define ERROR_CANT_RESOLVE_FILENAME 1921u

typedef struct _cpinfo {
    UINT MaxCharSize;
    BYTE DefaultChar[MAX_DEFAULTCHAR];
    BYTE LeadByte[MAX_LEADBYTES];
} CPINFO, *LPCPINFO;

#ifdef __cplusplus
extern "C" {
#endif

// The calling thread's last error, as Windows keeps it. Each service below that fails sets the
// code its Win32 twin sets for the same cause; none clears it. They are no services that can fail,
// and so are not among the listed ones that the test seam counts and fails.
DWORD GetLastError(void);
void SetLastError(DWORD code);

// The temporary directory (TMPDIR, else /tmp), ending in '/', each byte of it one WCHAR: paths
// here are bytes. Returns its length when it fits in `size` WCHARs with the terminating zero, the
// size it needs when it does not, 0 on failure.
DWORD GetTempPathW(DWORD size, LPWSTR buffer);

// Paths here have no other form: copies `longPath` (`shortPath` may be the same buffer) when it
// names something that exists, as only such a path has a short form on Windows, and answers like
// GetTempPathW; 0 when `longPath` is null, too long or names nothing.
DWORD GetShortPathNameW(LPCWSTR longPath, LPWSTR shortPath, DWORD size);

// CP_ACP and a zero-terminated `wide` (`wideLength` -1) only; anything else fails. Each WCHAR
// below 256 is its byte, any other becomes '?' and sets `*usedDefault`. Returns the bytes written
// with the zero, or 0 when they do not fit in `multiSize`. The flags change nothing: no character
// here has a best fit.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wide, int wideLength, LPSTR multi, int multiSize,
                        LPCSTR defaultChar, LPBOOL usedDefault);

// With `unique` 0: creates a new empty file "<dir>/<pfx><XXXX>.tmp" (three characters of the
// prefix, four hex digits, never 0000), writes its path to `path` (MAX_PATH bytes) and returns the
// number; 0 on failure. The numbers tried start after the last name the process made, as on
// Windows. A nonzero `unique` only builds the name.
UINT GetTempFileNameA(LPCSTR directory, LPCSTR prefix, UINT unique, LPSTR path);

// Opens an existing file for reading only or writing only, without sharing (OPEN_EXISTING, share
// mode 0). Anything else fails. Returns INVALID_HANDLE_VALUE on failure; a handle is never 0.
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES security,
                   DWORD disposition, DWORD flags, HANDLE templateFile);

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD count, LPDWORD written, LPOVERLAPPED overlapped);
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD count, LPDWORD read, LPOVERLAPPED overlapped);
BOOL CloseHandle(HANDLE handle);
BOOL DeleteFileA(LPCSTR path);

// INVALID_FILE_ATTRIBUTES when nothing exists at `path`.
DWORD GetFileAttributesA(LPCSTR path);

// A folder readable, writable and searchable by its owner alone (mode 0700), `security` null only;
// ERROR_ALREADY_EXISTS when anything is at `path`.
BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES security);
// An empty folder only: ERROR_DIR_NOT_EMPTY otherwise.
BOOL RemoveDirectoryA(LPCSTR path);
// Renames a file, never over another: ERROR_ALREADY_EXISTS when anything is at `to`.
BOOL MoveFileA(LPCSTR from, LPCSTR to);

// What a folder's search finds: the two fields the add-in reads.
typedef struct _WIN32_FIND_DATAA {
    DWORD dwFileAttributes;
    char cFileName[MAX_PATH];
} WIN32_FIND_DATAA, *LPWIN32_FIND_DATAA;

// The entries of a folder, "." and ".." among them, in no order: `pattern` is "<folder>/*" only.
// ERROR_NO_MORE_FILES after the last.
HANDLE FindFirstFileA(LPCSTR pattern, LPWIN32_FIND_DATAA found);
BOOL FindNextFileA(HANDLE search, LPWIN32_FIND_DATAA found);
BOOL FindClose(HANDLE search);

// Whether `byte` begins a double-byte character in the ANSI code page, which is taken from the
// character set of the locale in LC_ALL, LC_CTYPE or LANG when the process first asks: Shift_JIS
// gives 932, GBK 936, EUC-KR 949, Big5 950; anything else a single-byte page with no lead bytes.
BOOL IsDBCSLeadByte(BYTE byte);

// For CP_ACP alone: the ANSI code page's lead-byte ranges, as pairs of first and last byte ended by
// a pair of zeros (no pair for a single-byte page), its largest character size and '?' as its
// default character. Any other code page fails.
BOOL GetCPInfo(UINT codePage, LPCPINFO info);

// PF_XMMI64_INSTRUCTIONS_AVAILABLE: whether the processor runs SSE2 instructions. Every other
// feature is answered FALSE.
BOOL IsProcessorFeaturePresent(DWORD feature);

#ifdef __cplusplus
}
#endif

#endif
