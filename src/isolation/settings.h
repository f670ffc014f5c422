// Whether an instance converts in helper processes, and how long a call of the library may take
// there, as the add-in reads it when an instance is created. qelhost doctor includes this same
// code, so that what it reports is what the add-in decides. It keeps the add-in's rules: Win32
// calls Windows XP has, buffers on the stack, nothing allocated.
//
// Each value comes from the first of these that sets it:
//   1. HKLM\SOFTWARE\Policies\QELALTF (Group Policy), DWORD IsolateConversion (0 off, any other
//      value on) and DWORD ConversionTimeoutSeconds;
//   2. the host's environment: QELALTF_ISOLATE_CONVERSION ("1" on, "0" off) and
//      QELALTF_CONVERSION_TIMEOUT_SECONDS (decimal);
//   3. HKLM\SOFTWARE\QELALTF, the same two DWORDs.
// Both widths of the add-in read the 64-bit registry view, so that one setting serves the 32- and
// the 64-bit hosts of a machine. Natively there is no registry: the environment alone.
//
// A value that is set but cannot be read as one (a string where a DWORD belongs, "yes" where "1"
// belongs, seconds that are no number) is passed over as unset, and its source is recorded as
// malformed, which qelhost doctor reports.
//
// The time limit of a call: ConversionTimeoutSeconds (kDefaultBaseSeconds when unset or 0), plus
// kSecondsPerMiB for every MiB, begun, of the document the call converts. A sound document never
// comes near it: the base is a thousand times what a conversion of a document of a few
// kilobytes takes, and the allowance holds a library that converts at half a MiB a second.
#ifndef QELALTF_ISOLATION_SETTINGS_H
#define QELALTF_ISOLATION_SETTINGS_H

#include <stdint.h>

#include "platform/win32.h"

#if !defined(_WIN32)
#include <stdlib.h>
#endif

namespace isolation {

constexpr DWORD kDefaultBaseSeconds = 30;
constexpr DWORD kSecondsPerMiB = 2;
// The longest base taken; a larger setting is held to it, so that no limit overflows.
constexpr DWORD kLongestBaseSeconds = 24 * 60 * 60;

// Where a value came from.
enum class Source { kDefault, kPolicy, kEnvironment, kMachine };

// The names, for the add-in, qelhost doctor and the documents.
constexpr const char kPolicyKeyName[] = "HKLM\\SOFTWARE\\Policies\\QELALTF";
constexpr const char kMachineKeyName[] = "HKLM\\SOFTWARE\\QELALTF";
constexpr const char kIsolateValueName[] = "IsolateConversion";
constexpr const char kTimeoutValueName[] = "ConversionTimeoutSeconds";
constexpr const char kIsolateVariable[] = "QELALTF_ISOLATE_CONVERSION";
constexpr const char kTimeoutVariable[] = "QELALTF_CONVERSION_TIMEOUT_SECONDS";

struct Settings {
    bool isolate;
    Source isolateSource;
    DWORD baseSeconds;  // kDefaultBaseSeconds unless set
    Source timeoutSource;
    // The sources whose value was set but not readable, a bit for each: 1 << Source.
    unsigned malformedIsolate;
    unsigned malformedTimeout;
    DWORD helperDocuments;  // library calls a helper serves before it is replaced; 0: no limit
};

// The time limit of a call that converts a document of `bytes` bytes (0 for recognition), in
// milliseconds.
inline DWORD TimeLimitMilliseconds(const Settings& settings, uint64_t bytes) {
    const uint64_t mebibytes = (bytes + (1u << 20) - 1) >> 20;
    uint64_t seconds = settings.baseSeconds + mebibytes * kSecondsPerMiB;
    const uint64_t most = 0xFFFFFFFEu / 1000u;  // below INFINITE
    if (seconds > most) seconds = most;
    return static_cast<DWORD>(seconds * 1000u);
}

namespace detail {

// A value as read from one source.
enum class Read { kUnset, kValue, kMalformed };

inline Read ParseDecimal(const char* text, DWORD* value) {
    if (text[0] == '\0') return Read::kMalformed;
    uint64_t number = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return Read::kMalformed;
        number = number * 10 + static_cast<uint64_t>(*c - '0');
        if (number > 0xFFFFFFFFu) return Read::kMalformed;
    }
    *value = static_cast<DWORD>(number);
    return Read::kValue;
}

#if defined(_WIN32)

inline Read RegistryDword(const wchar_t* key, const wchar_t* name, DWORD* value) {
    HKEY opened = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &opened) !=
        ERROR_SUCCESS)
        return Read::kUnset;
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof data;
    const LONG status = RegQueryValueExW(opened, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
    RegCloseKey(opened);
    if (status == ERROR_FILE_NOT_FOUND) return Read::kUnset;
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof data) return Read::kMalformed;
    *value = data;
    return Read::kValue;
}

