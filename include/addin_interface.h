/*
 * The whole boundary between a host application and the QELALTF add-in.
 *
 * A host loads QELALTF.dll, calls GetAddinInterface with a table of seven entries and reaches the
 * add-in only through that table. Memory, source bytes and every record here belong to the host;
 * the add-in takes memory through HostServices.Allocate and gives it back through Release.
 *
 * Results: entries that create something return a pointer (null on failure), the others 1 for
 * success and 0 for failure. Counts are 32-bit. Every function pointer here, the host's callbacks
 * included, uses ADDIN_CALL.
 */
#ifndef QELALTF_ADDIN_INTERFACE_H
#define QELALTF_ADDIN_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

/* The one place the calling convention is spelled: change it here for a host with another one. */
#if defined(_WIN32)
#define ADDIN_CALL __cdecl
#else
#define ADDIN_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HostServices HostServices;
typedef struct HostSource HostSource;
typedef struct TextChunk TextChunk;
typedef struct AddinInterface AddinInterface;

/* One open document. The add-in owns it from OpenDocument to CloseDocument; hosts only pass it on. */
typedef struct DocumentState DocumentState;

/* Returns a block of at least `size` bytes, or null. */
typedef void*(ADDIN_CALL* AllocateFunction)(HostServices* services, uint32_t size);
/* Gives back a block from Allocate. The add-in does not use the result. */
typedef void(ADDIN_CALL* ReleaseFunction)(HostServices* services, void* block);
/* Places up to `capacity` bytes at `buffer` and returns their number; fewer than asked ends the
 * document. A count outside 0..capacity breaks the contract and the add-in treats it as a failure. */
typedef int32_t(ADDIN_CALL* ReadFunction)(HostSource* source, void* buffer, int32_t capacity);

/* Five pointer-sized words. Words 0, 3 and 4 are the host's own: the add-in copies them into an
 * instance and never reads or calls them, so a host may keep its context there. */
struct HostServices {
    void* hostWord0;
    AllocateFunction Allocate;
    ReleaseFunction Release;
    void* hostWord3;
    void* hostWord4;
};

/* One source document. The add-in uses only word 3; the host's record may go on past it. */
struct HostSource {
    void* hostWord0;
    void* hostWord1;
    void* hostWord2;
    ReadFunction Read;
};

/* One piece of text handed to the host. `data` is a block from the host's Allocate and belongs to
 * the host; `length` is at most 10240, and 0 marks the end of the text. */
struct TextChunk {
    void* data;
    int32_t length;
};

typedef HostServices*(ADDIN_CALL* CreateInstanceEntry)(HostServices* services, void* unused);
typedef int32_t(ADDIN_CALL* RecognizeEntry)(void* unused, HostSource* source, void* unused2);
typedef DocumentState*(ADDIN_CALL* OpenDocumentEntry)(HostServices* services, HostSource* source,
                                                      void* unused, void* unused2);
typedef int32_t(ADDIN_CALL* CloseDocumentEntry)(HostServices* services, DocumentState* state);
typedef int32_t(ADDIN_CALL* ReadTextEntry)(HostServices* services, DocumentState* state, TextChunk* chunk);
typedef int32_t(ADDIN_CALL* DestroyInstanceEntry)(HostServices* instance);
typedef int32_t(ADDIN_CALL* NoopEntry)(void* unused);

/* The table a host passes to GetAddinInterface; entries in this order. */
struct AddinInterface {
    CreateInstanceEntry CreateInstance;
    RecognizeEntry Recognize;
    OpenDocumentEntry OpenDocument;
    CloseDocumentEntry CloseDocument;
    ReadTextEntry ReadText;
    DestroyInstanceEntry DestroyInstance;
    NoopEntry Noop;
};

/* Fills `table` and returns it; the module's only export. */
AddinInterface* ADDIN_CALL GetAddinInterface(AddinInterface* table);
typedef AddinInterface*(ADDIN_CALL* GetAddinInterfaceFunction)(AddinInterface* table);

#define ADDIN_EXPORT_NAME "GetAddinInterface"
#define ADDIN_MAX_CHUNK 10240

/*
 * Why an entry failed. Every entry that fails (null or 0; for Recognize, 0 that is no answer)
 * leaves the reason as the calling thread's last error, as a Win32 function does: GetLastError()
 * tells it, when called right after the entry, before anything else can change it. A failure
 * inside OpenDocument shows at ReadText: the state it returns answers 0 with the reason at every
 * ReadText. Recognize answers 0 with last error 0 (ERROR_SUCCESS) when the conversion library
 * judged the source no document of its own, and 0 with a reason when the add-in could not ask it.
 * An entry that succeeds leaves no promise about the last error.
 *
 * A reason is a Win32 error code (FormatMessage gives its text) when a system service failed or
 * for ERROR_INVALID_PARAMETER (a null record or callback), ERROR_NOT_ENOUGH_MEMORY (the host's
 * Allocate answered null), ERROR_DISK_FULL (the temporary folder's volume took fewer bytes than it
 * was given) and ERROR_INVALID_HANDLE (a document that CloseDocument has already closed); or one of
 * the add-in's own below, customer codes (bit 29 set) that AddinErrorText describes.
 */
