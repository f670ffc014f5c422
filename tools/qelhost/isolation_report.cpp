#include "isolation_report.h"

#include <cstdlib>

#include "addin_interface.h"
#include "addin_reason.h"
#include "probe_protocol.h"

#if defined(_WIN32)
#include "wide_text.h"
#endif

namespace qelhost {
namespace {

using isolation::Settings;
using isolation::Source;

constexpr Source kOrder[] = {Source::kPolicy, Source::kEnvironment, Source::kMachine};

bool Registry(Source source) {
    return source == Source::kPolicy || source == Source::kMachine;
}

const char* KeyName(Source source) {
    return source == Source::kPolicy ? isolation::kPolicyKeyName : isolation::kMachineKeyName;
}

// The value of an environment variable as qelhost's process has it, for a person: quoted and cut
// short; "" when it is not set.
std::string VariableText(const char* name) {
    std::string value;
#if defined(_WIN32)
    const std::wstring wide = hostkit::Widen(name);
    wchar_t buffer[128];
    const DWORD length = GetEnvironmentVariableW(wide.c_str(), buffer, 128);
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return "";
    if (length >= 128) return "a value of " + std::to_string(length - 1) + " characters";
    value = hostkit::Narrow(std::wstring(buffer, length));
#else
    const char* text = std::getenv(name);
    if (text == nullptr) return "";
    value = text;
#endif
    if (value.empty()) return "empty";
    if (value.size() > 40) value = value.substr(0, 40) + "...";
    return "'" + value + "'";
}

#if defined(_WIN32)
// What a registry value that the add-in passes over holds instead of a DWORD: its type.
std::string RegistryValueText(Source source, const char* name) {
    const std::wstring key = hostkit::Widen(std::string(KeyName(source)).substr(5));  // after "HKLM\\"
    HKEY opened = nullptr;
    LONG status =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &opened);
    if (status != ERROR_SUCCESS)
        return "unreadable (" + hostkit::ReasonText(static_cast<uint32_t>(status)) + ")";
    DWORD type = 0;
    DWORD size = 0;
    status = RegQueryValueExW(opened, hostkit::Widen(name).c_str(), nullptr, &type, nullptr, &size);
    RegCloseKey(opened);
    if (status != ERROR_SUCCESS)
        return "unreadable (" + hostkit::ReasonText(static_cast<uint32_t>(status)) + ")";
    switch (type) {
        case REG_SZ: return "a string (REG_SZ)";
        case REG_EXPAND_SZ: return "a string (REG_EXPAND_SZ)";
        case REG_MULTI_SZ: return "a list of strings (REG_MULTI_SZ)";
        case REG_BINARY: return "binary data (REG_BINARY) of " + std::to_string(size) + " bytes";
        case REG_QWORD: return "a QWORD (REG_QWORD)";
        case REG_DWORD: return "a REG_DWORD of " + std::to_string(size) + " bytes, not 4";
    }
    return "a value of registry type " + std::to_string(type);
}
#endif

// Where isolation was set, in a few words: "HKLM\SOFTWARE\QELALTF (IsolateConversion)", "qelhost's
// environment (QELALTF_ISOLATE_CONVERSION=1; a host decides by its own)".
std::string IsolateSourceText(Source source, bool isolate) {
    if (Registry(source)) return std::string(KeyName(source)) + " (" + isolation::kIsolateValueName + ")";
    return std::string("qelhost's environment (") + isolation::kIsolateVariable + "=" +
           (isolate ? "1" : "0") + "; a host decides by its own)";
}

// Where the time limit was set: "ConversionTimeoutSeconds of HKLM\SOFTWARE\QELALTF",
// "QELALTF_CONVERSION_TIMEOUT_SECONDS of qelhost's environment".
std::string TimeoutSourceText(Source source) {
    if (Registry(source)) return std::string(isolation::kTimeoutValueName) + " of " + KeyName(source);
    return std::string(isolation::kTimeoutVariable) + " of qelhost's environment";
}

// The settings after the deciding one that would decide otherwise: ", which wins over
// IsolateConversion 0 of HKLM\SOFTWARE\QELALTF". Read by the add-in's own reader of each source.
std::string OverriddenText(const Settings& settings) {
    std::string text;
    bool after = false;
    for (const Source source : kOrder) {
        if (source == settings.isolateSource) {
            after = true;
            continue;
        }
        if (!after) continue;
        DWORD value = 0;
        if (isolation::detail::FromSource(source, true, &value) != isolation::detail::Read::kValue) continue;
        if (source == Source::kEnvironment && value > 1) continue;
        if ((value != 0) == settings.isolate) continue;
        text += (text.empty() ? ", which wins over " : " and over ") +
                (Registry(source) ? std::string(isolation::kIsolateValueName) + " " + std::to_string(value) +
                                        " of " + KeyName(source)
                                  : std::string(isolation::kIsolateVariable) + "=" + std::to_string(value) +
                                        " of qelhost's environment");
    }
    return text;
}

// How long a call of the library may take in a helper, and what sets it.
std::string LimitText(const Settings& settings) {
    std::string base = std::to_string(settings.baseSeconds) + " s";
    if (settings.timeoutSource != Source::kDefault) {
        base += " (" + TimeoutSourceText(settings.timeoutSource);
        if (settings.baseSeconds == isolation::kLongestBaseSeconds)
            base += ", held to the longest the add-in takes";
        base += ")";
    }
    return "a call may take " + base + " plus " + std::to_string(isolation::kSecondsPerMiB) +
           " s per MiB of its document";
}

// A value set but passed over, as a WARN: which, where, what it holds and what to write.
Finding MalformedFinding(Source source, bool isolate) {
    const char* value = isolate ? isolation::kIsolateValueName : isolation::kTimeoutValueName;
    const std::string wanted =
        isolate ? "1 to isolate conversion, 0 not to" : "the base in whole seconds, such as 120";
    const std::string passedOver = ", so the add-in passes over it and takes the next setting, or none";
    if (!Registry(source)) {
        const char* variable = isolate ? isolation::kIsolateVariable : isolation::kTimeoutVariable;
        return {Finding::kWarn, "isolation setting",
                std::string(variable) + " is " + VariableText(variable) + " in qelhost's environment, not " +
                    (isolate ? "1 or 0" : "a number of seconds") + passedOver,
                std::string("set it to ") + (isolate ? "1 (on) or 0 (off)" : "whole seconds, such as 120") +
                    ", or remove it, in the environment of every host that sets it"};
    }
#if defined(_WIN32)
    const std::string holds = RegistryValueText(source, value);
#else
    const std::string holds = "no DWORD";
#endif
    const std::string seen = std::string(value) + " in " + KeyName(source) + " is set but is " + holds +
                             ", not a DWORD" + passedOver;
    if (source == Source::kPolicy) {
        return {Finding::kWarn, "isolation setting", seen,
                "make it a DWORD (REG_DWORD) in the Group Policy that writes it: " + wanted};
    }
    return {Finding::kWarn, "isolation setting", seen,
            std::string("write it as a DWORD, ") + wanted + ": reg add " + KeyName(source) + " /v " + value +
                " /t REG_DWORD /d " + (isolate ? "1" : "120") + " /reg:64 /f"};
}

}  // namespace

