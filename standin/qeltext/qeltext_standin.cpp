// A stand-in for the maker's QELTEXT.dll, doing only what the add-in may rely on, with a tiny
// document format of its own (qel_document.h) so that each outcome the add-in must handle can be
// asked for by the document itself.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "extract/qeltext.h"
#include "isolation/wire.h"
#include "qel_document.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

extern "C" {
void QELTEXT_CALL QelStandInReadJournal(QelStandInJournal* out);
void QELTEXT_CALL QelStandInResetJournal(void);
}

namespace {

struct HeaderOptions {
    int32_t answer = 1;
    int32_t status = 0;
    bool makeText = true;
    bool partialText = false;  // a failing conversion still leaves part of the text written
    bool checksum = true;
    QelFault fault = QEL_FAULT_NONE;           // in conversion
    QelFault recognizeFault = QEL_FAULT_NONE;  // in recognition
    bool forgeReply = false;  // writes a reply into the helper's channel, then answers as usual
};

// The journal and its lock. Memory filled with zeros is an empty journal, its lock free.
struct Journal {
    std::atomic_flag lock;
    QelStandInJournal entries;
};

// A host that converts in helper processes reads what the library saw in them: the first process
// to load the library keeps its journal in memory that the processes it starts may map, and names
// it in its environment, which they inherit; a library whose parent process named a journal
// keeps its entries there. Where no such memory can be had, the journal is this process's alone.
constexpr char kJournalVariable[] = "QELTEXT_STANDIN_JOURNAL";
Journal ownJournal;
Journal* journal = &ownJournal;

#if defined(_WIN32)

Journal* MapJournal(HANDLE mapping) {
    return static_cast<Journal*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(Journal)));
}

Journal* SharedJournal() {
    char name[64];
    const DWORD length = GetEnvironmentVariableA(kJournalVariable, name, sizeof name);
    if (length > 0 && length < sizeof name) {
        HANDLE inherited = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name);
        if (Journal* joined = inherited != nullptr ? MapJournal(inherited) : nullptr) return joined;
        if (inherited != nullptr) CloseHandle(inherited);
    }
    // The handle stays open for the life of the process, so that the name finds the journal.
    // Written out by hand: MinGW's snprintf would link its number formatting (gdtoa) into the DLL.
    const char prefix[] = "Local\\qeltext-standin-journal-";
    memcpy(name, prefix, sizeof prefix);
    char digits[16];
    int count = 0;
    for (DWORD id = GetCurrentProcessId(); count == 0 || id != 0; id /= 10)
        digits[count++] = static_cast<char>('0' + id % 10);
    size_t at = sizeof prefix - 1;
    while (count > 0) name[at++] = digits[--count];
    name[at] = '\0';
    HANDLE made = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Journal), name);
    Journal* mapped = made != nullptr ? MapJournal(made) : nullptr;
    if (mapped != nullptr) SetEnvironmentVariableA(kJournalVariable, name);
    return mapped;
}

#else

constexpr char kJournalFileName[] = "qeltext-standin-journal";

Journal* MapJournal(int descriptor) {
    void* view = mmap(nullptr, sizeof(Journal), PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0);
    return view != MAP_FAILED ? static_cast<Journal*>(view) : nullptr;
}

// The parent's journal through its descriptor, when the variable names one of the parent's, and
// that descriptor is such a journal still.
Journal* ParentsJournal() {
    const char* named = getenv(kJournalVariable);
    int parent = 0;
    int descriptor = -1;
    if (named == nullptr || sscanf(named, "%d:%d", &parent, &descriptor) != 2 || parent != getppid())
        return nullptr;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/fd/%d", parent, descriptor);
    char target[128] = {};
    const char expected[] = "/memfd:qeltext-standin-journal";
    if (readlink(path, target, sizeof target - 1) < 0 || strncmp(target, expected, sizeof expected - 1) != 0)
        return nullptr;
    const int opened = open(path, O_RDWR | O_CLOEXEC);
    if (opened < 0) return nullptr;
    Journal* joined = MapJournal(opened);
    close(opened);
    return joined;
}

