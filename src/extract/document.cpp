// Opening a document: spool the source into a temporary file, have the conversion library turn it
// into a text file, and hold that open for ReadText. Closing removes the text file.
//
// The text file's name is reserved with GetTempFileNameA, and the reserved (empty) file stays
// until the document closes; the library writes the text beside it, under the reserved name with
// ".txt" for ".tmp". GetTempFileNameA hands out no name whose file exists, so while the document
// holds its reservation no other document, in this process or another, can come to the same text
// file. Deleting the reserved file to free its name for the library would open exactly that gap.
//
// With isolation on, the spool and the library's text are made in the workspace of the helper
// taken for the document (isolation/workspace.h), the one folder the helper may write, and the
// text is moved out to its reserved name before the helper is given back: the reservation and the
// text stay in the temporary folder as without isolation, out of every helper's reach.
//
// A failed document leaves nothing: every failure leaves OpenDocument through Abandon, which
// removes what the document has made so far and keeps the reason in the state, where ReadText
// finds it. The spool file never outlives the call, and the reserved and the text file survive
// only when the document opens. A reason is taken right after the call that failed: a cleanup call
// would overwrite the thread's last error.
#include <string.h>

#include "addin/last_error.h"
#include "extract/contract.h"
#include "extract/document_state.h"
#include "extract/entries.h"
#include "extract/qeltext.h"
#include "extract/temp_folder.h"
#include "isolation/isolation.h"

