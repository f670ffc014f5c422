/*
 * Builds doctor's findings about the administrator's setup of the add-in, on Windows only. First
 * comes the event source: the registry value EventMessageFile is read, and the file it names is
 * loaded as data to see whether its message 1 is the add-in's line alone. Then each setting is
 * paired with each registry source, and a WARN is added wherever the isolation helpers find a
 * value held only in the 32-bit view. Each warning uses the helpers' own words and their reg add
 * command. Elsewhere the list is empty.
 */
#include "administration.h"

#include "isolation/settings.h"

#if defined(_WIN32)
#include <windows.h>

#include "wide_text.h"
#endif

namespace qelhost {
namespace {

#if defined(_WIN32)
// Written with its hive so that it can be pasted into a reg add command. The registry read drops
// the hive.
constexpr char kEventSourceKey[] =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QELALTF";

std::string RegisterCommand(const std::string& addin) {
    return std::string("as an administrator, reg add ") + kEventSourceKey +
           " /v EventMessageFile /t REG_EXPAND_SZ /d \"" + addin +
           "\" /f, and the same with /v TypesSupported " + "/t REG_DWORD /d 7";
}

// The source's registration, judged as Event Viewer reads it: its EventMessageFile, loaded as data,
// must give message 1 (the add-in's line).
Finding EventSourceFinding(const std::string& addin) {
    // sizeof counts the terminating null, so this skips the five characters "HKLM\" and keeps
    // "SYSTEM\..." as the subkey under HKEY_LOCAL_MACHINE.
    const std::wstring key = hostkit::Widen(kEventSourceKey + (sizeof "HKLM\\" - 1));
    wchar_t file[MAX_PATH] = {};
    // The size is in bytes and one wchar_t short of the zeroed array, so a value that fills it
    // still leaves a terminating zero.
    DWORD size = sizeof file - sizeof(wchar_t);
    const LONG status = RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile", RRF_RT_REG_SZ,
                                     nullptr, file, &size);
    // An unregistered source is only a note: the add-in's lines still appear, after the stock
    // sentence.
    if (status == ERROR_FILE_NOT_FOUND) {
        return {
            Finding::kOk, "event log",
            "the source QELALTF is not registered: Event Viewer shows the add-in's lines in the Application "
            "log after \"The description for Event ID 1 from source QELALTF cannot be found\"; to show them "
            "alone, " +
                RegisterCommand(addin),
            ""};
    }
    if (status != ERROR_SUCCESS) {
        return {Finding::kWarn, "event log",
                std::string("cannot read EventMessageFile of ") + kEventSourceKey + " (system error " +
                    std::to_string(status) + ")",
                "see that it is a path to QELALTF.dll (REG_EXPAND_SZ): " + RegisterCommand(addin)};
    }
    const std::string named = hostkit::Narrow(file);
    // Loaded as data, so none of the named file's code runs.
    HMODULE module = LoadLibraryExW(file, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    wchar_t* shown = nullptr;
    const DWORD length = module == nullptr
                             ? 0
                             : FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                                  FORMAT_MESSAGE_IGNORE_INSERTS,
                                              module, 1, 0, reinterpret_cast<wchar_t*>(&shown), 0, nullptr);
    // Message 1 must begin with the insertion "%1", which IGNORE_INSERTS leaves as written.
    // "%1\r\n" passes; "Error: %1" does not.
    const bool lineAlone = length > 0 && std::wstring(shown, length).find(L"%1") == 0;
    if (shown != nullptr) LocalFree(shown);
    if (module != nullptr) FreeLibrary(module);
    if (!lineAlone) {
        return {
            Finding::kWarn, "event log",
            "the source QELALTF is registered with " + named +
                (module == nullptr ? ", which cannot be loaded" : ", which has no message 1 of the add-in") +
                ": Event Viewer cannot show the add-in's lines as their description",
            "point it at the QELALTF.dll of this installation: " + RegisterCommand(addin)};
    }
    return {Finding::kOk, "event log", "the source QELALTF is registered with " + named, ""};
}
#endif

}  // namespace

std::vector<Finding> AdministrationFindings(const std::string& addin) {
    std::vector<Finding> findings;
#if defined(_WIN32)
    findings.push_back(EventSourceFinding(addin));
    // Every setting is tried against every source, in kSourceOrder; a pair gives a warning only
    // where OnlyIn32BitView finds it.
    for (const isolation::Setting setting : isolation::kAllSettings) {
        for (const isolation::Source source : isolation::kSourceOrder) {
            isolation::detail::Found found;
            if (!isolation::detail::OnlyIn32BitView(setting, source, &found)) continue;
            isolation::Line seen;
            isolation::detail::WriteOnlyIn32BitView(setting, source, &seen);
            isolation::Line command;
            isolation::detail::WriteRegAdd64(setting, source, found, &command);
            findings.push_back(
                {Finding::kWarn, "settings", seen.c_str(),
                 std::string("write it where the add-in reads it, as an administrator: ") + command.c_str()});
        }
    }
#else
    (void)addin;
#endif
    return findings;
}

}  // namespace qelhost
