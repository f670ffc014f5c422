// Opening a document: spool the source into a temporary file, have the conversion library turn it
// into a text file, and hold that open for ReadText. Closing removes the text file.
//
// The text file's name is reserved with GetTempFileNameA, and the reserved (empty) file stays
// until the document closes; the library writes the text beside it, under the reserved name with
// ".txt" for ".tmp". GetTempFileNameA hands out no name whose file exists, so while the document
// holds its reservation no other document, in this process or another, can come to the same text
// file. Deleting the reserved file to free its name for the library would open exactly that gap.
//
// A failed document leaves nothing: every failure leaves OpenDocument through Abandon, which
// removes what the document has made so far. The spool file never outlives the call, and the
// reserved and the text file survive only when the document opens.
#include <string.h>

#include "extract/document_state.h"
#include "extract/entries.h"
#include "extract/qeltext.h"

namespace {

constexpr int32_t kSpoolBlock = 1024;

void ResetState(DocumentState* state, HostSource* source) {
    state->source = source;
    state->textFile = INVALID_HANDLE_VALUE;
    state->textPath[0] = '\0';
    state->readFailed = 0;
    state->carriedByte = kNoCarriedByte;
}

// The longest folder GetTempFileNameA takes: room must remain for "qelXXXX.tmp" and the zero.
// Wine does not check, and makes garbage names past it or overruns its own stack.
constexpr size_t kLongestTempFolder = MAX_PATH - 14;

// The ANSI form of a wide folder name into `directory`, when it names the folder exactly and
// GetTempFileNameA can take it. A code page without a best fit for a character answers the
// default character ('?'): such a name is no name of the folder.
bool ExactAnsiFolder(const WCHAR* folder, char* directory) {
    BOOL usedDefault = FALSE;
    int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, folder, -1, directory, MAX_PATH, nullptr,
                                   &usedDefault);
    // A UTF-8 ANSI code page refuses both the flag and the question, and holds every name.
    if (size == 0) {
        usedDefault = FALSE;
        size = WideCharToMultiByte(CP_ACP, 0, folder, -1, directory, MAX_PATH, nullptr, nullptr);
    }
    return size > 0 && !usedDefault && static_cast<size_t>(size - 1) <= kLongestTempFolder;
}

// The temporary folder by a name that GetTempFileNameA can take. GetTempPathA answers '?' for
// what the code page cannot hold (a user named in another script than the system's), and any
// folder up to MAX_PATH; the folder's short form is plain ASCII and short where its long form is
// not, so it is the way in when the long one fails.
bool GetTempFolder(char* directory) {
    WCHAR folder[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH) return false;
    if (ExactAnsiFolder(folder, directory)) return true;
    const DWORD shortLength = GetShortPathNameW(folder, folder, MAX_PATH + 1);
    if (shortLength == 0 || shortLength > MAX_PATH) return false;
    return ExactAnsiFolder(folder, directory);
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
    if (extension + 5 > MAX_PATH) return false;
    memcpy(textFilePath, reservedPath, extension);
    memcpy(textFilePath + extension, ".txt", 5);
    return true;
}

// A fresh temporary file in `directory`, named with `prefix` into `path`; `path` is left empty
// when none could be made, since a failed call may have written anything there.
bool MakeTempFile(const char* directory, const char* prefix, char* path) {
    if (GetTempFileNameA(directory, prefix, 0, path) != 0) return true;
    path[0] = '\0';
    return false;
}

// Deletes the spool file once it has served, and forgets its name: the name is free for others
// from then on.
void DeleteSpoolFile(char* spoolPath) {
    DeleteFileA(spoolPath);
    spoolPath[0] = '\0';
}

// Nothing of a failed document survives: removes what it has made so far, the newest first, and
// gives back the empty state. The text file goes before the reservation that keeps its name apart,
// and counts only once the library has been called (null before): a file at its path before then
// is no file of this document's. An empty path is a file not made, or already gone.
DocumentState* Abandon(DocumentState* state, const char* textFilePath, const char* spoolPath) {
    if (textFilePath != nullptr) DeleteFileA(textFilePath);
    if (state->textPath[0] != '\0') DeleteFileA(state->textPath);
    if (spoolPath[0] != '\0') DeleteFileA(spoolPath);
    return state;
}

