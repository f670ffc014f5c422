// The temporary folder the add-in makes its files in, by a name that GetTempFileNameA can take:
// the folder's own name when the ANSI code page holds every character of it exactly and it leaves
// room for a temporary file's name, else its short (8.3) form under the same checks, else none and
// why. OpenDocument resolves it for every document; qelhost doctor and the host kit include this
// same code, so that what they report, and where the kit makes its folders, is what the add-in
// decides. It keeps the add-in's rules: the Win32 services by their names (the test seam wraps
// them), buffers the caller gives, nothing allocated.
#ifndef QELALTF_EXTRACT_TEMP_FOLDER_H
#define QELALTF_EXTRACT_TEMP_FOLDER_H

#include "addin_interface.h"
#include "extract/contract.h"
#include "platform/win32.h"

namespace temp_folder {

static_assert(contract::kPathLimit == MAX_PATH, "the platform's path limit");

// Which name of the folder the add-in takes.
enum class Form { kNone, kLong, kShort };

// How the folder was resolved, beside its names.
struct Resolution {
    Form form;
    DWORD longReason;   // why the long name will not do; ERROR_SUCCESS when it does
    DWORD shortReason;  // why the short name will not do, once it is asked for; else ERROR_SUCCESS
    // Each name's length in the ANSI code page, where that holds it exactly and it fits in MAX_PATH;
    // else 0.
    DWORD longLength;
    DWORD shortLength;
};

// The ANSI name of a wide folder name into `ansiName` (MAX_PATH bytes), its length without the
// zero into `length`: ERROR_SUCCESS when it names the folder exactly and leaves room for a
// temporary file's name (it is at most `longest`, kLongestTempFolder unless the caller needs more
// room), else why not. A code page without a best fit for a character answers the default character
// ('?'): such a name is no name of the folder. The length is checked here because Wine does not:
// past it, it makes garbage names or overruns its own stack.
inline DWORD ExactAnsiName(const WCHAR* folder, char* ansiName, DWORD* length,
                           size_t longest = contract::kLongestTempFolder) {
    BOOL usedDefault = FALSE;
    int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, folder, -1, ansiName, MAX_PATH, nullptr,
                                   &usedDefault);
    // A UTF-8 ANSI code page refuses both the flag and the question, and holds every name.
    if (size == 0) {
        usedDefault = FALSE;
        size = WideCharToMultiByte(CP_ACP, 0, folder, -1, ansiName, MAX_PATH, nullptr, nullptr);
    }
    if (size == 0) {
        const DWORD code = GetLastError();
        return code == ERROR_INSUFFICIENT_BUFFER ? ADDIN_ERROR_TEMP_FOLDER_TOO_LONG : code;
    }
    if (usedDefault) return ADDIN_ERROR_TEMP_FOLDER_NOT_ANSI;
    *length = static_cast<DWORD>(size - 1);
    if (*length > longest) return ADDIN_ERROR_TEMP_FOLDER_TOO_LONG;
    return ERROR_SUCCESS;
}

// Resolves the folder: GetTempPathW's answer into `folder` (MAX_PATH + 1 WCHARs), its short form,
// when the long one will not do, into `shortFolder` (the same size; it may be `folder` itself,
// which the short form then replaces), and the ANSI name of the form taken into `ansiName`
// (MAX_PATH bytes; empty when none will do). Returns ERROR_SUCCESS, or why no name will do: the
// reason every document then fails with.
//
// GetTempPathA answers '?' for what the code page cannot hold (a user named in another script than
// the system's), and any folder up to MAX_PATH; the folder's short form, where its volume keeps
// one, is mostly ASCII and short where its long form is not, so it is the way in when the long one
// fails. It is held to the same checks: a short name may keep characters of the OEM code page,
// and a volume without short names answers the long form again.
// `longest`: the longest ANSI name taken, kLongestTempFolder unless the caller makes its files in a
// folder of its own inside (a helper's workspace: kLongestIsolatedTempFolder).
inline DWORD Resolve(WCHAR* folder, WCHAR* shortFolder, char* ansiName, Resolution* resolution,
                     size_t longest = contract::kLongestTempFolder) {
    *resolution = Resolution{Form::kNone, ERROR_SUCCESS, ERROR_SUCCESS, 0, 0};
    ansiName[0] = '\0';
    const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
    if (length == 0 || length > MAX_PATH) {
        folder[0] = 0;
        resolution->longReason = length == 0 ? GetLastError() : ADDIN_ERROR_TEMP_FOLDER_TOO_LONG;
        return resolution->longReason;
    }
    resolution->longReason = ExactAnsiName(folder, ansiName, &resolution->longLength, longest);
    if (resolution->longReason == ERROR_SUCCESS) {
        resolution->form = Form::kLong;
        return ERROR_SUCCESS;
    }
    const DWORD shortLength = GetShortPathNameW(folder, shortFolder, MAX_PATH + 1);
    if (shortLength == 0) {
        resolution->shortReason = GetLastError();
    } else if (shortLength > MAX_PATH) {
        resolution->shortReason = ADDIN_ERROR_TEMP_FOLDER_TOO_LONG;
    } else {
        resolution->shortReason = ExactAnsiName(shortFolder, ansiName, &resolution->shortLength, longest);
    }
    if (resolution->shortReason == ERROR_SUCCESS) {
        resolution->form = Form::kShort;
        return ERROR_SUCCESS;
    }
    if (shortLength == 0 || shortLength > MAX_PATH) shortFolder[0] = 0;
    ansiName[0] = '\0';
    if (shortLength == 0) return resolution->shortReason;
    // A form that the code page holds, but too long, says more than one it does not hold.
    const bool tooLong = resolution->longReason == ADDIN_ERROR_TEMP_FOLDER_TOO_LONG ||
                         resolution->shortReason == ADDIN_ERROR_TEMP_FOLDER_TOO_LONG;
    return tooLong ? ADDIN_ERROR_TEMP_FOLDER_TOO_LONG : resolution->shortReason;
}

}  // namespace temp_folder

#endif
