// Whether an instance converts in helper processes, how long a call of the library may take there,
// how many documents a helper serves before a fresh one replaces it, how much memory a helper may
// take and whether it is confined, as the add-in reads them
// when an instance is created. qelhost doctor includes this same code, so that what it reports is
// what the add-in decides. It keeps the add-in's rules: Win32 calls Windows XP has, buffers on the
// stack, nothing allocated.
//
// Each value comes from the first of these that sets it:
//   1. HKLM\SOFTWARE\Policies\QELALTF (Group Policy): IsolateConversion, ConversionTimeoutSeconds,
//      HelperDocuments, HelperMemoryMiB and ConfineHelper;
//   2. the host's environment: QELALTF_ISOLATE_CONVERSION, QELALTF_CONVERSION_TIMEOUT_SECONDS,
//      QELALTF_HELPER_DOCUMENTS, QELALTF_HELPER_MEMORY_MIB and QELALTF_CONFINE_HELPER;
//   3. HKLM\SOFTWARE\QELALTF, the same five values.
// Both widths of the add-in read the 64-bit registry view, so that one setting serves the 32- and
// the 64-bit hosts of a machine. Natively there is no registry: the environment alone.
//
// Every source is read alike. A registry value is a DWORD (REG_DWORD) or a string (REG_SZ, as
// `reg add` writes without /t, or REG_EXPAND_SZ, taken as written); a string, as an environment
// variable, is decimal digits, with spaces or tabs around them allowed (`set NAME=1 && host` in a
// command script leaves one behind). A number of any length, up to kLongestText characters, is
// read, held to 4294967295. IsolateConversion: 0 off, any other number on. ConversionTimeoutSeconds:
// seconds, 0 for the default, more than kLongestBaseSeconds held to it. HelperDocuments: documents,
// 0 for the default. HelperMemoryMiB: MiB, 0 for the default, less than kLeastMemoryMiB held up to
// it and more than kMostMemoryMiB held down to it. ConfineHelper: 0 off, any other number on.
//
// A value that is set but is no number (a string of other characters, an empty one, binary data, a
// QWORD, a value in a key the host's user may not read) is passed over as unset, and its source is
// recorded as malformed: the add-in tells it once per process (TellPassedOver), and qelhost doctor
// reports it.
//
// The time limit of a call: ConversionTimeoutSeconds (kDefaultBaseSeconds when unset or 0), plus
// kSecondsPerMiB for every MiB, begun, of the document the call converts. A sound document never
// comes near it: the base is a thousand times what a conversion of a document of a few
// kilobytes takes, and the allowance holds a library that converts at half a MiB a second.
#ifndef QELALTF_ISOLATION_SETTINGS_H
#define QELALTF_ISOLATION_SETTINGS_H

#include <stddef.h>
#include <stdint.h>

#include "isolation/line.h"
#include "platform/win32.h"

#if !defined(_WIN32)
#include <stdlib.h>
#include <string.h>
#endif

