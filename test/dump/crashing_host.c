/*
 * crashing_host.c: a host that crashes with the add-in on its stack, and writes a minidump of the
 * crash from its unhandled-exception filter as a host should, for check_dump.sh to read back with
 * the symbol store alone. Plain C against the shipped header, as a host developer builds one.
 *
 *   crashing_host ADDIN DOCUMENT DUMP addin|callback
 *
 *   addin      ReadText is handed a chunk record that the host has already given back: the fault
 *              is the add-in's, in ReadText, writing to it.
 *   callback   the host's own Read callback faults while OpenDocument spools the document: the
 *              fault is the host's, with the add-in's frames between it and main.
 *
 * Exit status: 3 the crash came and DUMP was written; 4 the crash came but no dump could be
 * written; 2 the add-in could not be loaded or used; 1 the case did not crash.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
/* After windows.h, which it needs. */
#include <dbghelp.h>

#include "addin_interface.h"

#ifndef LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#endif
#ifndef LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000
#endif

/* What README recommends that a host writes: the stacks, the module list and the exception
 * (MiniDumpNormal), the memory the stacks point to, so that a frame's records can be read
 * (MiniDumpWithIndirectlyReferencedMemory), and the modules unloaded before the crash. */
static const MINIDUMP_TYPE kDumpType =
    (MINIDUMP_TYPE)(MiniDumpNormal | MiniDumpWithIndirectlyReferencedMemory | MiniDumpWithUnloadedModules);

enum { kCrashedAndDumped = 3, kCrashedWithoutDump = 4 };

static wchar_t g_dumpPath[MAX_PATH];

/* The last chance, as a host's: the dump, then the end of the process with the exception's code
 * told. It never returns, so that no crash dialog and no debugger of the system starts. */
static LONG WINAPI WriteDumpAndExit(EXCEPTION_POINTERS* pointers) {
    const DWORD code = pointers->ExceptionRecord->ExceptionCode;
    MINIDUMP_EXCEPTION_INFORMATION exception = {GetCurrentThreadId(), pointers, FALSE};
    HANDLE file = CreateFileW(g_dumpPath, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    BOOL written = FALSE;
    DWORD error = GetLastError();
    if (file != INVALID_HANDLE_VALUE) {
        written = MiniDumpWriteDump(GetCurrentProcess(), GetCurrentProcessId(), file, kDumpType, &exception,
                                    NULL, NULL);
        error = GetLastError();
        CloseHandle(file);
    }
    if (written) {
        fprintf(stderr, "crashing_host: exception 0x%08lX at %p; minidump written to %ls\n", code,
                pointers->ExceptionRecord->ExceptionAddress, g_dumpPath);
    } else {
        fprintf(stderr, "crashing_host: exception 0x%08lX at %p; no minidump written to %ls (error %lu)\n",
                code, pointers->ExceptionRecord->ExceptionAddress, g_dumpPath, error);
    }
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), written ? kCrashedAndDumped : kCrashedWithoutDump);
    return EXCEPTION_EXECUTE_HANDLER;
}

static void* ADDIN_CALL Allocate(HostServices* services, uint32_t size) {
    (void)services;
    return malloc(size);
}

static void ADDIN_CALL Release(HostServices* services, void* block) {
    (void)services;
    free(block);
}

/* The document's file in word 0. */
static int32_t ADDIN_CALL Read(HostSource* source, void* buffer, int32_t capacity) {
    DWORD count = 0;
    if (!ReadFile((HANDLE)source->hostWord0, buffer, (DWORD)capacity, &count, NULL)) return -1;
    return (int32_t)count;
}

/* The host's fault: a Read whose context (word 1) it never set. */
static int32_t ADDIN_CALL ReadThroughMissingContext(HostSource* source, void* buffer, int32_t capacity) {
    volatile int32_t* position = (volatile int32_t*)source->hostWord1;
    *position += capacity;
    return Read(source, buffer, capacity);
}

/* A chunk record in a page the host has given back to the system, as a dangling pointer is. */
static TextChunk* GivenBackChunk(void) {
    void* page = VirtualAlloc(NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (page != NULL) VirtualFree(page, 0, MEM_RELEASE);
    return (TextChunk*)page;
}

static int Crash(const AddinInterface* table, const wchar_t* documentPath, const char* kind) {
    HANDLE document = CreateFileW(documentPath, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (document == INVALID_HANDLE_VALUE) {
        fprintf(stderr, "crashing_host: cannot open %ls (error %lu)\n", documentPath, GetLastError());
        return 2;
    }
    HostServices services = {0};
    services.Allocate = Allocate;
    services.Release = Release;
    HostServices* instance = table->CreateInstance(&services, NULL);
    HostSource source = {0};
    source.hostWord0 = document;
    source.Read = strcmp(kind, "callback") == 0 ? ReadThroughMissingContext : Read;
    DocumentState* state = instance != NULL ? table->OpenDocument(instance, &source, NULL, NULL) : NULL;
    if (state == NULL) {
        fprintf(stderr, "crashing_host: the add-in opened no document (error %lu)\n", GetLastError());
        return 2;
    }
    table->ReadText(instance, state, GivenBackChunk());
    fprintf(stderr, "crashing_host: the %s case did not crash\n", kind);
    return 1;
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 5 || (wcscmp(argv[4], L"addin") != 0 && wcscmp(argv[4], L"callback") != 0)) {
        fprintf(stderr, "usage: crashing_host ADDIN DOCUMENT DUMP addin|callback\n");
        return 2;
    }
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(WriteDumpAndExit);
    wcsncpy(g_dumpPath, argv[3], MAX_PATH - 1);

    HMODULE addin =
        LoadLibraryExW(argv[1], NULL, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    GetAddinInterfaceFunction getInterface =
        addin != NULL ? (GetAddinInterfaceFunction)(void (*)(void))GetProcAddress(addin, ADDIN_EXPORT_NAME)
                      : NULL;
    AddinInterface table;
    if (getInterface == NULL || getInterface(&table) == NULL) {
        fprintf(stderr, "crashing_host: cannot load the add-in %ls (error %lu)\n", argv[1], GetLastError());
        return 2;
    }
    char kind[16];
    WideCharToMultiByte(CP_ACP, 0, argv[4], -1, kind, sizeof kind, NULL, NULL);
    return Crash(&table, argv[2], kind);
}