#define ADDIN_ERROR_BASE 0x20510000u
/* The temporary folder has no name the ANSI code page holds, nor a short one. */
#define ADDIN_ERROR_TEMP_FOLDER_NOT_ANSI 0x20510001u
/* The temporary folder is too long for a temporary file's name, in every form. */
#define ADDIN_ERROR_TEMP_FOLDER_TOO_LONG 0x20510002u
/* The host's Read answered a count below 0 or above what it was asked for. */
#define ADDIN_ERROR_SOURCE_BROKE_CONTRACT 0x20510003u
/* The conversion library refused the document (a negative status). */
#define ADDIN_ERROR_DOCUMENT_REFUSED 0x20510004u
/* The conversion library answered success but left no text file. */
#define ADDIN_ERROR_NO_TEXT_FILE 0x20510005u
/* Every name reserved for the text file already had a file of that name beside it. */
#define ADDIN_ERROR_TEXT_NAMES_TAKEN 0x20510006u

/* What one of the add-in's own reasons means and what to do about it, in one line; null for any
 * other code (a Win32 code's text comes from FormatMessage). */
static __inline const char* AddinErrorText(uint32_t code) {
    switch (code) {
        case ADDIN_ERROR_TEMP_FOLDER_NOT_ANSI:
            return "the temporary folder's name has characters the system's ANSI code page lacks, and the "
                   "folder has no short (8.3) name: point TMP at a folder named in that code page, such as "
                   "C:\\Temp, or enable short names on its volume";
        case ADDIN_ERROR_TEMP_FOLDER_TOO_LONG:
            return "the temporary folder's path is too long to hold a temporary file's name (at most 246 "
                   "characters), in its long and its short form: point TMP at a folder with a shorter path";
        case ADDIN_ERROR_SOURCE_BROKE_CONTRACT:
            return "the host's Read callback answered a count below 0 or above the capacity it was given: "
                   "the document was not converted; the host must answer 0 to capacity bytes";
        case ADDIN_ERROR_DOCUMENT_REFUSED:
            return "the conversion library QELTEXT.dll refused the document (negative status): the file is "
                   "damaged or no document this version of the library converts";
        case ADDIN_ERROR_NO_TEXT_FILE:
            return "the conversion library QELTEXT.dll reported success but made no text file: check that "
                   "it is the maker's library of the right version and that the temporary folder is writable";
        case ADDIN_ERROR_TEXT_NAMES_TAKEN:
            return "every name reserved for the text file had a file beside it already (txt*.txt left by "
                   "hosts that stopped abnormally): delete those files from the temporary folder";
        default: return NULL;
    }
}

#ifdef __cplusplus
} /* extern "C" */
#endif

/* The layout hosts compile against, checked where the language can (C11, C++11 and later). */
#if defined(__cplusplus) && (__cplusplus >= 201103L || (defined(_MSVC_LANG) && _MSVC_LANG >= 201103L))
#define ADDIN_STATIC_ASSERT static_assert
#elif !defined(__cplusplus) && defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define ADDIN_STATIC_ASSERT _Static_assert
#endif
#ifdef ADDIN_STATIC_ASSERT
ADDIN_STATIC_ASSERT(sizeof(HostServices) == 5 * sizeof(void*), "HostServices is five words");
ADDIN_STATIC_ASSERT(offsetof(HostServices, Allocate) == 1 * sizeof(void*), "Allocate is word 1");
ADDIN_STATIC_ASSERT(offsetof(HostServices, Release) == 2 * sizeof(void*), "Release is word 2");
ADDIN_STATIC_ASSERT(offsetof(HostSource, Read) == 3 * sizeof(void*), "Read is word 3");
ADDIN_STATIC_ASSERT(offsetof(TextChunk, data) == 0, "TextChunk starts with its data pointer");
ADDIN_STATIC_ASSERT(offsetof(TextChunk, length) == sizeof(void*), "then its 32-bit length");
ADDIN_STATIC_ASSERT(sizeof(((TextChunk*)0)->length) == 4, "TextChunk length is 32-bit");
ADDIN_STATIC_ASSERT(sizeof(AddinInterface) == 7 * sizeof(void*), "the table has seven entries");
ADDIN_STATIC_ASSERT(sizeof(TextChunk) == 2 * sizeof(void*), "TextChunk is two words, padded on Win64");
/* A word is the pointer's size: HostServices is 40 bytes and TextChunk 16 on Win64, 20 and 8 on Win32. */
#if defined(_WIN64)
ADDIN_STATIC_ASSERT(sizeof(void*) == 8, "a word is 8 bytes on Win64");
#elif defined(_WIN32)
ADDIN_STATIC_ASSERT(sizeof(void*) == 4, "a word is 4 bytes on Win32");
#endif
#undef ADDIN_STATIC_ASSERT
#endif

#endif /* QELALTF_ADDIN_INTERFACE_H */