namespace isolation {

constexpr DWORD kDefaultBaseSeconds = 30;
constexpr DWORD kSecondsPerMiB = 2;
// The longest base taken; a larger setting is held to it, so that no limit overflows.
constexpr DWORD kLongestBaseSeconds = 24 * 60 * 60;
// How many documents a helper serves before a fresh one replaces it, unless set: each recognition
// and each conversion counts one. One: a fresh helper, with a workspace of its own, for every
// document, so that a library taken over by one document never sees another, its files or its
// text. A larger number is the administrator's choice: a helper's start and its library's load
// are then paid once for that many documents (measured natively and under Wine in
// docs/performance.md), and in exchange the documents a helper serves share its process and its
// workspace, so a library that one of them took over can read, change or answer the others'.
constexpr DWORD kDefaultHelperDocuments = 1;
// The most memory a helper may take, in MiB, unless set: natively its address space (RLIMIT_AS),
// on Windows the job's committed memory. Measured natively, the helper with the stand-in library
// maps 12 MiB (its peak) and keeps 2 MiB resident converting a document of 30 MiB; a conversion
// library of the maker's kind, with its runtime, its fonts and code-page tables and a document's
// pages held at once, is given 50 times that, and the cap still stops a library that a document
// makes take every byte of the machine. A host whose documents are larger raises it.
constexpr DWORD kDefaultMemoryMiB = 512;
// The bounds of a memory setting: below kLeastMemoryMiB no helper starts (its own runtime and the
// library need that much), above kMostMemoryMiB the cap would not bound anything on a 32-bit
// helper.
constexpr DWORD kLeastMemoryMiB = 64;
constexpr DWORD kMostMemoryMiB = 1u << 20;

// Where a value came from.
enum class Source { kDefault, kPolicy, kEnvironment, kMachine };
// The sources in the order they are asked; the first that sets a value decides it.
constexpr Source kSourceOrder[] = {Source::kPolicy, Source::kEnvironment, Source::kMachine};

// The values read.
enum class Setting { kIsolate, kTimeout, kHelperDocuments, kMemory, kConfine };
constexpr Setting kAllSettings[] = {Setting::kIsolate, Setting::kTimeout, Setting::kHelperDocuments,
                                    Setting::kMemory, Setting::kConfine};
constexpr int kSettingCount = sizeof kAllSettings / sizeof kAllSettings[0];

// The names, for the add-in, qelhost doctor and the documents.
constexpr const char kPolicyKeyName[] = "HKLM\\SOFTWARE\\Policies\\QELALTF";
constexpr const char kMachineKeyName[] = "HKLM\\SOFTWARE\\QELALTF";
constexpr const char kIsolateValueName[] = "IsolateConversion";
constexpr const char kTimeoutValueName[] = "ConversionTimeoutSeconds";
constexpr const char kHelperDocumentsValueName[] = "HelperDocuments";
constexpr const char kIsolateVariable[] = "QELALTF_ISOLATE_CONVERSION";
constexpr const char kTimeoutVariable[] = "QELALTF_CONVERSION_TIMEOUT_SECONDS";
constexpr const char kHelperDocumentsVariable[] = "QELALTF_HELPER_DOCUMENTS";
constexpr const char kMemoryValueName[] = "HelperMemoryMiB";
constexpr const char kMemoryVariable[] = "QELALTF_HELPER_MEMORY_MIB";
constexpr const char kConfineValueName[] = "ConfineHelper";
constexpr const char kConfineVariable[] = "QELALTF_CONFINE_HELPER";

struct Settings {
    bool isolate;
    Source isolateSource;
    DWORD baseSeconds;  // kDefaultBaseSeconds unless set
    Source timeoutSource;
    // The sources whose value was set but not readable, a bit for each: 1 << Source.
    unsigned malformedIsolate;
    unsigned malformedTimeout;
    DWORD helperDocuments;  // kDefaultHelperDocuments unless set
    Source helperDocumentsSource;
    unsigned malformedHelperDocuments;
    DWORD memoryMiB;  // kDefaultMemoryMiB unless set, within its bounds
    Source memorySource;
    unsigned malformedMemory;
    bool confine;  // on unless set to 0
    Source confineSource;
    unsigned malformedConfine;
};

inline const char* ValueName(Setting setting) {
    switch (setting) {
        case Setting::kIsolate: return kIsolateValueName;
        case Setting::kTimeout: return kTimeoutValueName;
        case Setting::kHelperDocuments: return kHelperDocumentsValueName;
        case Setting::kMemory: return kMemoryValueName;
        case Setting::kConfine: return kConfineValueName;
    }
    return "";
}

inline const char* VariableName(Setting setting) {
    switch (setting) {
        case Setting::kIsolate: return kIsolateVariable;
        case Setting::kTimeout: return kTimeoutVariable;
        case Setting::kHelperDocuments: return kHelperDocumentsVariable;
        case Setting::kMemory: return kMemoryVariable;
        case Setting::kConfine: return kConfineVariable;
    }
    return "";
}

inline bool InRegistry(Source source) {
    return source == Source::kPolicy || source == Source::kMachine;
}

inline const char* KeyName(Source source) {
    return source == Source::kPolicy ? kPolicyKeyName : kMachineKeyName;
}

inline Source SourceOf(const Settings& settings, Setting setting) {
    switch (setting) {
        case Setting::kIsolate: return settings.isolateSource;
        case Setting::kTimeout: return settings.timeoutSource;
        case Setting::kHelperDocuments: return settings.helperDocumentsSource;
        case Setting::kMemory: return settings.memorySource;
        case Setting::kConfine: return settings.confineSource;
    }
    return Source::kDefault;
}

inline unsigned* MalformedIn(Settings* settings, Setting setting) {
    switch (setting) {
        case Setting::kIsolate: return &settings->malformedIsolate;
        case Setting::kTimeout: return &settings->malformedTimeout;
        case Setting::kHelperDocuments: return &settings->malformedHelperDocuments;
        case Setting::kMemory: return &settings->malformedMemory;
        case Setting::kConfine: return &settings->malformedConfine;
    }
    return &settings->malformedIsolate;
}

inline unsigned MalformedOf(const Settings& settings, Setting setting) {
    return *MalformedIn(const_cast<Settings*>(&settings), setting);
}

inline unsigned SourceBit(Source source) {
    return 1u << static_cast<unsigned>(source);
}

// The time limit of a call that converts a document of `bytes` bytes (0 for recognition), in
// milliseconds.
inline DWORD TimeLimitMilliseconds(const Settings& settings, uint64_t bytes) {
    const uint64_t mebibytes = (bytes + (1u << 20) - 1) >> 20;
    uint64_t seconds = settings.baseSeconds + mebibytes * kSecondsPerMiB;
    const uint64_t most = 0xFFFFFFFEu / 1000u;  // below INFINITE
    if (seconds > most) seconds = most;
    return static_cast<DWORD>(seconds * 1000u);
}

// What the add-in tells, once per process, of each value in each source that it passed over: the
// value, what it holds, what the add-in did instead and what to write (isolation::Tell); and of each
// value it found only in the 32-bit registry view (detail::OnlyIn32BitView). The add-in's own
// (passed_over.cpp); called after each ReadSettings.
void TellPassedOver(const Settings& settings);

namespace detail {

// A value as read from one source.
enum class Read { kUnset, kValue, kMalformed };

// Why a value that is set is no number.
enum class Fault { kNone, kNoNumber, kEmpty, kTooLong, kType, kUnreadable };

// The longest text read as a number, in characters: room for any number with the zeros and spaces
// a person may put around it, and a buffer that fits on the stack.
constexpr size_t kLongestText = 255;
// How much of a text that is no number is kept, to be shown.
constexpr size_t kKeptText = 40;

#if defined(_WIN32)
typedef WCHAR TextChar;
#else
typedef char TextChar;
#endif

// What one source holds for one value.
struct Found {
    Read read;
    DWORD value;  // kValue: the number, held to 4294967295
    Fault fault;  // kMalformed: why
    DWORD type;   // in the registry: the value's type (REG_SZ, ...)
    DWORD size;   // kType: the value's bytes
    DWORD error;  // kUnreadable: the system's code
    // kNoNumber, kTooLong: the text's length in characters and its first kKeptText of them.
    size_t length;
    TextChar text[kKeptText];
};

inline bool Blank(TextChar c) {
    return c == ' ' || c == '\t';
}

// Reads `length` characters of text as a number into `found`.
inline void ParseText(const TextChar* text, size_t length, Found* found) {
    found->read = Read::kMalformed;
    found->length = length;
    for (size_t i = 0; i < length && i < kKeptText; ++i) found->text[i] = text[i];
    if (length == 0) {
        found->fault = Fault::kEmpty;
        return;
    }
    if (length > kLongestText) {
        found->fault = Fault::kTooLong;
        return;
    }
    found->fault = Fault::kNoNumber;
    size_t first = 0;
    size_t end = length;
    while (first < end && Blank(text[first])) ++first;
    while (end > first && Blank(text[end - 1])) --end;
    if (first == end) return;
    uint64_t number = 0;
    for (size_t i = first; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9') return;
        number = number * 10 + static_cast<uint64_t>(text[i] - '0');
        if (number > 0xFFFFFFFFu) number = uint64_t{1} << 32;  // held above every DWORD, however long
    }
    found->read = Read::kValue;
    found->fault = Fault::kNone;
    found->value = number > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(number);
}

#if defined(_WIN32)

// An ASCII name as the wide calls take it.
inline void Widen(const char* name, WCHAR* wide, size_t size) {
    size_t i = 0;
    for (; name[i] != '\0' && i + 1 < size; ++i) wide[i] = static_cast<WCHAR>(name[i]);
    wide[i] = 0;
}

// `view`: the registry view read, the 64-bit one unless told (KEY_WOW64_32KEY).
inline void FromRegistry(Source source, Setting setting, Found* found, REGSAM view = KEY_WOW64_64KEY) {
    WCHAR key[48];
    Widen(KeyName(source) + sizeof "HKLM\\" - 1, key, 48);
    WCHAR name[48];
    Widen(ValueName(setting), name, 48);
    HKEY opened = nullptr;
    LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE | view, &opened);
    if (status == ERROR_FILE_NOT_FOUND) return;
    if (status != ERROR_SUCCESS) {
        found->read = Read::kMalformed;
        found->fault = Fault::kUnreadable;
        found->error = static_cast<DWORD>(status);
        return;
    }
    union {
        DWORD number;
        WCHAR text[kLongestText + 1];
    } data;
    DWORD type = REG_NONE;
    DWORD size = sizeof data;
    status = RegQueryValueExW(opened, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    RegCloseKey(opened);
    if (status == ERROR_FILE_NOT_FOUND) return;
    found->read = Read::kMalformed;
    found->type = type;
    found->size = size;
    const bool text = type == REG_SZ || type == REG_EXPAND_SZ;
    if (status == ERROR_MORE_DATA && text) {
        // Its length, taking the zero that strings end with away.
        found->fault = Fault::kTooLong;
        found->length = size / sizeof(WCHAR) - 1;
        return;
    }
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) {
        found->fault = Fault::kUnreadable;
        found->error = static_cast<DWORD>(status);
        return;
    }
    if (type == REG_DWORD && status == ERROR_SUCCESS && size == sizeof(DWORD)) {
        found->read = Read::kValue;
        found->value = data.number;
        return;
    }
    if (!text) {
        found->fault = Fault::kType;
        return;
    }
    // The string ends at its first zero, or with its data when it has none.
    size_t length = 0;
    while (length < size / sizeof(WCHAR) && data.text[length] != 0) ++length;
    ParseText(data.text, length, found);
}

inline void FromEnvironment(Setting setting, Found* found) {
    WCHAR name[48];
    Widen(VariableName(setting), name, 48);
    WCHAR text[kLongestText + 1];
    // An empty variable answers 0 as an unset one does, but leaves the last error alone.
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetEnvironmentVariableW(name, text, kLongestText + 1);
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return;
    if (length > kLongestText) {
        // Too long for the buffer: the length with its zero, and nothing read.
        found->read = Read::kMalformed;
        found->fault = Fault::kTooLong;
        found->length = length - 1;
        return;
    }
    ParseText(text, length, found);
}

#else

inline void FromEnvironment(Setting setting, Found* found) {
    const char* text = getenv(VariableName(setting));
    if (text == nullptr) return;
    ParseText(text, strlen(text), found);
}

#endif

// What `source` holds for `setting`.
inline Found Find(Setting setting, Source source) {
    Found found = {};
    found.read = Read::kUnset;
    if (source == Source::kEnvironment) {
        FromEnvironment(setting, &found);
#if defined(_WIN32)
    } else if (InRegistry(source)) {
        FromRegistry(source, setting, &found);
#endif
    }
    return found;
}

// A value that a registry source lacks in the 64-bit view, where the add-in reads, but has in the
// 32-bit one (WOW6432Node): what a plain `reg add` from a 32-bit program of a 64-bit Windows
// writes. `found` gets what the 32-bit view holds. On a 32-bit Windows there is one view, and never
// such a value.
inline bool OnlyIn32BitView(Setting setting, Source source, Found* found) {
    *found = Found{};
    found->read = Read::kUnset;
#if defined(_WIN32)
    if (!InRegistry(source) || Find(setting, source).read != Read::kUnset) return false;
    FromRegistry(source, setting, found, KEY_WOW64_32KEY);
    return found->read != Read::kUnset;
#else
    (void)setting;
    (void)source;
    return false;
#endif
}

// What such a value is: "IsolateConversion is set only in the 32-bit registry view of
// HKLM\SOFTWARE\QELALTF (WOW6432Node, ...), where the add-in does not read: ...".
inline void WriteOnlyIn32BitView(Setting setting, Source source, Line* line) {
    line->Text(ValueName(setting)).Text(" is set only in the 32-bit registry view of ").Text(KeyName(source));
    line->Text(
        " (WOW6432Node, where reg add from a 32-bit program writes), where the add-in does not read: it ");
    line->Text("reads the 64-bit view, for 32- and 64-bit hosts alike");
}

// The command that writes such a value where the add-in reads it, with the number the 32-bit view
// holds: "reg add HKLM\SOFTWARE\QELALTF /v IsolateConversion /t REG_DWORD /d 1 /reg:64 /f".
inline void WriteRegAdd64(Setting setting, Source source, const Found& found, Line* line) {
    line->Text("reg add ")
        .Text(KeyName(source))
        .Text(" /v ")
        .Text(ValueName(setting))
        .Text(" /t REG_DWORD /d ");
    if (found.read == Read::kValue) {
        line->Decimal(found.value);
    } else {
        line->Text("NUMBER");
    }
    line->Text(" /reg:64 /f");
}

// Where a value is, for a person: "IsolateConversion in HKLM\SOFTWARE\QELALTF",
// "QELALTF_ISOLATE_CONVERSION in the host's environment" (`environment` names whose).
inline void WriteWhere(Setting setting, Source source, const char* environment, Line* line) {
    if (InRegistry(source)) {
        line->Text(ValueName(setting)).Text(" in ").Text(KeyName(source));
        return;
    }
    line->Text(VariableName(setting)).Text(" in ").Text(environment);
}

// A text that is no number, for a person, in ASCII whatever its script: quoted, with quotes,
// backslashes, control characters and any other character escaped (\", \\, \xHH, \uXXXX), and cut
// short, with its whole length then said.
inline void WriteQuoted(const Found& found, Line* line) {
    constexpr size_t kShown = 60;  // characters of the line, escapes included
    const size_t start = line->length();
    const size_t kept = found.length < kKeptText ? found.length : kKeptText;
    bool cut = kept < found.length;
    line->Text("\"");
    for (size_t i = 0; i < kept; ++i) {
        const unsigned c = static_cast<unsigned>(found.text[i]) & (sizeof(TextChar) == 1 ? 0xFFu : 0xFFFFu);
        char piece[7] = {};
        size_t used = 0;
        if (c == '"' || c == '\\') {
            piece[used++] = '\\';
            piece[used++] = static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            piece[used++] = static_cast<char>(c);
        } else {
            // A byte natively, a UTF-16 unit on Windows.
            const int digits = sizeof(TextChar) == 1 ? 2 : 4;
            piece[used++] = '\\';
            piece[used++] = digits == 2 ? 'x' : 'u';
            for (int d = digits - 1; d >= 0; --d) piece[used++] = "0123456789ABCDEF"[(c >> (4 * d)) & 0xF];
        }
        if (line->length() - start + used > kShown) {
            cut = true;
            break;
        }
        line->Text(piece);
    }
    line->Text(cut ? "...\"" : "\"");
    if (cut) line->Text(" (").Decimal(static_cast<DWORD>(found.length)).Text(" characters)");
}

#if defined(_WIN32)
inline const char* TypeName(DWORD type) {
    switch (type) {
        case REG_SZ: return "REG_SZ";
        case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
        case REG_MULTI_SZ: return "REG_MULTI_SZ";
        case REG_BINARY: return "REG_BINARY";
        case REG_DWORD: return "REG_DWORD";
        case REG_DWORD_BIG_ENDIAN: return "REG_DWORD_BIG_ENDIAN";
        case REG_QWORD: return "REG_QWORD";
        case REG_NONE: return "REG_NONE";
    }
    return nullptr;
}
#endif

// What a value that is passed over holds, after its name and place: "is the string "yes" (REG_SZ),
// which is no number", "is REG_BINARY data of 8 bytes, neither a DWORD nor a string", "could not
// be read (system error 5)".
inline void WriteFound(const Found& found, Source source, Line* line) {
    const bool registry = InRegistry(source);
    const char* type = "";
#if defined(_WIN32)
    const char* typeName = TypeName(found.type);
    if (registry && typeName != nullptr) type = typeName;
#endif
    switch (found.fault) {
        case Fault::kNoNumber:
            line->Text(registry ? "is the string " : "is ");
            WriteQuoted(found, line);
            if (registry) line->Text(" (").Text(type).Text(")");
            line->Text(", which is no number");
            return;
        case Fault::kEmpty:
            if (registry) {
                line->Text("is an empty string (").Text(type).Text(")");
            } else {
                line->Text("is empty");
            }
            return;
        case Fault::kTooLong:
            line->Text(registry ? "is a string of " : "is ").Decimal(static_cast<DWORD>(found.length));
            line->Text(" characters");
            if (registry) line->Text(" (").Text(type).Text(")");
            line->Text(", longer than any number the add-in reads (").Decimal(kLongestText).Text(")");
            return;
        case Fault::kType:
#if defined(_WIN32)
            if (found.type == REG_DWORD) {
                line->Text("is a REG_DWORD of ").Decimal(found.size).Text(" bytes, not 4");
                return;
            }
            line->Text("is ");
            if (*type != '\0') {
                line->Text(type);
            } else {
                line->Text("of registry type ").Decimal(found.type);
            }
            line->Text(" data of ").Decimal(found.size).Text(found.size == 1 ? " byte" : " bytes");
            line->Text(", neither a DWORD nor a string");
#endif
            return;
        case Fault::kUnreadable:
            line->Text("could not be read (system error ").Decimal(found.error).Text(")");
            return;
        case Fault::kNone: break;
    }
    line->Text("was no number when the add-in read it");
}

// How many documents a helper serves, in a few words: "a fresh helper for every document".
inline void WriteHelperDocuments(DWORD documents, Line* line) {
    if (documents == 0) {
        line->Text("helpers serve documents without limit");
    } else if (documents == 1) {
        line->Text("a fresh helper for every document");
    } else {
        line->Text("a fresh helper after every ").Decimal(documents).Text(" documents");
    }
}

// A helper's memory cap, in a few words: "a helper may take 512 MiB".
inline void WriteMemory(DWORD mebibytes, Line* line) {
    line->Text("a helper may take ").Decimal(mebibytes).Text(" MiB");
}

// What a value may be, for a person who sets it: "1 (on) or 0 (off)".
inline const char* Wanted(Setting setting) {
    switch (setting) {
        case Setting::kIsolate:
        case Setting::kConfine: return "1 (on) or 0 (off)";
        case Setting::kTimeout: return "whole seconds, such as 120 (0 for the default)";
        case Setting::kHelperDocuments:
            return "a number of documents, such as 1 for a fresh helper for every document (0 for the "
                   "default)";
        case Setting::kMemory: return "MiB, such as 1024 (0 for the default)";
    }
    return "";
}

}  // namespace detail