namespace {

constexpr int32_t kSpoolBlock = contract::kSpoolBlock;

void ResetState(DocumentState* state) {
    state->textFile = INVALID_HANDLE_VALUE;
    state->textPath[0] = '\0';
    state->readFailed = 0;
    state->carriedByte = kNoCarriedByte;
    state->failure = ERROR_SUCCESS;
}

// The temporary folder, by a name that GetTempFileNameA can take, into `directory`: 0, or why
// there is none. One buffer serves both names: the short one is asked for in the long one's place.
DWORD GetTempFolder(char* directory) {
    WCHAR folder[MAX_PATH + 1];
    temp_folder::Resolution resolution;
    return temp_folder::Resolve(folder, folder, directory, &resolution);
}

// The name of the text file that belongs to a reserved name: its extension made ".txt".
bool TextFileNameOf(const char* reservedPath, char* textFilePath) {
    size_t length = 0;
    size_t extension = 0;
    for (; reservedPath[length] != '\0'; ++length) {
        if (reservedPath[length] == '.') extension = length;
        if (reservedPath[length] == '\\' || reservedPath[length] == '/') extension = 0;
    }
    if (extension == 0) extension = length;
    if (extension + sizeof contract::kTextExtension > MAX_PATH) return false;
    memcpy(textFilePath, reservedPath, extension);
    memcpy(textFilePath + extension, contract::kTextExtension, sizeof contract::kTextExtension);
    return true;
}

// A fresh temporary file in `directory`, named with `prefix` into `path`: its unique number, or 0
// with `path` left empty (a failed call may have written anything there).
UINT MakeTempFile(const char* directory, const char* prefix, char* path) {
    const UINT number = GetTempFileNameA(directory, prefix, 0, path);
    if (number == 0) path[0] = '\0';
    return number;
}

// How many fresh names the text file may be offered before the document gives up.
constexpr int kTextNameTries = 8;

// Reserves the text file's name into `reservedPath`, with the text file beside it free: 0, or why
// no name could be had (`reservedPath` then empty). A fresh name whose ".txt" stands there already
// (left by a host that stopped with the document open, its reservation since cleared away) is held
// while the next one is tried, so that the platform cannot hand it out again at once, and given
// back at the end. The file found there is never opened, written or deleted.
DWORD ReserveTextName(const char* directory, char* reservedPath, char* textFilePath) {
    UINT held[kTextNameTries];
    int heldCount = 0;
    DWORD reason = ADDIN_ERROR_TEXT_NAMES_TAKEN;
    while (heldCount < kTextNameTries) {
        const UINT number = MakeTempFile(directory, contract::kTextPrefix, reservedPath);
        if (number == 0) {
            reason = GetLastError();
            break;
        }
        if (!TextFileNameOf(reservedPath, textFilePath)) {
            reason = ADDIN_ERROR_TEMP_FOLDER_TOO_LONG;
            DeleteFileA(reservedPath);
            break;
        }
        if (GetFileAttributesA(textFilePath) == INVALID_FILE_ATTRIBUTES) {
            reason = ERROR_SUCCESS;
            break;
        }
        held[heldCount++] = number;
    }
    // The held names, each made again from its number (which creates nothing), and given back.
    for (int i = 0; i < heldCount; ++i) {
        if (GetTempFileNameA(directory, contract::kTextPrefix, held[i], textFilePath) != 0)
            DeleteFileA(textFilePath);
    }
    if (reason == ERROR_SUCCESS) {
        TextFileNameOf(reservedPath, textFilePath);
    } else {
        reservedPath[0] = '\0';  // none made, or given back above
    }
    return reason;
}

// Deletes the spool file once it has served, and forgets its name: the name is free for others
// from then on.
void DeleteSpoolFile(char* spoolPath) {
    DeleteFileA(spoolPath);
    spoolPath[0] = '\0';
}

// Nothing of a failed document survives: removes what it has made so far, the newest first, keeps
// `reason` in the state and gives back the empty state with the reason as the last error. The text
// file goes before the reservation that keeps its name apart, and counts only once the library has
// been called (null before): a file at its path before then is no file of this document's. An
// empty path is a file not made, or already gone.
// A helper taken for the document is given back, its workspace's files of this document gone first.
DocumentState* Abandon(DocumentState* state, DWORD reason, const char* textFilePath, const char* spoolPath,
                       HostServices* services = nullptr, isolation::Lease* lease = nullptr) {
    if (textFilePath != nullptr) DeleteFileA(textFilePath);
    if (state->textPath[0] != '\0') DeleteFileA(state->textPath);
    if (spoolPath[0] != '\0') DeleteFileA(spoolPath);
    if (lease != nullptr) isolation::GiveBackConversionHelper(services, lease);
    state->failure = reason;
    return FailWith(reason, state);
}

HANDLE OpenExisting(const char* path, DWORD access) {
    return CreateFileA(path, access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The source is read in blocks of kSpoolBlock, as hosts expect, and written in pieces of up to
// kSpoolWrite: a stack buffer no larger than the reader's, so that the add-in's deepest stack
// stays the reader's.
constexpr int32_t kSpoolWrite = 9 * kSpoolBlock;

// Copies the whole source into the spool file. A short count from Read ends the document. Answers
// 0, or why the copy is not the document: a source that breaks its contract, or a spool file that
// does not take every byte, so that a truncated copy is never converted as if it were the
// document. A write that reports success for fewer bytes is a full volume. Kept out of
// OpenDocument so that its buffer is off the stack before the library converts. The bytes copied
// are added to `spooled`. Kept whole by GCC too, which would otherwise make a copy of it for this
// one caller, under another name that the stack checks do not know.
#if defined(__GNUC__) && !defined(__clang__)
#define SPOOL_KEPT_WHOLE __attribute__((noinline, noclone))
#else
#define SPOOL_KEPT_WHOLE __attribute__((noinline))
#endif
SPOOL_KEPT_WHOLE DWORD SpoolSource(HostSource* source, HANDLE spool, uint64_t* spooled) {
    unsigned char buffer[kSpoolWrite];
    int32_t filled = 0;
    for (;;) {
        const int32_t count = source->Read(source, buffer + filled, kSpoolBlock);
        if (count < 0 || count > kSpoolBlock) return ADDIN_ERROR_SOURCE_BROKE_CONTRACT;
        filled += count;
        const bool last = count != kSpoolBlock;
        if (filled > 0 && (last || filled == kSpoolWrite)) {
            DWORD written = 0;
            if (!WriteFile(spool, buffer, static_cast<DWORD>(filled), &written, nullptr))
                return GetLastError();
            if (written != static_cast<DWORD>(filled)) return ERROR_DISK_FULL;
            *spooled += static_cast<uint64_t>(filled);
            filled = 0;
        }
        if (last) return ERROR_SUCCESS;
    }
}

}  // namespace

DocumentState* ADDIN_CALL OpenDocument(HostServices* services, HostSource* source, void* /*unused*/,
                                       void* /*unused2*/) {
    if (services == nullptr || source == nullptr || services->Allocate == nullptr || source->Read == nullptr)
        return FailWith(ERROR_INVALID_PARAMETER, static_cast<DocumentState*>(nullptr));
    auto* state = static_cast<DocumentState*>(services->Allocate(services, sizeof(DocumentState)));
    if (state == nullptr) return FailWith(ERROR_NOT_ENOUGH_MEMORY, state);
    ResetState(state);

    // With isolation on, a helper for the document first, and the workspace it may write.
    isolation::Lease& lease = state->lease;
    const DWORD taken = isolation::TakeConversionHelper(services, &lease);
    if (taken != ERROR_SUCCESS && taken != isolation::kInHostProcess)
        return Abandon(state, taken, nullptr, "");
    isolation::Lease* const leased = taken == ERROR_SUCCESS ? &lease : nullptr;

    char spoolPath[MAX_PATH];
    spoolPath[0] = '\0';
    char textFilePath[MAX_PATH];
    {
        char directory[MAX_PATH];
        DWORD reason = GetTempFolder(directory);
        const char* spoolFolder = leased != nullptr ? lease.workspace.path : directory;
        if (reason == ERROR_SUCCESS && MakeTempFile(spoolFolder, contract::kSpoolPrefix, spoolPath) == 0)
            reason = GetLastError();
        if (reason == ERROR_SUCCESS) reason = ReserveTextName(directory, state->textPath, textFilePath);
        if (reason != ERROR_SUCCESS) return Abandon(state, reason, nullptr, spoolPath, services, leased);
    }

    const HANDLE spool = OpenExisting(spoolPath, GENERIC_WRITE);
    if (spool == INVALID_HANDLE_VALUE)
        return Abandon(state, GetLastError(), nullptr, spoolPath, services, leased);
    uint64_t spooled = 0;
    DWORD reason = SpoolSource(source, spool, &spooled);
    // A close that fails may have lost written bytes: the spool is not the document then.
    if (!CloseHandle(spool) && reason == ERROR_SUCCESS) reason = GetLastError();
    if (reason != ERROR_SUCCESS) return Abandon(state, reason, nullptr, spoolPath, services, leased);

    // The library is promised that no file exists at the text path. One that has come there since
    // the name was reserved is no file of this document's, and is left alone.
    if (GetFileAttributesA(textFilePath) != INVALID_FILE_ATTRIBUTES)
        return Abandon(state, ADDIN_ERROR_TEXT_NAMES_TAKEN, nullptr, spoolPath, services, leased);
    int32_t status = 0;
    if (leased == nullptr) {
        status = QelConvertDocument(spoolPath, textFilePath);
        DeleteSpoolFile(spoolPath);
    } else {
        // In the helper, the text is written beside the spool in the workspace, and moved out to its
        // reserved name; a helper that fails there (a crash, an exit, no answer in time) has been
        // ended, and whatever it wrote is removed with its workspace.
        char workTextPath[MAX_PATH];
        if (!TextFileNameOf(spoolPath, workTextPath))
            return Abandon(state, ADDIN_ERROR_TEMP_FOLDER_TOO_LONG, nullptr, spoolPath, services, leased);
        reason = isolation::ConvertIsolated(services, leased, spoolPath, workTextPath, spooled, &status);
        DeleteSpoolFile(spoolPath);
        // No text file to move is the library's answer, told below as without isolation.
        if (reason == ERROR_SUCCESS && status >= 0 && !MoveFileA(workTextPath, textFilePath)) {
            const DWORD code = GetLastError();
            if (code != ERROR_FILE_NOT_FOUND) reason = code;
        }
        DeleteFileA(workTextPath);
        isolation::GiveBackConversionHelper(services, leased);
        if (reason != ERROR_SUCCESS) return Abandon(state, reason, textFilePath, spoolPath);
    }
    if (status < 0) return Abandon(state, ADDIN_ERROR_DOCUMENT_REFUSED, textFilePath, spoolPath);
    // A file that cannot be seen is not opened, and must not stay behind if it is there after all.
    if (GetFileAttributesA(textFilePath) == INVALID_FILE_ATTRIBUTES)
        return Abandon(state, ADDIN_ERROR_NO_TEXT_FILE, textFilePath, spoolPath);

    const HANDLE text = OpenExisting(textFilePath, GENERIC_READ);
    if (text == INVALID_HANDLE_VALUE) return Abandon(state, GetLastError(), textFilePath, spoolPath);
    state->textFile = text;
    return state;
}

// The text file goes before anything else is checked, so that it never outlives a close. A state
// that keeps no text file after it (the host kept it) answers ReadText as a closed document.
int32_t ADDIN_CALL CloseDocument(HostServices* services, DocumentState* state) {
    if (state == nullptr) return FailWith(ERROR_INVALID_PARAMETER, 0);
    if (state->textFile != INVALID_HANDLE_VALUE) {
        CloseHandle(state->textFile);
        char textFilePath[MAX_PATH];
        if (TextFileNameOf(state->textPath, textFilePath)) DeleteFileA(textFilePath);
        DeleteFileA(state->textPath);
        state->textPath[0] = '\0';
        state->textFile = INVALID_HANDLE_VALUE;
        state->failure = ERROR_INVALID_HANDLE;
    }
    if (services == nullptr || services->Release == nullptr) return FailWith(ERROR_INVALID_PARAMETER, 0);
    services->Release(services, state);
    return 1;
}
