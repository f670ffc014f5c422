/*
 * sample_host.c: a complete host of QELALTF.dll, in C. It prints the text of one document.
 *
 * Build, with include/addin_interface.h of the package (no import library: the add-in is loaded
 * at run time):
 *   MinGW-w64 gcc:  gcc -std=c11 -municode -I include samples/sample_host.c -o sample_host.exe
 *   MSVC:           cl /nologo /W4 /I include samples\sample_host.c
 * A 32-bit host loads the win32 QELALTF.dll, a 64-bit host the win64 one.
 *
 * Usage: sample_host PATH\TO\QELALTF.dll DOCUMENT
 * Exit status: 0 the text was printed; 1 the add-in gave no text for the document (the reason is
 * on standard error); 2 the add-in or the document could not be used.
 *
 * The text is bytes in this process's ANSI code page (GetACP()), as QELTEXT.dll wrote them. To a
 * file or a pipe they go as they are. A console shows characters, and its own code page is the
 * OEM one: there each chunk is made UTF-16 and written with WriteConsoleW.
 *
 * One thread: a host that converts on several shares the instance between them, or gives each its
 * own, as the header's THREADS says; malloc and free, its Allocate and Release here, are
 * thread-safe.
 */
#include <fcntl.h>
#include <io.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "addin_interface.h"

/* Windows 8 and later, and Windows 7 with KB2533623; older headers lack them. */
#ifndef LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#endif
#ifndef LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000
#endif

/* Every callback takes ADDIN_CALL, the add-in's calling convention. The add-in calls them inside its
 * entries, on the calling thread. */
static void* ADDIN_CALL Allocate(HostServices* services, uint32_t size) {
    (void)services; /* the instance, not this program's record: context goes in hostWord0, 3, 4 */
    return malloc(size);
}

static void ADDIN_CALL Release(HostServices* services, void* block) {
    (void)services;
    free(block);
}

/* The source's own words carry the host's context: the open file, and where to keep the reason
 * when reading it fails. No count says "failed": fewer bytes than asked would end the document
 * early and have a truncated copy converted, so a failed read answers -1, for which the add-in
 * fails the document (ADDIN_ERROR_SOURCE_BROKE_CONTRACT) instead. */
static int32_t ADDIN_CALL Read(HostSource* source, void* buffer, int32_t capacity) {
    DWORD count = 0;
    if (!ReadFile((HANDLE)source->hostWord0, buffer, (DWORD)capacity, &count, NULL)) {
        *(DWORD*)source->hostWord1 = GetLastError();
        return -1;
    }
    return (int32_t)count;
}

/* Says why `what` failed, from the reason it left: the add-in's own text for its codes, the
 * system's message for a Win32 code. The code must be read right after the failing call. */
static void PrintReason(const wchar_t* what, DWORD code) {
    wchar_t text[512] = L"";
    const char* own = AddinErrorText(code);
    if (own != NULL) {
        MultiByteToWideChar(CP_ACP, 0, own, -1, text, 512);
    } else {
        FormatMessageW(
            FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK, NULL,
            code, 0, text, 512, NULL);
    }
    size_t end = wcslen(text);
    while (end > 0 && text[end - 1] == L' ') text[--end] = L'\0';
    fwprintf(stderr, L"sample_host: %ls: %ls (error %lu, 0x%08lX)\n", what, text[0] != 0 ? text : L"no text",
             (unsigned long)code, (unsigned long)code);
}

/* Where the text goes: standard output's bytes, or a console's characters. */
typedef struct TextOutput {
    HANDLE console; /* standard output when it is a console, else NULL */
    char held[4];   /* a UTF-8 code page only: the incomplete end of the last chunk */
    int heldLength;
    char bytes[4 + ADDIN_MAX_CHUNK];
    wchar_t characters[4 + ADDIN_MAX_CHUNK];
} TextOutput;

/* How many of the `length` bytes end in whole UTF-8 characters; the rest begin one that the next
 * chunk completes. */
static int WholeUtf8(const unsigned char* bytes, int length) {
    for (int back = 1; back <= 3 && back <= length; ++back) {
        unsigned char byte = bytes[length - back];
        if ((byte & 0xC0) != 0x80) { /* the last character's first byte */
            int size = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            return size > back ? length - back : length;
        }
    }
    return length;
}

/* Writes `length` bytes of text; `last` says no more follow. 0, or -1 when it could not. In a
 * double-byte code page no chunk ends inside a character, so each converts on its own; in UTF-8 a
 * chunk may, and its incomplete end waits for the next chunk. */
static int WriteText(TextOutput* out, const char* data, int length, int last) {
    if (out->console == NULL) {
        return fwrite(data, 1, (size_t)length, stdout) == (size_t)length && fflush(stdout) == 0 ? 0 : -1;
    }
    memcpy(out->bytes, out->held, (size_t)out->heldLength);
    memcpy(out->bytes + out->heldLength, data, (size_t)length);
    int total = out->heldLength + length;
    int whole = GetACP() == CP_UTF8 && !last ? WholeUtf8((const unsigned char*)out->bytes, total) : total;
    out->heldLength = total - whole;
    memcpy(out->held, out->bytes + whole, (size_t)out->heldLength);
    if (whole == 0) return 0;
    int count = MultiByteToWideChar(CP_ACP, 0, out->bytes, whole, out->characters, 4 + ADDIN_MAX_CHUNK);
    DWORD written = 0;
    return count > 0 && WriteConsoleW(out->console, out->characters, (DWORD)count, &written, NULL) ? 0 : -1;
}