HANDLE OpenExisting(const char* path, DWORD access) {
    return CreateFileA(path, access, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The source is read in blocks of kSpoolBlock, as hosts expect, and written in pieces of up to
// kSpoolWrite: a stack buffer no larger than the reader's, so that the add-in's deepest stack
// stays the reader's.
constexpr int32_t kSpoolWrite = 9 * kSpoolBlock;

// Copies the whole source into the spool file. A short count from Read ends the document; false
// when the source breaks its contract or the spool file does not take every byte, so that a
// truncated copy is never converted as if it were the document. Kept out of OpenDocument so that
// its buffer is off the stack before the library converts.
[[gnu::noinline]] bool SpoolSource(HostSource* source, HANDLE spool) {
    unsigned char buffer[kSpoolWrite];
    int32_t filled = 0;
    for (;;) {
        const int32_t count = source->Read(source, buffer + filled, kSpoolBlock);
        if (count < 0 || count > kSpoolBlock) return false;
        filled += count;
        const bool last = count != kSpoolBlock;
        if (filled > 0 && (last || filled == kSpoolWrite)) {
            DWORD written = 0;
            if (!WriteFile(spool, buffer, static_cast<DWORD>(filled), &written, nullptr) ||
                written != static_cast<DWORD>(filled)) {
                return false;
            }
            filled = 0;
        }
        if (last) return true;
    }
}

}  // namespace

DocumentState* ADDIN_CALL OpenDocument(HostServices* services, HostSource* source, void* /*unused*/,
                                       void* /*unused2*/) {
    if (services == nullptr || source == nullptr) return nullptr;
    if (services->Allocate == nullptr || source->Read == nullptr) return nullptr;
    auto* state = static_cast<DocumentState*>(services->Allocate(services, sizeof(DocumentState)));
    if (state == nullptr) return nullptr;
    ResetState(state, source);

    char spoolPath[MAX_PATH];
    spoolPath[0] = '\0';
    {
        char directory[MAX_PATH];
        if (!GetTempFolder(directory) || !MakeTempFile(directory, "qel", spoolPath) ||
            !MakeTempFile(directory, "txt", state->textPath)) {
            return Abandon(state, nullptr, spoolPath);
        }
    }
    char textFilePath[MAX_PATH];
    if (!TextFileNameOf(state->textPath, textFilePath)) return Abandon(state, nullptr, spoolPath);

    const HANDLE spool = OpenExisting(spoolPath, GENERIC_WRITE);
    if (spool == INVALID_HANDLE_VALUE) return Abandon(state, nullptr, spoolPath);
    bool spooled = SpoolSource(source, spool);
    // A close that fails may have lost written bytes: the spool is not the document then.
    if (!CloseHandle(spool)) spooled = false;

    // The library is promised that no file exists at the text path. One that does is no file of
    // this document's, and is left alone.
    const char* converted = nullptr;  // the text file's path, once the library has been called
    int32_t status = -1;              // a document the library never saw fails as one it refused
    if (spooled && GetFileAttributesA(textFilePath) == INVALID_FILE_ATTRIBUTES) {
        status = QelConvertDocument(spoolPath, textFilePath);
        converted = textFilePath;
    }
    DeleteSpoolFile(spoolPath);
    // A file that cannot be seen is not opened, and must not stay behind if it is there after all.
    if (status < 0 || GetFileAttributesA(textFilePath) == INVALID_FILE_ATTRIBUTES) {
        return Abandon(state, converted, spoolPath);
    }

    const HANDLE text = OpenExisting(textFilePath, GENERIC_READ);
    if (text == INVALID_HANDLE_VALUE) return Abandon(state, converted, spoolPath);
    state->textFile = text;
    return state;
}

// The text file goes before anything else is checked, so that it never outlives a close.
int32_t ADDIN_CALL CloseDocument(HostServices* services, DocumentState* state) {
    if (state == nullptr) return 0;
    if (state->textFile != INVALID_HANDLE_VALUE) {
        CloseHandle(state->textFile);
        char textFilePath[MAX_PATH];
        if (TextFileNameOf(state->textPath, textFilePath)) DeleteFileA(textFilePath);
        DeleteFileA(state->textPath);
        state->textPath[0] = '\0';
        state->textFile = INVALID_HANDLE_VALUE;
    }
    if (services == nullptr || services->Release == nullptr) return 0;
    services->Release(services, state);
    return 1;
}