Journal* SharedJournal() {
    if (Journal* joined = ParentsJournal()) return joined;
    // The descriptor stays open for the life of the process: a child maps the journal through it.
    const int made = memfd_create(kJournalFileName, MFD_CLOEXEC);
    if (made < 0) return nullptr;
    Journal* mapped = ftruncate(made, sizeof(Journal)) == 0 ? MapJournal(made) : nullptr;
    if (mapped == nullptr) {
        close(made);
        return nullptr;
    }
    char value[32];
    snprintf(value, sizeof value, "%d:%d", static_cast<int>(getpid()), made);
    setenv(kJournalVariable, value, 1);
    return mapped;
}

#endif

// Chosen when the library is loaded, before any call can keep an entry.
struct JournalPlace {
    JournalPlace() {
        if (Journal* shared = SharedJournal()) journal = shared;
    }
} journalPlace;

template <typename Update>
void UpdateJournal(Update update) {
    while (journal->lock.test_and_set(std::memory_order_acquire)) {
    }
    update(journal->entries);
    journal->lock.clear(std::memory_order_release);
}

QelFault FaultNamed(const char* name) {
    for (int kind = QEL_FAULT_NONE + 1; kind < QEL_FAULT_KINDS; ++kind) {
        if (strcmp(name, QelFaultName(static_cast<QelFault>(kind))) == 0) return static_cast<QelFault>(kind);
    }
    return QEL_FAULT_NONE;
}

bool IsPartial(QelFault fault) {
    return fault == QEL_FAULT_PARTIAL_CRASH || fault == QEL_FAULT_PARTIAL_HANG;
}

// The faults run as they would in the maker's released library, out of a sanitizer's sight in a
// sanitized build, so that they reach the process as they are.
#if defined(__GNUC__) && !defined(_WIN32)
#define QEL_UNSANITIZED __attribute__((no_sanitize("address", "undefined")))
#else
#define QEL_UNSANITIZED
#endif

QEL_UNSANITIZED void WriteThroughNull() {
    volatile int* volatile nowhere = nullptr;
    *nowhere = 1;
}

// The level where the descent would stop, read at every level and never reached: the compiler can
// neither prove the recursion endless nor turn it into a loop, and each level's frame stays alive
// across the next call, which reads it after.
volatile uint32_t stopLevel = 0xFFFFFFFFu;

QEL_UNSANITIZED __attribute__((noinline)) uint32_t Descend(uint32_t level) {
    volatile unsigned char frame[1024];
    frame[level % sizeof frame] = static_cast<unsigned char>(level);
    if (level == stopLevel) return frame[level % sizeof frame];
    return Descend(level + 1) + frame[level % sizeof frame];
}

#if defined(_WIN32)
[[noreturn]] void NeverReturn() {
    for (;;) SleepEx(INFINITE, FALSE);
}
#else
[[noreturn]] void NeverReturn() {
    for (;;) pause();
}
#endif

// Does what a hostile document asks of the call it reached. Returns only when it asked nothing.
void Misbehave(QelFault fault) {
    switch (fault) {
        case QEL_FAULT_NONE:
        case QEL_FAULT_KINDS: return;
        case QEL_FAULT_CRASH:
        case QEL_FAULT_PARTIAL_CRASH: WriteThroughNull(); break;
        case QEL_FAULT_STACK_OVERFLOW: Descend(0); break;
        case QEL_FAULT_EXIT: exit(0);
        case QEL_FAULT_HANG:
        case QEL_FAULT_PARTIAL_HANG: NeverReturn();
    }
    abort();  // a fault never lets its call return
}

// The start of a text a hostile document's conversion leaves: `count` bytes written and flushed,
// and the file held open, as by a library that faults midway through its writing.
void BeginTextAndHold(const char* textPath, const unsigned char* bytes, size_t count) {
    FILE* text = fopen(textPath, "wb");
    if (text == nullptr) return;
    if (fwrite(bytes, 1, count, text) == count) fflush(text);
}