std::string IsolationText(const Settings& settings) {
    if (settings.isolateSource == Source::kDefault) return "off (not set)";
    return std::string(settings.isolate ? "on" : "off") + ", set by " +
           IsolateSourceText(settings.isolateSource, settings.isolate) + OverriddenText(settings);
}

std::vector<Finding> IsolationFindings(const Settings& settings) {
    std::string seen = IsolationText(settings);
    if (settings.isolate) {
        seen += "; " + LimitText(settings);
    } else if (settings.timeoutSource != Source::kDefault) {
        seen += "; " + TimeoutSourceText(settings.timeoutSource) + " counts only with isolation on";
    }
    std::vector<Finding> findings = {{Finding::kOk, "isolation", seen, ""}};
    for (const Source source : kOrder) {
        const unsigned bit = 1u << static_cast<unsigned>(source);
        if ((settings.malformedIsolate & bit) != 0) findings.push_back(MalformedFinding(source, true));
        if ((settings.malformedTimeout & bit) != 0) findings.push_back(MalformedFinding(source, false));
    }
    return findings;
}

std::vector<std::string> SettingsFields(const Settings& settings) {
    return {settings.isolate ? "1" : "0",
            Field(static_cast<int64_t>(settings.isolateSource)),
            Field(static_cast<int64_t>(settings.baseSeconds)),
            Field(static_cast<int64_t>(settings.timeoutSource)),
            Field(static_cast<int64_t>(settings.malformedIsolate)),
            Field(static_cast<int64_t>(settings.malformedTimeout))};
}