// Reads every value from its sources, in their order.
inline Settings ReadSettings() {
    Settings settings = {};
    settings.baseSeconds = kDefaultBaseSeconds;
    settings.helperDocuments = kDefaultHelperDocuments;
    settings.memoryMiB = kDefaultMemoryMiB;
    settings.confine = true;
    for (const Setting setting : kAllSettings) {
        for (const Source source : kSourceOrder) {
            const detail::Found found = detail::Find(setting, source);
            if (found.read == detail::Read::kUnset) continue;
            if (found.read == detail::Read::kMalformed) {
                *MalformedIn(&settings, setting) |= SourceBit(source);
                continue;
            }
            const DWORD value = found.value;
            switch (setting) {
                case Setting::kIsolate:
                    settings.isolate = value != 0;
                    settings.isolateSource = source;
                    break;
                case Setting::kTimeout:
                    settings.timeoutSource = source;
                    if (value != 0)
                        settings.baseSeconds = value < kLongestBaseSeconds ? value : kLongestBaseSeconds;
                    break;
                case Setting::kHelperDocuments:
                    settings.helperDocumentsSource = source;
                    if (value != 0) settings.helperDocuments = value;
                    break;
                case Setting::kMemory:
                    settings.memorySource = source;
                    if (value != 0)
                        settings.memoryMiB = value < kLeastMemoryMiB  ? kLeastMemoryMiB
                                             : value > kMostMemoryMiB ? kMostMemoryMiB
                                                                      : value;
                    break;
                case Setting::kConfine:
                    settings.confine = value != 0;
                    settings.confineSource = source;
                    break;
            }
            break;
        }
    }
    return settings;
}

}  // namespace isolation

#endif
