#include "addin_reason.h"

#include <cstdio>

#include "addin_interface.h"
#include "system_message.h"

namespace hostkit {
namespace {

struct Known {
    uint32_t code;
    const char* name;
    const char* text;  // Windows' message, for the native build
};

// The add-in's own reasons, and the Win32 codes the add-in, its POSIX layer and the test seam leave.
constexpr Known kKnown[] = {
    {kErrorSuccess, "ERROR_SUCCESS", "The operation completed successfully"},
    {kErrorFileNotFound, "ERROR_FILE_NOT_FOUND", "The system cannot find the file specified"},
    {kErrorPathNotFound, "ERROR_PATH_NOT_FOUND", "The system cannot find the path specified"},
    {4, "ERROR_TOO_MANY_OPEN_FILES", "The system cannot open the file"},
    {kErrorAccessDenied, "ERROR_ACCESS_DENIED", "Access is denied"},
    {kErrorInvalidHandle, "ERROR_INVALID_HANDLE", "The handle is invalid"},
    {kErrorNotEnoughMemory, "ERROR_NOT_ENOUGH_MEMORY",
     "Not enough memory resources are available to process this command"},
    {19, "ERROR_WRITE_PROTECT", "The media is write protected"},
    {29, "ERROR_WRITE_FAULT", "The system cannot write to the specified device"},
    {30, "ERROR_READ_FAULT", "The system cannot read from the specified device"},
    {31, "ERROR_GEN_FAILURE", "A device attached to the system is not functioning"},
    {kErrorSharingViolation, "ERROR_SHARING_VIOLATION",
     "The process cannot access the file because it is being used by another process"},
    {33, "ERROR_LOCK_VIOLATION",
     "The process cannot access the file because another process has locked a portion of the file"},
    {kErrorFileExists, "ERROR_FILE_EXISTS", "The file exists"},
    {kErrorInvalidParameter, "ERROR_INVALID_PARAMETER", "The parameter is incorrect"},
    {111, "ERROR_BUFFER_OVERFLOW", "The file name is too long"},
    {kErrorDiskFull, "ERROR_DISK_FULL", "There is not enough space on the disk"},
    {122, "ERROR_INSUFFICIENT_BUFFER", "The data area passed to a system call is too small"},
    {123, "ERROR_INVALID_NAME", "The filename, directory name, or volume label syntax is incorrect"},
    {203, "ERROR_ENVVAR_NOT_FOUND", "The system could not find the environment option that was entered"},
    {kErrorFilenameExcedRange, "ERROR_FILENAME_EXCED_RANGE", "The filename or extension is too long"},
    {kErrorDirectory, "ERROR_DIRECTORY", "The directory name is invalid"},
    {1113, "ERROR_NO_UNICODE_TRANSLATION",
     "No mapping for the Unicode character exists in the target multi-byte code page"},
    {1117, "ERROR_IO_DEVICE", "The request could not be performed because of an I/O device error"},
    {1921, "ERROR_CANT_RESOLVE_FILENAME", "The name of the file cannot be resolved by the system"},
    {ADDIN_ERROR_TEMP_FOLDER_NOT_ANSI, "ADDIN_ERROR_TEMP_FOLDER_NOT_ANSI", nullptr},
    {ADDIN_ERROR_TEMP_FOLDER_TOO_LONG, "ADDIN_ERROR_TEMP_FOLDER_TOO_LONG", nullptr},
    {ADDIN_ERROR_SOURCE_BROKE_CONTRACT, "ADDIN_ERROR_SOURCE_BROKE_CONTRACT", nullptr},
    {ADDIN_ERROR_DOCUMENT_REFUSED, "ADDIN_ERROR_DOCUMENT_REFUSED", nullptr},
    {ADDIN_ERROR_NO_TEXT_FILE, "ADDIN_ERROR_NO_TEXT_FILE", nullptr},
    {ADDIN_ERROR_TEXT_NAMES_TAKEN, "ADDIN_ERROR_TEXT_NAMES_TAKEN", nullptr},
    {ADDIN_ERROR_LIBRARY_CRASHED, "ADDIN_ERROR_LIBRARY_CRASHED", nullptr},
    {ADDIN_ERROR_LIBRARY_ENDED_PROCESS, "ADDIN_ERROR_LIBRARY_ENDED_PROCESS", nullptr},
    {ADDIN_ERROR_LIBRARY_TIMED_OUT, "ADDIN_ERROR_LIBRARY_TIMED_OUT", nullptr},
    {ADDIN_ERROR_HELPER_MISSING, "ADDIN_ERROR_HELPER_MISSING", nullptr},
    {ADDIN_ERROR_HELPER_MISMATCHED, "ADDIN_ERROR_HELPER_MISMATCHED", nullptr},
    {ADDIN_ERROR_HELPER_REFUSED, "ADDIN_ERROR_HELPER_REFUSED", nullptr},
    {ADDIN_ERROR_HELPER_LIBRARY_NOT_LOADED, "ADDIN_ERROR_HELPER_LIBRARY_NOT_LOADED", nullptr},
    {ADDIN_ERROR_HELPER_BROKE_PROTOCOL, "ADDIN_ERROR_HELPER_BROKE_PROTOCOL", nullptr},
    {ADDIN_ERROR_HELPER_CHANNEL_FAILED, "ADDIN_ERROR_HELPER_CHANNEL_FAILED", nullptr},
    {ADDIN_ERROR_HELPER_CONFINEMENT_REFUSED, "ADDIN_ERROR_HELPER_CONFINEMENT_REFUSED", nullptr},
    {ADDIN_ERROR_HELPER_OUT_OF_MEMORY, "ADDIN_ERROR_HELPER_OUT_OF_MEMORY", nullptr},
};

const Known* Find(uint32_t code) {
    for (const Known& known : kKnown) {
        if (known.code == code) return &known;
    }
    return nullptr;
}

std::string Hex(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

}  // namespace

bool IsAddinReason(uint32_t code) {
    return (code & 0xFFFF0000u) == ADDIN_ERROR_BASE && AddinErrorText(code) != nullptr;
}

bool IsDocumentReason(uint32_t code) {
    return code == ADDIN_ERROR_DOCUMENT_REFUSED || code == ADDIN_ERROR_NO_TEXT_FILE;
}

std::string ReasonText(uint32_t code) {
    if (IsAddinReason(code)) return std::string(AddinErrorText(code)) + " (error " + Hex(code) + ")";
#if defined(_WIN32)
    return SystemMessage(code);
#else
    const Known* known = Find(code);
    if (known == nullptr || known->text == nullptr) return "error " + std::to_string(code);
    return std::string(known->text) + " (error " + std::to_string(code) + ")";
#endif
}

std::string ReasonName(uint32_t code) {
    const Known* known = Find(code);
    if (known != nullptr) return known->name;
    return code >= 0x10000u ? Hex(code) : "error " + std::to_string(code);
}

}  // namespace hostkit