bool SettingsOf(const std::vector<std::string>& fields, size_t first, Settings* settings) {
    if (fields.size() < first + 6) return false;
    const auto source = [&](size_t at) {
        const int64_t number = NumberOf(fields[at]);
        return number >= 0 && number <= static_cast<int64_t>(Source::kMachine) ? static_cast<Source>(number)
                                                                               : Source::kDefault;
    };
    settings->isolate = fields[first] == "1";
    settings->isolateSource = source(first + 1);
    settings->baseSeconds = static_cast<DWORD>(NumberOf(fields[first + 2]));
    settings->timeoutSource = source(first + 3);
    settings->malformedIsolate = static_cast<unsigned>(NumberOf(fields[first + 4]));
    settings->malformedTimeout = static_cast<unsigned>(NumberOf(fields[first + 5]));
    return true;
}

bool SameSettings(const Settings& a, const Settings& b) {
    return a.isolate == b.isolate && a.isolateSource == b.isolateSource && a.baseSeconds == b.baseSeconds &&
           a.timeoutSource == b.timeoutSource && a.malformedIsolate == b.malformedIsolate &&
           a.malformedTimeout == b.malformedTimeout;
}

bool HelperReason(uint32_t reason) {
    return reason >= ADDIN_ERROR_LIBRARY_CRASHED && reason <= ADDIN_ERROR_HELPER_BROKE_PROTOCOL;
}

Finding HelperReasonFinding(uint32_t reason, const std::string& what, bool document) {
    const std::string library = kConversionLibraryName;
    const std::string seen = "the add-in answered, when asked " + what + ": " + hostkit::ReasonText(reason);
    const std::string reinstall = library + " is damaged or not the maker's: reinstall the maker's library";
    // A document of the user's may be what the library fails on; a few bytes that begin no document
    // harm no sound library.
    const std::string blame = document
                                  ? "if the document converts elsewhere, " + reinstall +
                                        "; a damaged or hostile document costs only itself, as isolation "
                                        "intends"
                                  : "a few bytes that begin no document harm no sound library: " + reinstall;
    const std::string offOrFix = ", or turn isolation off (IsolateConversion 0)";
    switch (reason) {
        case ADDIN_ERROR_LIBRARY_CRASHED: return {Finding::kFail, "crash", seen, blame};
        case ADDIN_ERROR_LIBRARY_ENDED_PROCESS:
            return {Finding::kFail, "exit", seen, blame + "; a library must answer, never end its process"};
        case ADDIN_ERROR_LIBRARY_TIMED_OUT:
            return {Finding::kFail, "hang", seen,
                    document ? "if the document is large, allow more time (ConversionTimeoutSeconds, or " +
                                   std::string(isolation::kTimeoutVariable) + " for one host); if not, " +
                                   reinstall
                             : blame};
        case ADDIN_ERROR_HELPER_MISSING:
            return {Finding::kFail, "helper", seen,
                    "copy " + HelperFileName() + " of the package beside the add-in" + offOrFix};
        case ADDIN_ERROR_HELPER_MISMATCHED:
            return {Finding::kFail, "helper", seen,
                    "install the whole package of the add-in's width again, so that " + HelperFileName() +
                        " and the add-in are of one package"};
        case ADDIN_ERROR_HELPER_REFUSED:
            return {Finding::kFail, "helper", seen,
                    "allow " + HelperFileName() +
                        " to run and to be put in a job object (application control, antivirus, a job of the "
                        "host's that forbids child processes)" +
                        offOrFix};
        case ADDIN_ERROR_HELPER_LIBRARY_NOT_LOADED:
            return {Finding::kFail, "helper", seen,
                    "put what " + library +
                        " needs beside it (a finding above names any DLL missing), or "
                        "reinstall the maker's library"};
        case ADDIN_ERROR_HELPER_BROKE_PROTOCOL:
            return {Finding::kFail, "helper", seen,
                    document
                        ? blame + "; if every document fails so, install the whole package again"
                        : "install the whole package of the add-in's width again; if that does not help, " +
                              reinstall};
    }
    return {Finding::kFail, "library call", seen, "report this with the files' versions"};
}

}  // namespace qelhost