/* Loads the add-in by its full path so that Windows finds QELTEXT.dll beside it and never in the
 * current folder; where the system lacks the LOAD_LIBRARY_SEARCH flags, with the altered search
 * path, which looks in the add-in's folder first too. */
static HMODULE LoadAddin(const wchar_t* fullPath) {
    HMODULE module =
        LoadLibraryExW(fullPath, NULL, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (module == NULL && GetLastError() == ERROR_INVALID_PARAMETER)
        module = LoadLibraryExW(fullPath, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    return module;
}

/* One document down the whole road: 0 with its text on standard output, 1 with the reason it gave
 * no text, 2 when the text could not be written. */
static int PrintText(const AddinInterface* table, HostServices* instance, HostSource* source,
                     const wchar_t* name, TextOutput* out) {
    int32_t recognized = table->Recognize(instance, source, NULL);
    DWORD reason = GetLastError(); /* first, before anything else can change it */
    if (recognized == 0) {
        if (reason == ERROR_SUCCESS)
            fwprintf(stderr, L"sample_host: %ls: not a document the conversion library converts\n", name);
        else
            PrintReason(name, reason);
        return 1;
    }
    /* OpenDocument reads the document from its first byte. */
    SetFilePointer((HANDLE)source->hostWord0, 0, NULL, FILE_BEGIN);

    DocumentState* document = table->OpenDocument(instance, source, NULL, NULL);
    if (document == NULL) {
        PrintReason(name, GetLastError());
        return 1;
    }
    int status = 1;
    for (;;) {
        TextChunk chunk;
        if (table->ReadText(instance, document, &chunk) == 0) {
            PrintReason(name, GetLastError()); /* chunk.data is no block of ours here */
            break;
        }
        /* At the end of the text (length 0) chunk.data is no block either: what was held goes out. */
        int end = chunk.length == 0;
        int written = WriteText(out, end ? "" : (const char*)chunk.data, chunk.length, end);
        if (!end) Release(instance, chunk.data); /* a chunk with text is the host's to release */
        if (written != 0) {
            fwprintf(stderr, L"sample_host: cannot write the text to standard output\n");
            status = 2;
            break;
        }
        if (end) {
            status = 0;
            break;
        }
    }
    table->CloseDocument(instance, document);
    return status;
}

int wmain(int argc, wchar_t** argv) {
    setlocale(LC_CTYPE, ""); /* file names in any script on standard error */
    if (argc != 3) {
        fwprintf(stderr, L"usage: sample_host PATH\\TO\\QELALTF.dll DOCUMENT\n");
        return 2;
    }
    wchar_t addinPath[MAX_PATH];
    DWORD length = GetFullPathNameW(argv[1], MAX_PATH, addinPath, NULL);
    if (length == 0 || length >= MAX_PATH) {
        PrintReason(argv[1], length == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
        return 2;
    }
    HMODULE module = LoadAddin(addinPath);
    if (module == NULL) {
        /* 126: QELALTF.dll, or QELTEXT.dll beside it, is missing; 193: a DLL of the other width. */
        PrintReason(addinPath, GetLastError());
        return 2;
    }
    GetAddinInterfaceFunction getInterface =
        (GetAddinInterfaceFunction)(void (*)(void))GetProcAddress(module, ADDIN_EXPORT_NAME);
    AddinInterface table;
    if (getInterface == NULL || getInterface(&table) == NULL) {
        fwprintf(stderr, L"sample_host: %ls is no QELALTF add-in: it exports no %ls\n", addinPath,
                 L"" ADDIN_EXPORT_NAME);
        FreeLibrary(module);
        return 2;
    }
    HANDLE file =
        CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        PrintReason(argv[2], GetLastError());
        FreeLibrary(module);
        return 2;
    }

    HostServices services = {NULL, Allocate, Release, NULL, NULL};
    HostServices* instance = table.CreateInstance(&services, NULL);
    int status = 2;
    if (instance == NULL) {
        PrintReason(L"CreateInstance", GetLastError());
    } else {
        DWORD readError = ERROR_SUCCESS;
        HostSource source = {NULL, NULL, NULL, Read};
        source.hostWord0 = file;
        source.hostWord1 = &readError;
        static TextOutput out;
        DWORD mode = 0;
        HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
        out.console = GetConsoleMode(output, &mode) ? output : NULL;
        _setmode(_fileno(stdout), _O_BINARY); /* the text byte for byte, no CR added */
        status = PrintText(&table, instance, &source, argv[2], &out);
        if (readError != ERROR_SUCCESS) {
            PrintReason(argv[2], readError); /* the host's own failure, not the add-in's */
            status = 2;
        }
        table.DestroyInstance(instance);
    }
    CloseHandle(file);
    FreeLibrary(module);
    return status;
}