// Reads the options of a header line; false when the bytes do not begin with the magic.
bool ParseHeader(const unsigned char* bytes, size_t count, HeaderOptions* options) {
    if (count < QEL_MAGIC_LENGTH || memcmp(bytes, QEL_MAGIC, QEL_MAGIC_LENGTH) != 0) return false;
    // Options run from after the magic to the end of the line, each ended by ';' or the line's end.
    size_t end = QEL_MAGIC_LENGTH;
    while (end < count && end < QEL_MAX_HEADER && bytes[end] != '\n') ++end;
    // A line ended the Windows way (as cmd's echo ends it) ends before its carriage return.
    if (end > QEL_MAGIC_LENGTH && bytes[end - 1] == '\r') --end;
    char option[QEL_MAX_HEADER + 1];
    size_t length = 0;
    for (size_t i = QEL_MAGIC_LENGTH; i <= end; ++i) {
        if (i < end && bytes[i] != ';') {
            option[length++] = static_cast<char>(bytes[i]);
            continue;
        }
        option[length] = '\0';
        length = 0;
        if (strncmp(option, "answer=", 7) == 0)
            options->answer = static_cast<int32_t>(strtol(option + 7, nullptr, 10));
        if (strncmp(option, "status=", 7) == 0)
            options->status = static_cast<int32_t>(strtol(option + 7, nullptr, 10));
        if (strcmp(option, "text=none") == 0) options->makeText = false;
        if (strcmp(option, "text=partial") == 0) options->partialText = true;
        if (strcmp(option, "checksum=none") == 0) options->checksum = false;
        if (strncmp(option, "fault=", 6) == 0) options->fault = FaultNamed(option + 6);
        if (strncmp(option, "recognize-fault=", 16) == 0) options->recognizeFault = FaultNamed(option + 16);
        if (strcmp(option, "channel=forged-reply") == 0) options->forgeReply = true;
    }
    return true;
}

// The value of the helper's --channel switch in this process's command line, or 0 in a process
// that is no helper.
uint64_t HelperChannel() {
#if defined(_WIN32)
    const wchar_t* line = GetCommandLineW();
    // The switch, then its value, each perhaps in quotation marks.
    const wchar_t* at = wcsstr(line, L"--channel");
    if (at == nullptr) return 0;
    at += 9;
    while (*at == L'"' || *at == L' ') ++at;
#else
    char line[4096] = {};
    FILE* file = fopen("/proc/self/cmdline", "rb");
    if (file == nullptr) return 0;
    const size_t length = fread(line, 1, sizeof line - 1, file);
    fclose(file);
    const char* at = nullptr;
    for (size_t i = 0; i < length; i += strlen(line + i) + 1) {
        if (strcmp(line + i, "--channel") == 0) at = line + i + strlen(line + i) + 1;
    }
    if (at == nullptr || at >= line + length) return 0;
#endif
    uint64_t value = 0;
    for (; *at >= '0' && *at <= '9'; ++at) value = value * 10 + static_cast<uint64_t>(*at - '0');
    return value;
}

// Writes a reply of `kind` into the channel of the helper this library runs in, as a library taken
// over by a hostile document may: one the add-in never asked for.
void ForgeReply(uint32_t kind) {
    const uint64_t channel = HelperChannel();
    if (channel == 0) return;
    const wire::Reply reply = {wire::kMagic, kind, 0, 1};
#if defined(_WIN32)
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD wrote = 0;
    const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(channel));
    if (WriteFile(handle, &reply, sizeof reply, nullptr, &overlapped) || GetLastError() == ERROR_IO_PENDING)
        GetOverlappedResult(handle, &overlapped, &wrote, TRUE);
    CloseHandle(overlapped.hEvent);
#else
    ssize_t wrote = write(static_cast<int>(channel), &reply, sizeof reply);
    (void)wrote;
#endif
}

bool FileExists(const char* path) {
    FILE* file = fopen(path, "rb");
    if (file == nullptr) return false;
    fclose(file);
    return true;
}

}  // namespace

extern "C" int32_t QELTEXT_CALL QelRecognizeDocument(const void* bytes, int32_t count) {
    UpdateJournal([count](QelStandInJournal& j) {
        ++j.recognizeCalls;
        j.lastRecognizeCount = count;
    });
    if (bytes == nullptr || count <= 0) return 0;
    HeaderOptions options;
    if (!ParseHeader(static_cast<const unsigned char*>(bytes), static_cast<size_t>(count), &options))
        return 0;
    if (!IsPartial(options.recognizeFault)) Misbehave(options.recognizeFault);
    if (options.forgeReply) ForgeReply(wire::kRecognize);
    return options.answer;
}

