// Why an entry of the add-in failed, as a host reads it: the thread's last error after the entry
// (AddinModule::LastError), a Win32 code or one of the add-in's own (ADDIN_ERROR_*).
#ifndef QELALTF_HOSTKIT_ADDIN_REASON_H
#define QELALTF_HOSTKIT_ADDIN_REASON_H

#include <cstdint>
#include <string>

namespace hostkit {

// The Win32 codes the add-in leaves, by their Windows numbers, for the native build too.
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorSharingViolation = 32;
constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorFilenameExcedRange = 206;
constexpr uint32_t kErrorDirectory = 267;

// Whether `code` is one of the add-in's own reasons (a customer code of its range).
bool IsAddinReason(uint32_t code);

// Whether a document that gave no text for `code` has only itself to blame: the library refused
// it, or answered success and made no text. Any other reason is the installation's or the
// system's, and would cost every document its text.
bool IsDocumentReason(uint32_t code);

// What a reason says, for a person: the add-in's own text for its reasons, the system's message
// for a Win32 code (natively, Windows' text of the codes the POSIX layer and the test seam set),
// with the code.
std::string ReasonText(uint32_t code);

// The reason's name, ERROR_... or ADDIN_ERROR_..., or its number where it has none here: for test
// messages.
std::string ReasonName(uint32_t code);

}  // namespace hostkit

#endif
