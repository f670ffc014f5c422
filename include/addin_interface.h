/*
 * addin_interface.h: the whole boundary between a host application and the QELALTF add-in.
 *
 * LOADING. QELALTF.dll is loaded at run time; there is no import library, and this header declares
 * no function to link against. A host loads the DLL by its full path (README.txt, "Where
 * QELTEXT.dll must be", says with which flags), finds the one export by its name and calls it:
 *
 *     GetAddinInterfaceFunction getInterface =
 *         (GetAddinInterfaceFunction)(void (*)(void))GetProcAddress(module, ADDIN_EXPORT_NAME);
 *     AddinInterface table;
 *     if (getInterface == NULL || getInterface(&table) == NULL) ... not a QELALTF add-in
 *
 * Everything else goes through the seven entries of the table and the host's own records.
 * samples/sample_host.c is a complete host.
 *
 * ROAD OF ONE DOCUMENT:
 *
 *     instance = CreateInstance(&services, NULL)            once, for any number of documents
 *     Recognize(instance, &source, NULL)                    optional: is it a document?
 *     document = OpenDocument(instance, &source, NULL, NULL)   the source from its first byte
 *     ReadText(instance, document, &chunk)                  until 1 with chunk.length 0, or 0
 *     CloseDocument(instance, document)                     always, for every non-null document
 *     DestroyInstance(instance)                             after the last document is closed
 *
 * MEMORY. Every record here belongs to the host. The add-in has no heap: every block it keeps
 * (the instance, a document's state, a text chunk) comes from the host's Allocate, and it gives
 * back through Release every block but the text chunks, which are the host's (TextChunk).
 *
 * TEXT. A chunk holds the bytes of the text file that QELTEXT.dll wrote, unchanged: text in the
 * process's ANSI code page (GetACP(): the system's, unless the host's manifest sets another), with
 * no terminating zero, nothing added, removed or converted (line ends as the library wrote them).
 * The text is never cut between the two bytes of a double-byte character of that code page (932,
 * 936, 949, 950, ...): every chunk of well-formed text is whole characters, and converts on its
 * own, MultiByteToWideChar(CP_ACP, 0, data, length, ...). Where the ANSI code page is UTF-8
 * (65001: a host whose manifest sets activeCodePage, or Windows' "Use Unicode UTF-8 for worldwide
 * language support"), the add-in knows no lead bytes and a chunk may end inside a character of two
 * to four bytes: convert the text joined, or keep a chunk's incomplete end for the next one
 * (samples/sample_host.c does).
 *
 * THREADS. The add-in starts no thread, takes no lock and keeps no state between calls but the
 * document's own; after CreateInstance it only reads the instance (with isolation on, the
 * instance's idle helpers are taken and given back under a short lock of the add-in's: ISOLATION).
 * So:
 *   - any entry may be called on any thread, and a document may pass from thread to thread
 *     between calls;
 *   - calls on different documents may run at once, of one instance shared by several threads or
 *     of several instances. Calls on one document must not overlap: the host orders them;
 *   - DestroyInstance comes after every other call on the instance has returned and its documents
 *     are closed;
 *   - the host's callbacks run inside the entry, on the thread that called it, and never after it
 *     returned: Allocate in CreateInstance, OpenDocument and ReadText; Release in CloseDocument and
 *     DestroyInstance; Read in Recognize and OpenDocument, for their own source only. When the host
 *     runs entries on several threads at once, its Allocate and Release are called at the same
 *     time from those threads, each alongside the other: they must be thread-safe (malloc and free
 *     are, and HeapAlloc and HeapFree on a heap made without HEAP_NO_SERIALIZE). A host whose
 *     threads each have an instance of their own over an allocator of their own needs no lock;
 *   - Recognize and OpenDocument call QELTEXT.dll on the calling thread (with isolation on, each
 *     in a helper process of its own), at the same time when they run at once: the add-in does not
 *     serialize them. The stand-in library of the package
 *     takes that; for the maker's library, ask its maker. A host that cannot be sure serializes
 *     its Recognize and OpenDocument calls (ReadText and CloseDocument never call the library).
 *
 * BLOCKING AND CANCELLATION. OpenDocument returns only once it has read the whole source through
 * Read, copied it into a temporary file and had QELTEXT.dll convert that into the text file: it
 * takes time in proportion to the document, of which the add-in's own copying is the least (it
 * moves hundreds of megabytes a second) and the host's Read and the library's conversion the most.
 * It has no time-out (with isolation on, the library's call has one: ISOLATION), and no entry
 * cancels it. A host stops it early only from its Read: an
 * answer of -1 ends the reading at once; the document then gives no text
 * (ADDIN_ERROR_SOURCE_BROKE_CONTRACT) and nothing of it is left. Once the library converts,
 * nothing stops it before it returns. The other entries are short: Recognize makes one Read of at
 * most 100 bytes and one call of the library; ReadText one read of the text file and one Allocate;
 * CloseDocument closes and deletes the document's files. A host may stop reading at any chunk and
 * close the document. Never end a thread inside an entry (TerminateThread): the document's files
 * and handle stay behind and the library may be left broken. A host that needs a hard time-out
 * converts in a worker process of its own and ends that process; README.txt says which files
 * such a process leaves and how to remove them. Or it turns isolation on.
 *
 * ISOLATION (off unless turned on). The add-in can make the conversion library's two calls in a
 * helper process, QELALTF-convert.exe beside QELALTF.dll (of the same width, in the same package),
 * rather than in the host's process, so that a library that crashes, ends its process or hangs on
 * a damaged or hostile document costs that document, never the host. It is read when an instance
 * is created, from the first of these that sets it (both widths read the 64-bit registry view):
 *   1. HKLM\SOFTWARE\Policies\QELALTF (Group Policy): IsolateConversion (0 off, any other number
 *      on), ConversionTimeoutSeconds, HelperDocuments, HelperMemoryMiB and ConfineHelper;
 *   2. the host's environment, set before CreateInstance (a host for itself, without
 *      administrator rights): QELALTF_ISOLATE_CONVERSION=1 (0: off),
 *      QELALTF_CONVERSION_TIMEOUT_SECONDS, QELALTF_HELPER_DOCUMENTS, QELALTF_HELPER_MEMORY_MIB and
 *      QELALTF_CONFINE_HELPER;
 *   3. HKLM\SOFTWARE\QELALTF: the same five values.
 * Every source is read alike: a REG_DWORD, or decimal digits in a string (REG_SZ, as reg add
 * writes without /t; REG_EXPAND_SZ as written) or in the environment, spaces or tabs around them
 * allowed, up to 255 characters, a larger number held to 4294967295. A value of another form (a
 * word, an empty string, REG_BINARY, REG_QWORD, a key the host's user may not read) is passed over
 * as unset: the add-in tells it once per process in a line beginning "QELALTF: " (where and how
 * below), with what it does instead, and qelhost doctor names it. On:
 *   - the entries, their answers and the text are the same; the instance is a larger block from
 *     Allocate (its first five words are still the host's). Recognize given an instance made with
 *     isolation on uses that instance's helpers; given anything else (null, say) it reads the
 *     settings itself and, when they say on, uses a helper for that one call;
 *   - the helper loads the very QELTEXT.dll file that the add-in's import loaded. An instance keeps
 *     up to 8 idle helpers for its next documents and ends them at DestroyInstance (and a helper
 *     idle for 5 minutes ends itself); each document in flight has a helper to itself. Every
 *     helper is in a job object of its own, which ends it and every process it started when the
 *     add-in ends the helper or its handle to the job closes, so a host that ends abruptly leaves
 *     none. A host that is itself in a job gets nested jobs from Windows 8 on; on older Windows,
 *     unless the host's job allows breakaway, the system refuses the helper's job and each call
 *     fails with ADDIN_ERROR_HELPER_REFUSED. A helper inherits only its end of a pipe, has no window
 *     and shows no error dialog;
 *   - the helper's channel is read as untrusted: each request carries a number its reply must
 *     echo; a reply of another kind or number, bytes after a reply or while nothing was asked, or a
 *     helper that ends without saying how its start went, ends that helper, and the call fails with
 *     ADDIN_ERROR_HELPER_BROKE_PROTOCOL. A read or write of the add-in's own on the channel that the
 *     system fails ends the helper too, with ADDIN_ERROR_HELPER_CHANNEL_FAILED. A helper goes back
 *     to the instance's idle ones only after a clean call with nothing left on its channel, and is
 *     looked at again before it is taken;
 *   - HelperDocuments: how many documents a helper serves before a fresh one replaces it, each
 *     Recognize and each conversion counting one. Unset or 0: 1, a helper that has seen no other
 *     document for every document, so that a document that took the library over never meets the
 *     next. A larger number is the administrator's choice: it saves a helper's start for most
 *     documents (small documents went from 36 to 455 a second under Wine), and gives up that
 *     separation: the documents a helper serves share its process and its workspace, and a
 *     library that one of them took over can read, change or answer the others. A helper that has
 *     served its documents is replaced by one started ahead of need;
 *   - confinement (ConfineHelper, on unless set to 0). Each helper gets a workspace, a folder of
 *     its own in the temporary folder (qwsXXXX.tmp), the one folder it may write: the document is
 *     spooled there and the library writes the text there, which the add-in moves out beside its
 *     reserved name before the helper is let go; the workspace goes with its helper. Before it
 *     loads the library the helper reports each layer that confines it, as the system answered:
 *     a layer the system does not have is told once per process and documents convert; a layer
 *     the system has and refused fails the call with ADDIN_ERROR_HELPER_CONFINEMENT_REFUSED, so
 *     that no document is converted less confined than configured. Natively (the Linux build
 *     the suites run) the helper confines itself with the kernel's means: file access (Landlock:
 *     the library's folder and the system's libraries read, its workspace read and written, nothing
 *     else), system calls (seccomp: no other process's memory or descriptors, no new process, no
 *     program run, no socket, no signal to another process), no new privileges, not dumpable,
 *     standard handles on /dev/null and an environment of the add-in's making (the system's PATH,
 *     the host's locale variables, TEMP, TMP and TMPDIR naming the workspace). ConfineHelper 0
 *     turns all of it off on purpose, and is told once;
 *   - HelperMemoryMiB: the most memory a helper may take, in MiB (unset or 0: 512, at least 64),
 *     natively its address space. A library that takes it all fails its document with
 *     ADDIN_ERROR_HELPER_OUT_OF_MEMORY when its helper ends having held nearly all of it resident;
 *     one refused a single request larger than what is left answers as it does to that refusal
 *     (a crash, an abort, a refused document), told as such. Measured, the helper with the
 *     package's stand-in library maps 10.5 MiB and keeps under 2 MiB resident converting a
 *     document of 30 MiB: 512 leaves a conversion library fifty times that;
 *   - time limit of a library call: ConversionTimeoutSeconds (30 when unset or 0, at most 86400
 *     from any source) plus 2 seconds
 *     for every MiB, begun, of the document converted. The 30 seconds are a thousand times what a
 *     document of a few kilobytes takes, and the allowance holds a library converting at half a MiB
 *     a second, far below any sound one: no sound document reaches it, and a hung one costs a
 *     bounded wait. Starting a helper, its first message, the request and the reply share that one
 *     limit; ending a helper that failed takes at most 1 second more, so no call of Recognize or
 *     OpenDocument waits for a helper longer than the limit and 1 second;
 *   - a library call that fails in the helper: Recognize answers 0 and OpenDocument a document
 *     without text, with one of the reasons below (ADDIN_ERROR_LIBRARY_*, ADDIN_ERROR_HELPER_*);
 *     the helper is ended, the document's temporary files are removed and the next document gets
 *     a new helper. The host's memory, threads and other documents are untouched. The exception's
 *     code (0xC0000005, ...) or the system's code is told in one line beginning "QELALTF: ", on
 *     the thread that called the entry, before it returns, in the debugger output
 *     (OutputDebugString: a host reads it with a vectored exception handler for
 *     DBG_PRINTEXCEPTION_C and DBG_PRINTEXCEPTION_WIDE_C, as qelhost does) and in the Application
 *     event log, source QELALTF. A helper that cannot
 *     be started is a failing answer, never a quiet fall back to converting in the host's process;
 *   - what it does not protect against: a library that returns wrong text; with HelperDocuments
 *     above 1, one document's library reaching the others its helper serves; with ConfineHelper 0,
 *     files the host's user may write; a host that calls Recognize or OpenDocument on a
 *     thread that must not wait (each call now waits for another process);
 *   - what it costs: a helper's start when none is idle (tens of milliseconds), and a round trip
 *     between processes for each call (about a millisecond), nothing that grows with the
 *     document: README.txt section 10 has the figures. Keep the instance for many documents.
 *
 * PACKING. The records have the layout the DLL was built with, the platform's default packing,
 * whatever packing the including code uses (/Zp1 to /Zp16, -fpack-struct, an open #pragma pack):
 * the header declares them under #pragma pack(push, 8) and gives the includer its own packing
 * back (#pragma pack(pop)) after them.
 *
 * ANSWERS AND REASONS. An entry that creates something answers a pointer, null on failure; the
 * others answer 1 for success and 0 for failure (Recognize: 0 also for "not a document"). Every
 * entry that fails sets the reason as the calling thread's last error, as its very last act, as a
 * Win32 function does: GetLastError() called right after the entry, before any other call on that
 * thread, tells it (the C runtime, a logging call or the host's own Release may change it: read it
 * first). An entry that succeeds leaves no promise about the last error: never read a reason
 * after a success. A reason is
 *   - a Win32 error code (below 0x20000000; FormatMessage gives its text): see "The Win32 codes"
 *     below; or
 *   - one of the add-in's own, ADDIN_ERROR_* below: customer codes (bit 29 set) in the range
 *     0x20510001..0x2051FFFF. AddinErrorText(code) gives each one's text: what it means and what
 *     to do. FormatMessage knows none of them. A later version may add codes in that range: log
 *     an unknown one by its number.
 */