extern "C" int32_t QELTEXT_CALL QelConvertDocument(const char* documentPath, const char* textPath) {
    const bool textPathExisted = textPath != nullptr && FileExists(textPath);
    UpdateJournal([textPathExisted](QelStandInJournal& j) {
        ++j.convertCalls;
        if (textPathExisted) ++j.textPathExistedCalls;
        j.lastDocumentSize = -1;
        j.lastTextSize = -1;
    });
    if (documentPath == nullptr || textPath == nullptr) return QEL_STATUS_UNREADABLE_DOCUMENT;
    if (textPathExisted) return QEL_STATUS_TEXT_PATH_EXISTS;

    FILE* document = fopen(documentPath, "rb");
    if (document == nullptr) return QEL_STATUS_UNREADABLE_DOCUMENT;

    unsigned char buffer[1 << 16];
    size_t filled = fread(buffer, 1, sizeof buffer, document);
    int64_t size = static_cast<int64_t>(filled);
    HeaderOptions options;
    const bool isDocument = ParseHeader(buffer, filled, &options);
    uint64_t checksum = options.checksum ? QelChecksumUpdate(QEL_CHECKSUM_SEED, buffer, filled) : 0;
    const unsigned char* newline =
        isDocument ? static_cast<const unsigned char*>(memchr(buffer, '\n', filled)) : nullptr;
    int32_t status = options.status;
    if (!isDocument || newline == nullptr) status = QEL_STATUS_NOT_A_DOCUMENT;
    if (IsPartial(options.fault) && newline != nullptr) {
        const size_t payload = filled - static_cast<size_t>(newline + 1 - buffer);
        BeginTextAndHold(textPath, newline + 1, payload / 2);
    }
    Misbehave(options.fault);
    if (options.forgeReply) ForgeReply(wire::kConvert);

    // A conversion that fails after it began the text file leaves what it wrote: half of the text
    // its first read holds, and nothing after.
    const bool failsMidway = status < 0 && options.partialText;
    FILE* text = nullptr;
    if ((status >= 0 && options.makeText) || failsMidway) {
        text = fopen(textPath, "wb");
        if (text == nullptr && !failsMidway) status = QEL_STATUS_UNWRITABLE_TEXT;
    }
    size_t payloadStart = newline != nullptr ? static_cast<size_t>(newline - buffer) + 1 : filled;
    bool writeFailed = false;
    int64_t written = 0;
    bool firstRead = true;
    for (;;) {
        const size_t payload = filled > payloadStart ? filled - payloadStart : 0;
        const size_t count = !failsMidway ? payload : firstRead ? payload / 2 : 0;
        if (text != nullptr && count > 0) {
            writeFailed |= fwrite(buffer + payloadStart, 1, count, text) != count;
            written += static_cast<int64_t>(count);
        }
        payloadStart = 0;
        firstRead = false;
        filled = fread(buffer, 1, sizeof buffer, document);
        if (filled == 0) break;
        size += static_cast<int64_t>(filled);
        if (options.checksum) checksum = QelChecksumUpdate(checksum, buffer, filled);
    }
    const bool readFailed = ferror(document) != 0;
    fclose(document);
    if (text != nullptr && fclose(text) != 0) writeFailed = true;
    if (text != nullptr && (writeFailed || readFailed)) {
        remove(textPath);
        text = nullptr;
        status = readFailed ? QEL_STATUS_UNREADABLE_DOCUMENT : QEL_STATUS_UNWRITABLE_TEXT;
    }

    const int64_t textSize = text != nullptr ? written : -1;
    UpdateJournal([size, checksum, textSize](QelStandInJournal& j) {
        j.lastDocumentSize = size;
        j.lastDocumentChecksum = checksum;
        j.lastTextSize = textSize;
    });
    return status;
}

extern "C" void QELTEXT_CALL QelStandInReadJournal(QelStandInJournal* out) {
    UpdateJournal([out](QelStandInJournal& j) { *out = j; });
}

extern "C" void QELTEXT_CALL QelStandInResetJournal(void) {
    UpdateJournal([](QelStandInJournal& j) { j = QelStandInJournal{}; });
}
