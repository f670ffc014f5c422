/*
 * Turns the add-in's isolation settings into the text and findings that qelhost reports, and turns
 * a helper-range reason code from the add-in into a FAIL finding with advice. The wording comes
 * from the add-in's own writers in settings.h, through Words. Values are re-read from each source
 * with isolation::detail::Find, so a report can show what a source holds, not only what won.
 * IsolationFindings gives one OK line about isolation, followed by a WARN for each setting and
 * source pair that holds a malformed value.
 */
#include "isolation_report.h"

#include "addin_interface.h"
#include "addin_reason.h"

namespace qelhost {
namespace {

using isolation::InRegistry;
using isolation::KeyName;
using isolation::kSourceOrder;
using isolation::Setting;
using isolation::Settings;
using isolation::Source;

// The name used for the environment source: it is qelhost's own environment, which a host's
// environment may differ from.
constexpr char kQelhostEnvironment[] = "qelhost's environment";

// A line of the add-in's own words (settings.h), as a string.
template <typename Write>
std::string Words(Write write) {
    // The writer fills a Line that lives only in this call, so its text is returned as a
    // std::string copy.
    isolation::Line line;
    write(&line);
    return line.c_str();
}

// Where isolation was set, in a few words: "HKLM\SOFTWARE\QELALTF (IsolateConversion)", "qelhost's
// environment (QELALTF_ISOLATE_CONVERSION=1; a host decides by its own)".
std::string IsolateSourceText(Source source) {
    // A registry source is named by its key and value name; any other source is treated as the
    // environment, and Find re-reads it to show the value, e.g. "QELALTF_ISOLATE_CONVERSION=1".
    if (InRegistry(source)) return std::string(KeyName(source)) + " (" + isolation::kIsolateValueName + ")";
    const isolation::detail::Found found = isolation::detail::Find(Setting::kIsolate, source);
    return std::string("qelhost's environment (") + isolation::kIsolateVariable + "=" +
           std::to_string(found.value) + "; a host decides by its own)";
}

// Where a value was set: "ConversionTimeoutSeconds of HKLM\SOFTWARE\QELALTF",
// "QELALTF_CONVERSION_TIMEOUT_SECONDS of qelhost's environment".
std::string SourceText(Setting setting, Source source) {
    if (InRegistry(source)) return std::string(isolation::ValueName(setting)) + " of " + KeyName(source);
    return std::string(isolation::VariableName(setting)) + " of " + kQelhostEnvironment;
}

// The settings after the deciding one that would decide otherwise: ", which wins over
// IsolateConversion 0 of HKLM\SOFTWARE\QELALTF". Read by the add-in's own reader of each source.
std::string OverriddenText(const Settings& settings) {
    std::string text;
    bool after = false;
    // Only sources after the deciding one in kSourceOrder are listed; sources before it and the
    // deciding source itself are skipped. When isolateSource is not in kSourceOrder, nothing is
    // listed.
    for (const Source source : kSourceOrder) {
        if (source == settings.isolateSource) {
            after = true;
            continue;
        }
        if (!after) continue;
        const isolation::detail::Found found = isolation::detail::Find(Setting::kIsolate, source);
        // A source that holds no readable value is passed over, so a malformed value is never
        // named as overridden.
        if (found.read != isolation::detail::Read::kValue) continue;
        // A later value is listed only when it disagrees with the deciding one: nonzero against
        // isolate on, or zero against isolate off.
        if ((found.value != 0) == settings.isolate) continue;
        // The first disagreeing source is introduced with ", which wins over" and each later one
        // with " and over", giving e.g. ", which wins over IsolateConversion 0 of
        // HKLM\SOFTWARE\QELALTF".
        text += (text.empty() ? ", which wins over " : " and over ") +
                (InRegistry(source) ? std::string(isolation::kIsolateValueName) + " " +
                                          std::to_string(found.value) + " of " + KeyName(source)
                                    : std::string(isolation::kIsolateVariable) + "=" +
                                          std::to_string(found.value) + " of " + kQelhostEnvironment);
    }
    return text;
}

// How long a call of the library may take in a helper, and what sets it.
std::string LimitText(const Settings& settings) {
    std::string base = std::to_string(settings.baseSeconds) + " s";
    // The source is named only when something set the limit. With baseSeconds 120 from the
    // registry, this gives "a call may take 120 s (ConversionTimeoutSeconds of ...) plus N s per
    // MiB of its document".
    if (settings.timeoutSource != Source::kDefault) {
        base += " (" + SourceText(Setting::kTimeout, settings.timeoutSource);
        // The note is added whenever the value equals kLongestBaseSeconds, whether that value was
        // written as such or held there.
        if (settings.baseSeconds == isolation::kLongestBaseSeconds)
            base += ", held to the longest the add-in takes";
        base += ")";
    }
    return "a call may take " + base + " plus " + std::to_string(isolation::kSecondsPerMiB) +
           " s per MiB of its document";
}

// How many documents a helper serves, and what sets it.
std::string HelperDocumentsText(const Settings& settings) {
    // The count is worded by the add-in's own writer, so the report reads as the add-in's log
    // does.
    std::string text = Words([&](isolation::Line* line) {
        isolation::detail::WriteHelperDocuments(settings.helperDocuments, line);
    });
    if (settings.helperDocumentsSource != Source::kDefault)
        text += " (" + SourceText(Setting::kHelperDocuments, settings.helperDocumentsSource) + ")";
    return text;
}

// A helper's memory cap and its confinement, and what sets each.
std::string ConfinementText(const Settings& settings) {
    std::string text =
        Words([&](isolation::Line* line) { isolation::detail::WriteMemory(settings.memoryMiB, line); });
    if (settings.memorySource != Source::kDefault)
        text += " (" + SourceText(Setting::kMemory, settings.memorySource) + ")";
    // Confinement is always stated, on or off, even when no source sets it.
    text += settings.confine ? "; helpers are confined" : "; helpers are NOT confined";
    if (settings.confineSource != Source::kDefault)
        text += " (" + SourceText(Setting::kConfine, settings.confineSource) + ")";
    return text;
}

// A value set but passed over, as a WARN: which, where, what it holds and what to write.
Finding MalformedFinding(Source source, Setting setting) {
    // The line names the setting and its source, then what Find read there, so the WARN shows the
    // offending value.
    const std::string where = Words([&](isolation::Line* line) {
        isolation::detail::WriteWhere(setting, source, kQelhostEnvironment, line);
        line->Text(" ");
        isolation::detail::WriteFound(isolation::detail::Find(setting, source), source, line);
    });
    const std::string seen = where + ", so the add-in passes over it and takes the next setting, or none";
    const std::string wanted = isolation::detail::Wanted(setting);
    // The advice depends on where the value lives: for the environment, each host's environment;
    // for policy, the Group Policy that writes it; for any other registry key, a reg add command.
    if (!InRegistry(source)) {
        return {Finding::kWarn, "isolation setting", seen,
                "set it to " + wanted + ", or remove it, in the environment of every host that sets it"};
    }
    if (source == Source::kPolicy) {
        return {Finding::kWarn, "isolation setting", seen,
                "make it a DWORD or a string in the Group Policy that writes it: " + wanted};
    }
    // The sample data in the command is 120 for the timeout and 1 for every other setting; /reg:64
    // makes reg write the 64-bit view of the registry.
    const char* example = setting == Setting::kTimeout ? "120" : "1";
    return {Finding::kWarn, "isolation setting", seen,
            "write it as a DWORD or a string, " + wanted + ": reg add " + KeyName(source) + " /v " +
                isolation::ValueName(setting) + " /t REG_DWORD /d " + example + " /reg:64 /f"};
}

}  // namespace

std::string IsolationText(const Settings& settings) {
    // With no source deciding, there is nothing to name and nothing that could be overridden.
    if (settings.isolateSource == Source::kDefault) return "off (not set)";
    return std::string(settings.isolate ? "on" : "off") + ", set by " +
           IsolateSourceText(settings.isolateSource) + OverriddenText(settings);
}

std::vector<Finding> IsolationFindings(const Settings& settings) {
    std::string seen = IsolationText(settings);
    // The limits are shown only when isolation is on; when it is off, the settings that are set
    // are listed as waiting, since they have no effect yet.
    if (settings.isolate) {
        seen += "; " + LimitText(settings) + "; " + HelperDocumentsText(settings) + "; " +
                ConfinementText(settings);
    } else {
        // What is set for isolation, and waits for it.
        std::vector<std::string> waiting;
        for (const Setting setting : isolation::kAllSettings) {
            const Source source = isolation::SourceOf(settings, setting);
            // The isolate setting itself and settings left at their defaults are not listed as
            // waiting.
            if (setting != Setting::kIsolate && source != Source::kDefault)
                waiting.push_back(SourceText(setting, source));
        }
        // One waiting setting takes "counts"; two or more take "count".
        if (waiting.size() == 1) seen += "; " + waiting[0] + " counts only with isolation on";
        if (waiting.size() > 1) {
            seen += "; ";
            for (size_t i = 0; i < waiting.size(); ++i)
                seen += (i == 0 ? "" : i + 1 == waiting.size() ? " and " : ", ") + waiting[i];
            seen += " count only with isolation on";
        }
    }
    // The first finding is OK even when isolation is off. The WARNs follow in source order, then
    // in setting order within each source.
    std::vector<Finding> findings = {{Finding::kOk, "isolation", seen, ""}};
    for (const Source source : kSourceOrder) {
        for (const Setting setting : isolation::kAllSettings) {
            // MalformedOf gives a mask with one bit per source for this setting; each set bit
            // yields its own WARN.
            if ((isolation::MalformedOf(settings, setting) & isolation::SourceBit(source)) != 0)
                findings.push_back(MalformedFinding(source, setting));
        }
    }
    return findings;
}

bool SameSettings(const Settings& a, const Settings& b) {
    // Compares each value, its source and its malformed mask, for isolate, timeout, helper
    // documents, memory and confinement.
    return a.isolate == b.isolate && a.isolateSource == b.isolateSource && a.baseSeconds == b.baseSeconds &&
           a.timeoutSource == b.timeoutSource && a.malformedIsolate == b.malformedIsolate &&
           a.malformedTimeout == b.malformedTimeout && a.helperDocuments == b.helperDocuments &&
           a.helperDocumentsSource == b.helperDocumentsSource &&
           a.malformedHelperDocuments == b.malformedHelperDocuments && a.memoryMiB == b.memoryMiB &&
           a.memorySource == b.memorySource && a.malformedMemory == b.malformedMemory &&
           a.confine == b.confine && a.confineSource == b.confineSource &&
           a.malformedConfine == b.malformedConfine;
}

bool HelperReason(uint32_t reason) {
    // Relies on the helper-related reason codes forming one contiguous range, from
    // ADDIN_ERROR_LIBRARY_CRASHED through ADDIN_ERROR_HELPER_OUT_OF_MEMORY.
    return reason >= ADDIN_ERROR_LIBRARY_CRASHED && reason <= ADDIN_ERROR_HELPER_OUT_OF_MEMORY;
}

// `document` tells whether the failed call carried a user's document or only a few probe bytes.
// The advice blames the document only in the first case; in the second, it blames the library.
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
    // Appended to the advice for a missing or refused helper, as the way to convert without a
    // helper.
    const std::string offOrFix = ", or turn isolation off (IsolateConversion 0)";
    switch (reason) {
        case ADDIN_ERROR_LIBRARY_CRASHED: return {Finding::kFail, "crash", seen, blame};
        case ADDIN_ERROR_LIBRARY_ENDED_PROCESS:
            return {Finding::kFail, "exit", seen, blame + "; a library must answer, never end its process"};
        case ADDIN_ERROR_LIBRARY_TIMED_OUT:
            // With a document, a hang may only mean the document is large, so more time is offered
            // first; without one, the usual blame applies.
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
        case ADDIN_ERROR_HELPER_CHANNEL_FAILED:
            return {Finding::kFail, "helper", seen,
                    "run doctor again; if it comes back, the machine is short of memory or handles: close "
                    "programs or restart it"};
        case ADDIN_ERROR_HELPER_BROKE_PROTOCOL:
            return {Finding::kFail, "helper", seen,
                    document
                        ? blame + "; if every document fails so, install the whole package again"
                        : "install the whole package of the add-in's width again; if that does not help, " +
                              reinstall};
        case ADDIN_ERROR_HELPER_CONFINEMENT_REFUSED:
            return {Finding::kFail, "confinement", seen,
                    "fix what refuses the layer the add-in's line names (a policy, a security product, a "
                    "container's profile), or set " +
                        std::string(isolation::kConfineValueName) + " to 0 to convert unconfined on purpose"};
        case ADDIN_ERROR_HELPER_OUT_OF_MEMORY:
            // As with a hang: more memory is suggested only when a document was given.
            return {Finding::kFail, "memory", seen,
                    document ? "if the document is sound and large, allow more memory (" +
                                   std::string(isolation::kMemoryValueName) + ", or " +
                                   isolation::kMemoryVariable + " for one host); if not, " + reinstall
                             : blame};
    }
    // A reason the switch does not name falls through to a generic FAIL.
    return {Finding::kFail, "library call", seen, "report this with the files' versions"};
}

}  // namespace qelhost