inline Read EnvironmentDecimal(const wchar_t* name, DWORD* value) {
    WCHAR wide[16];
    const DWORD length = GetEnvironmentVariableW(name, wide, 16);
    if (length == 0) return GetLastError() == ERROR_ENVVAR_NOT_FOUND ? Read::kUnset : Read::kMalformed;
    if (length >= 16) return Read::kMalformed;
    char narrow[16];
    for (DWORD i = 0; i <= length; ++i) {
        if (wide[i] > 0x7F) return Read::kMalformed;
        narrow[i] = static_cast<char>(wide[i]);
    }
    return ParseDecimal(narrow, value);
}

inline Read FromSource(Source source, bool isolate, DWORD* value) {
    const wchar_t* name = isolate ? L"IsolateConversion" : L"ConversionTimeoutSeconds";
    switch (source) {
        case Source::kPolicy: return RegistryDword(L"SOFTWARE\\Policies\\QELALTF", name, value);
        case Source::kMachine: return RegistryDword(L"SOFTWARE\\QELALTF", name, value);
        case Source::kEnvironment:
            return EnvironmentDecimal(
                isolate ? L"QELALTF_ISOLATE_CONVERSION" : L"QELALTF_CONVERSION_TIMEOUT_SECONDS", value);
        default: return Read::kUnset;
    }
}

#else

inline Read FromSource(Source source, bool isolate, DWORD* value) {
    if (source != Source::kEnvironment) return Read::kUnset;
    const char* text = getenv(isolate ? kIsolateVariable : kTimeoutVariable);
    if (text == nullptr) return Read::kUnset;
    return ParseDecimal(text, value);
}

#endif

}  // namespace detail

// Reads both values from their sources, in their order.
inline Settings ReadSettings() {
    Settings settings = {false, Source::kDefault, kDefaultBaseSeconds, Source::kDefault, 0, 0, 0};
    const Source order[] = {Source::kPolicy, Source::kEnvironment, Source::kMachine};
    bool isolateFound = false;
    bool timeoutFound = false;
    for (const Source source : order) {
        DWORD value = 0;
        if (!isolateFound) {
            detail::Read read = detail::FromSource(source, true, &value);
            // The environment's switch is "1" or "0"; the registry's DWORD any number.
            if (read == detail::Read::kValue && source == Source::kEnvironment && value > 1)
                read = detail::Read::kMalformed;
            if (read == detail::Read::kMalformed)
                settings.malformedIsolate |= 1u << static_cast<unsigned>(source);
            if (read == detail::Read::kValue) {
                isolateFound = true;
                settings.isolate = value != 0;
                settings.isolateSource = source;
            }
        }
        if (!timeoutFound) {
            const detail::Read read = detail::FromSource(source, false, &value);
            if (read == detail::Read::kMalformed)
                settings.malformedTimeout |= 1u << static_cast<unsigned>(source);
            if (read == detail::Read::kValue) {
                timeoutFound = true;
                settings.timeoutSource = source;
                if (value != 0)
                    settings.baseSeconds = value < kLongestBaseSeconds ? value : kLongestBaseSeconds;
            }
        }
    }
    return settings;
}

}  // namespace isolation

#endif
