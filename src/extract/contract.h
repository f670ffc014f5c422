// The add-in's numbers and names that hosts, tools and tests rely on, written once: how much a
// chunk holds, what Recognize and OpenDocument ask of a source, how long the temporary folder may
// be, and how the temporary files are named. The add-in includes it, and so do the host kit,
// qelhost, the suites, the fuzz target and the benchmarks, so that none of them types one of
// these again. Only constants and a name test without allocation: fit for the add-in's rules.
//
// The chunk's size is the host's to compile against and stays in addin_interface.h; the rest is
// how this add-in keeps its contract, which a host must not build on (a Read must serve any
// capacity), and so is not in the header hosts get.
#ifndef QELALTF_EXTRACT_CONTRACT_H
#define QELALTF_EXTRACT_CONTRACT_H

#include <stddef.h>
#include <stdint.h>

#include "addin_interface.h"

namespace contract {

// A text chunk holds at most kChunkBytes: a read of kChunkRead bytes, and one byte more where the
// read ends on the first byte of a double-byte character.
constexpr int32_t kChunkBytes = ADDIN_MAX_CHUNK;
constexpr int32_t kChunkRead = kChunkBytes - 1;

// Recognize asks the source's Read once for this many bytes: the library judges a document by them.
constexpr int32_t kRecognitionBytes = 100;
// OpenDocument asks Read for blocks of this many bytes until one answers fewer.
constexpr int32_t kSpoolBlock = 1024;

// The platform's path limit (MAX_PATH), and the longest temporary folder, with its separator, that
// GetTempFileNameA takes: room must remain for a temporary file's name ("qelXXXX.tmp") and the
// terminating zero.
constexpr size_t kPathLimit = 260;
constexpr size_t kLongestTempFolder = kPathLimit - 14;
// With isolation on, the temporary files are made in a helper's workspace, a folder of the form of a
// temporary file's name in the temporary folder: it takes 12 characters more, its separator included.
constexpr size_t kLongestIsolatedTempFolder = kLongestTempFolder - 12;

// The temporary files, each named by GetTempFileNameA from a prefix of three letters and a number
// of one to four hexadecimal digits that no file in the folder uses:
//   qelXXXX.tmp  the spooled copy of a document, alive only inside OpenDocument
//   txtXXXX.tmp  the empty file that reserves a document's text file's name while it is open
//   txtXXXX.txt  the text file beside it, which the conversion library writes
// With isolation on, a helper's workspace is a folder of the same form, which holds the spool and
// the library's text while the helper converts; the text is moved out beside its reservation:
//   qwsXXXX.tmp  a conversion helper's workspace, alive as long as its helper
constexpr const char kSpoolPrefix[] = "qel";
constexpr const char kWorkspacePrefix[] = "qws";
constexpr const char kTextPrefix[] = "txt";
constexpr const char kTempExtension[] = ".tmp";
constexpr const char kTextExtension[] = ".txt";
constexpr size_t kPrefixLength = sizeof kSpoolPrefix - 1;
constexpr size_t kExtensionLength = sizeof kTempExtension - 1;
constexpr size_t kMostDigits = 4;

enum class TempFile { kNone, kSpool, kReservation, kText, kWorkspace };

namespace detail {

constexpr char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `name` has `part` at `at`, compared without case as Windows compares file names.
constexpr bool HasAt(const char* name, size_t at, const char* part) {
    for (size_t i = 0; part[i] != '\0'; ++i) {
        if (Lower(name[at + i]) != part[i]) return false;
    }
    return true;
}

constexpr bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (Lower(c) >= 'a' && Lower(c) <= 'f');
}

}  // namespace detail

// Which of the add-in's temporary files a file name (without its folder) is, kNone for any other.
constexpr TempFile TempFileOf(const char* name) {
    size_t length = 0;
    while (name[length] != '\0') ++length;
    const size_t shortest = kPrefixLength + 1 + kExtensionLength;
    if (length < shortest || length > shortest - 1 + kMostDigits) return TempFile::kNone;
    for (size_t i = kPrefixLength; i < length - kExtensionLength; ++i) {
        if (!detail::IsHexDigit(name[i])) return TempFile::kNone;
    }
    const size_t extension = length - kExtensionLength;
    if (detail::HasAt(name, 0, kSpoolPrefix))
        return detail::HasAt(name, extension, kTempExtension) ? TempFile::kSpool : TempFile::kNone;
    if (detail::HasAt(name, 0, kWorkspacePrefix))
        return detail::HasAt(name, extension, kTempExtension) ? TempFile::kWorkspace : TempFile::kNone;
    if (!detail::HasAt(name, 0, kTextPrefix)) return TempFile::kNone;
    if (detail::HasAt(name, extension, kTempExtension)) return TempFile::kReservation;
    return detail::HasAt(name, extension, kTextExtension) ? TempFile::kText : TempFile::kNone;
}

static_assert(TempFileOf("qel1A2B.tmp") == TempFile::kSpool, "four digits");
static_assert(TempFileOf("TXT7.TMP") == TempFile::kReservation, "one digit, any case");
static_assert(TempFileOf("txtfff.txt") == TempFile::kText, "three digits");
static_assert(TempFileOf("qel1A2B.txt") == TempFile::kNone, "the spool has no text beside it");
static_assert(TempFileOf("qws3C.tmp") == TempFile::kWorkspace, "a workspace");
static_assert(TempFileOf("txt12345.tmp") == TempFile::kNone, "five digits");
static_assert(TempFileOf("txt.tmp") == TempFile::kNone, "no digit");
static_assert(TempFileOf("txtG1.txt") == TempFile::kNone, "no hexadecimal number");

}  // namespace contract

#endif