#ifndef QELALTF_ADDIN_INTERFACE_H
#define QELALTF_ADDIN_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

/*
 * The calling convention of GetAddinInterface, of the seven entries and of the host's callbacks:
 * __cdecl on 32-bit Windows, where the caller cleans the stack. It is fixed by the DLL and spelled
 * here so that every declaration carries it whatever the compiler's default (/Gz or /Gr make
 * another the default in MSVC): a host's Allocate, Release and Read must be declared with it too.
 * Never change it: an entry called with another convention corrupts the stack. 64-bit Windows
 * has one calling convention, which __cdecl does not change; elsewhere (the native build on
 * Linux) it is empty.
 */
#if defined(_WIN32)
#define ADDIN_CALL __cdecl
#else
#define ADDIN_CALL
#endif

/* The default packing of both widths, for the records, whatever the includer has set (PACKING). */
#pragma pack(push, 8)
#ifdef __cplusplus
extern "C" {
#endif

typedef struct HostServices HostServices;
typedef struct HostSource HostSource;
typedef struct TextChunk TextChunk;
typedef struct AddinInterface AddinInterface;

/* One open document: the add-in's record, in a block from the host's Allocate, from OpenDocument
 * until CloseDocument answers 1. Opaque: the host only passes it back. */
typedef struct DocumentState DocumentState;

/*
 * The host's callbacks. Allocate and Release receive the HostServices record the entry was given:
 * the host's own record in CreateInstance, the instance (the add-in's copy of it) in every other
 * entry; so a host that embeds its record in a larger struct cannot cast the pointer back to
 * that struct. Its context belongs in the words the add-in never reads (HostServices).
 */
/* Answers a block of at least `size` bytes (1 to 10240 for a text chunk), or null. */
typedef void*(ADDIN_CALL* AllocateFunction)(HostServices* services, uint32_t size);
/* Gives back a block from Allocate. The add-in ignores the result. */
typedef void(ADDIN_CALL* ReleaseFunction)(HostServices* services, void* block);
/* Receives the host's own HostSource record, as the host passed it. Places up to `capacity` bytes
 * at `buffer` and answers their number: `capacity` while more follows, fewer (0 included) for the
 * last bytes of the document. A count below 0 or above `capacity` is never used as a length: the
 * entry fails with ADDIN_ERROR_SOURCE_BROKE_CONTRACT. So a Read that cannot read answers -1, not
 * fewer bytes, which would end the document early and have a truncated copy converted. */
typedef int32_t(ADDIN_CALL* ReadFunction)(HostSource* source, void* buffer, int32_t capacity);

/* The host's services: five pointer-sized words. CreateInstance copies all five into the instance;
 * the add-in calls Allocate and Release and never reads or calls words 0, 3 and 4, which are the
 * place for the host's own context (its allocator, a log, ...): a callback finds them in the
 * record it receives, the instance included. */
struct HostServices {
    void* hostWord0;
    AllocateFunction Allocate;
    ReleaseFunction Release;
    void* hostWord3;
    void* hostWord4;
};

/* One source document. The add-in reads only word 3 and passes Read the record itself, so words 0
 * to 2, and anything the host puts after word 3, are the host's own (the open file, say). */
struct HostSource {
    void* hostWord0;
    void* hostWord1;
    void* hostWord2;
    ReadFunction Read;
};

/*
 * One piece of text, filled by ReadText. Who owns `data`:
 *   - after ReadText answers 1 with `length` above 0, `data` is a new block from the instance's
 *     Allocate holding `length` bytes (no terminating zero). It is the host's: release it, with
 *     Release or the host's own allocator, when done with it; the add-in never touches it again;
 *   - after an answer of 1 with `length` 0 (the end of the text), or an answer of 0, `data` is no
 *     new block: it is left as it was, or set to null when Allocate answered null. Releasing it
 *     then releases an old block a second time.
 * `length` is at most ADDIN_MAX_CHUNK, and a chunk never ends between the two bytes of a
 * double-byte character of the ANSI code page (TEXT, at the top).
 */
struct TextChunk {
    void* data;
    int32_t length;
};

/*
 * CreateInstance(services, reserved): a new instance, a copy of the five words of `services` in
 * one block from services->Allocate (called with the host's own record; with isolation on, a
 * larger block that begins with them: ISOLATION), or null:
 * ERROR_INVALID_PARAMETER (`services` or its Allocate null), ERROR_NOT_ENOUGH_MEMORY (Allocate
 * answered null). Later changes to the host's record do not reach the instance. `reserved` is not
 * read: pass null.
 */
typedef HostServices*(ADDIN_CALL* CreateInstanceEntry)(HostServices* services, void* reserved);
/*
 * Recognize(instance, source, reserved): whether the conversion library takes the source for a
 * document it converts, judged from its first bytes: one Read of up to 100 bytes. 1: it does.
 * 0 with last error 0 (ERROR_SUCCESS): it does not. 0 with a reason: the add-in could not ask:
 * ERROR_INVALID_PARAMETER (`source` or its Read null), ADDIN_ERROR_SOURCE_BROKE_CONTRACT.
 * The source is not rewound: OpenDocument needs one that starts again at the first byte.
 * `instance` and `reserved` are not read: pass the instance and null.
 */
typedef int32_t(ADDIN_CALL* RecognizeEntry)(void* instance, HostSource* source, void* reserved);
/*
 * OpenDocument(instance, source, reserved1, reserved2): reads the whole source (Read with a
 * capacity of 1024, until it answers fewer) and has the conversion library make its text. Answers
 * the document, or null only when it could not allocate the document's state:
 * ERROR_INVALID_PARAMETER (`instance`, `source`, Allocate or Read null), ERROR_NOT_ENOUGH_MEMORY.
 * A document is answered also when it gives no text: every ReadText on it then answers 0 with
 * the reason. Pass every non-null document to CloseDocument. `reserved1` and `reserved2` are not
 * read: pass null.
 */
typedef DocumentState*(ADDIN_CALL* OpenDocumentEntry)(HostServices* instance, HostSource* source,
                                                      void* reserved1, void* reserved2);
/*
 * CloseDocument(instance, document): deletes the document's temporary files and releases its state
 * through the instance's Release. 1: done; `document` is gone and must not be passed again.
 * 0, ERROR_INVALID_PARAMETER: `document` null (nothing done), or `instance` or its Release null:
 * the files are deleted but the state is not released; call CloseDocument again with the instance
 * to release it (ReadText on it answers 0 meanwhile).
 */
typedef int32_t(ADDIN_CALL* CloseDocumentEntry)(HostServices* instance, DocumentState* document);
/*
 * ReadText(instance, document, chunk): the next piece of the document's text, into `chunk`.
 * 1 with chunk->length 1 to ADDIN_MAX_CHUNK: a chunk, whose block is the host's (TextChunk).
 * 1 with chunk->length 0: the end of the text.
 * 0: no chunk, with the reason: ERROR_INVALID_PARAMETER (`instance`, `document` or `chunk` null,
 * or Allocate null); the reason the document has no text, at every call (a failed conversion, an
 * ADDIN_ERROR_* or a Win32 code); a failed read of the text file (its Win32 code); or
 * ERROR_NOT_ENOUGH_MEMORY when Allocate answered null (chunk->data is then null and that piece of
 * the text is lost). After a failed read or a null Allocate the next call answers the end of the
 * text: a host stops at the first 0.
 */
typedef int32_t(ADDIN_CALL* ReadTextEntry)(HostServices* instance, DocumentState* document, TextChunk* chunk);
/*
 * DestroyInstance(instance): the instance releases itself, Release(instance, instance), after
 * ending its helper processes where isolation is on. 1: done;
 * the instance must not be used again. 0, ERROR_INVALID_PARAMETER: `instance` or its Release null;
 * nothing done. Close every document of the instance first.
 */
typedef int32_t(ADDIN_CALL* DestroyInstanceEntry)(HostServices* instance);
/*
 * Noop(reserved): answers 1 and does nothing else, whatever its argument. It keeps the table's
 * seventh place, which hosts of this kind of add-in fill and may call; a host need not call it.
 */
typedef int32_t(ADDIN_CALL* NoopEntry)(void* reserved);

/* The table a host passes to GetAddinInterface: seven entries, in this order. */
struct AddinInterface {
    CreateInstanceEntry CreateInstance;
    RecognizeEntry Recognize;
    OpenDocumentEntry OpenDocument;
    CloseDocumentEntry CloseDocument;
    ReadTextEntry ReadText;
    DestroyInstanceEntry DestroyInstance;
    NoopEntry Noop;
};

/*
 * The DLL's one export, found by name at run time (GetProcAddress(module, ADDIN_EXPORT_NAME)):
 * fills `table` and answers it; the same entries at every call, nothing allocated. Null, with
 * ERROR_INVALID_PARAMETER, for a null table.
 */
typedef AddinInterface*(ADDIN_CALL* GetAddinInterfaceFunction)(AddinInterface* table);
#define ADDIN_EXPORT_NAME "GetAddinInterface"

/* The most bytes in one text chunk. */
#define ADDIN_MAX_CHUNK 10240

/*
 * The Win32 codes the add-in sets itself (any other Win32 code is that of a system service that
 * failed, taken right after the failing call: ERROR_ACCESS_DENIED, ERROR_PATH_NOT_FOUND, ...):
 *   ERROR_INVALID_PARAMETER (87)  a null record, or a null callback word in it
 *   ERROR_NOT_ENOUGH_MEMORY (8)   the host's Allocate answered null
 *   ERROR_DISK_FULL (112)         the temporary folder's volume took fewer bytes than it was given
 *   ERROR_INVALID_HANDLE (6)      ReadText on a document that CloseDocument has closed
 *
 * The add-in's own reasons; AddinErrorText says of each what it means and what to do:
 */
#define ADDIN_ERROR_BASE 0x20510000u
/* The temporary folder has no name the ANSI code page holds, nor a short one. */
#define ADDIN_ERROR_TEMP_FOLDER_NOT_ANSI 0x20510001u
/* The temporary folder is too long for a temporary file's name, in every form. */
#define ADDIN_ERROR_TEMP_FOLDER_TOO_LONG 0x20510002u
/* The host's Read answered a count below 0 (a failed read) or above what it was asked for. */
#define ADDIN_ERROR_SOURCE_BROKE_CONTRACT 0x20510003u
/* The conversion library refused the document (a negative status). */
#define ADDIN_ERROR_DOCUMENT_REFUSED 0x20510004u
/* The conversion library answered success but left no text file. */
#define ADDIN_ERROR_NO_TEXT_FILE 0x20510005u
/* Every name reserved for the text file already had a file of that name beside it. */
#define ADDIN_ERROR_TEXT_NAMES_TAKEN 0x20510006u
/* Isolation (ISOLATION, above) only: */
/* The conversion library crashed in the helper process: an exception it did not handle. */
#define ADDIN_ERROR_LIBRARY_CRASHED 0x20510007u
/* The conversion library ended the helper process (exit, abort, TerminateProcess). */
#define ADDIN_ERROR_LIBRARY_ENDED_PROCESS 0x20510008u
/* The conversion library did not answer within the time limit; the helper process was ended. */
#define ADDIN_ERROR_LIBRARY_TIMED_OUT 0x20510009u
/* There is no QELALTF-convert.exe beside QELALTF.dll. */
#define ADDIN_ERROR_HELPER_MISSING 0x2051000Au
/* QELALTF-convert.exe beside QELALTF.dll is of the other width, or of another version. */
#define ADDIN_ERROR_HELPER_MISMATCHED 0x2051000Bu
/* The system refused to start QELALTF-convert.exe, or to put it in a job that ends it. */
#define ADDIN_ERROR_HELPER_REFUSED 0x2051000Cu
/* QELALTF-convert.exe started but could not load the conversion library the add-in loaded. */
#define ADDIN_ERROR_HELPER_LIBRARY_NOT_LOADED 0x2051000Du
/* The add-in ended QELALTF-convert.exe because its channel broke the protocol (a reply to another
 * request, bytes nobody asked for, no word of how its start went). */
#define ADDIN_ERROR_HELPER_BROKE_PROTOCOL 0x2051000Eu
/* The system failed a read or write of the add-in's own on the channel to QELALTF-convert.exe. */
#define ADDIN_ERROR_HELPER_CHANNEL_FAILED 0x2051000Fu
/* The system has a layer that confines QELALTF-convert.exe and refused to apply it. */
#define ADDIN_ERROR_HELPER_CONFINEMENT_REFUSED 0x20510010u
/* The conversion library took more memory than HelperMemoryMiB allows; the helper was ended. */
#define ADDIN_ERROR_HELPER_OUT_OF_MEMORY 0x20510011u

/* What one of the add-in's own reasons means and what to do about it, in one line; null for any
 * other code (a Win32 code's text comes from FormatMessage). */
static __inline const char* AddinErrorText(uint32_t code) {
    switch (code) {
        case ADDIN_ERROR_TEMP_FOLDER_NOT_ANSI:
            return "the temporary folder's name has characters the system's ANSI code page lacks, and the "
                   "folder has no short (8.3) name: point TMP and TEMP of the host's user at a folder "
                   "named in that code page, such as C:\\Temp, or enable short names on its volume";
        case ADDIN_ERROR_TEMP_FOLDER_TOO_LONG:
            return "the temporary folder's path is too long to hold a temporary file's name (at most 246 "
                   "characters; 234 with isolation on, whose helpers' workspaces are folders in it), in its "
                   "long "
                   "and its short form: point TMP and TEMP of the host's user at a folder with a shorter "
                   "path";
        case ADDIN_ERROR_SOURCE_BROKE_CONTRACT:
            return "the host's Read callback answered a count below 0 or above the capacity it was given (a "
                   "read of the document that failed, or a fault of the host): the document was not "
                   "converted; check that the host can read the document, else report it to the host's "
                   "vendor";
        case ADDIN_ERROR_DOCUMENT_REFUSED:
            return "the conversion library QELTEXT.dll refused the document (negative status): the file is "
                   "damaged or no document this version of the library converts";
        case ADDIN_ERROR_NO_TEXT_FILE:
            return "the conversion library QELTEXT.dll reported success but made no text file: check that "
                   "it is the maker's library of the right version and that the temporary folder is writable";
        case ADDIN_ERROR_TEXT_NAMES_TAKEN:
            return "every name reserved for the text file had a file beside it already (txtXXXX.txt, XXXX "
                   "one to four hexadecimal digits, left by hosts that stopped with a document open): "
                   "while no host runs, delete them, and any txtXXXX.tmp, from the temporary folder";
        case ADDIN_ERROR_LIBRARY_CRASHED:
            return "the conversion library QELTEXT.dll crashed on this document in the helper process "
                   "QELALTF-convert.exe, which was ended; the host and its other documents are unharmed: "
                   "the document is damaged or hostile, or the library is faulty; the exception's code is in "
                   "the debugger output and the Application event log (source QELALTF)";
        case ADDIN_ERROR_LIBRARY_ENDED_PROCESS:
            return "the conversion library QELTEXT.dll ended its helper process QELALTF-convert.exe (exit or "
                   "abort) on this document; the host and its other documents are unharmed: the document is "
                   "damaged or hostile, or the library is faulty";
        case ADDIN_ERROR_LIBRARY_TIMED_OUT:
            return "the conversion library QELTEXT.dll did not answer within the time limit, and its helper "
                   "process QELALTF-convert.exe was ended: the document is damaged or hostile, or too large "
                   "for "
                   "the limit (raise ConversionTimeoutSeconds, README.txt)";
        case ADDIN_ERROR_HELPER_MISSING:
            return "conversion is isolated, but there is no QELALTF-convert.exe beside QELALTF.dll: install "
                   "the "
                   "whole package again, or turn isolation off (IsolateConversion, README.txt)";
        case ADDIN_ERROR_HELPER_MISMATCHED:
            return "QELALTF-convert.exe beside QELALTF.dll is of the other width (32- or 64-bit) or of "
                   "another "
                   "version: install the whole package of the host's width again";
        case ADDIN_ERROR_HELPER_REFUSED:
            return "the system refused to start the helper process QELALTF-convert.exe, or to put it in a "
                   "job "
                   "that ends it with the host (an application-control policy, an antivirus, a job that "
                   "forbids child processes); the system's code is in the debugger output and the "
                   "Application "
                   "event log (source QELALTF): allow the program, or turn isolation off";
        case ADDIN_ERROR_HELPER_LIBRARY_NOT_LOADED:
            return "the helper process QELALTF-convert.exe could not load the conversion library QELTEXT.dll "
                   "that "
                   "the add-in loaded (a library it needs is found by the host but not beside QELTEXT.dll): "
                   "run "
                   "qelhost doctor, and put what QELTEXT.dll needs beside it";
        case ADDIN_ERROR_HELPER_BROKE_PROTOCOL:
            return "the add-in ended its helper process QELALTF-convert.exe because what came over its "
                   "channel "
                   "broke the protocol (a reply to another request, bytes nobody asked for, no word of how "
                   "its "
                   "start went): the conversion library in it wrote into the channel (the document may be "
                   "hostile), or QELALTF-convert.exe is not this package's; the host and its other documents "
                   "are "
                   "unharmed; if it happens with every document, install the whole package again";
        case ADDIN_ERROR_HELPER_CHANNEL_FAILED:
            return "the system failed a read or write of the add-in's own on the channel to its helper "
                   "process QELALTF-convert.exe, which was ended; the document gave no answer, through no "
                   "fault of its own or of QELTEXT.dll: try it again; the system's code is in the debugger "
                   "output and the Application event log (source QELALTF), and a machine short of memory or "
                   "handles is the likeliest cause";
        case ADDIN_ERROR_HELPER_CONFINEMENT_REFUSED:
            return "the system refused one of the layers that confine the helper process QELALTF-convert.exe "
                   "(the layer and the system's code are in the debugger output and the Application event "
                   "log, "
                   "source QELALTF), so no document is converted in a helper weaker than configured: fix "
                   "what "
                   "refuses it (a policy, a security product, a container's profile), or set ConfineHelper "
                   "to 0 "
                   "to convert unconfined on purpose";
        case ADDIN_ERROR_HELPER_OUT_OF_MEMORY:
            return "the conversion library QELTEXT.dll took all the memory its helper process "
                   "QELALTF-convert.exe "
                   "may take (HelperMemoryMiB) on this document, and the helper was ended; the host and its "
                   "other documents are unharmed: the document is very large, damaged or hostile; raise "
                   "HelperMemoryMiB if the document is sound";
        default: return NULL;
    }
}

#ifdef __cplusplus
} /* extern "C" */
#endif
#pragma pack(pop)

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
