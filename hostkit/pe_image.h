// What a Windows module file says about itself, read from its bytes without loading it: whether it
// is a PE image at all, its machine and width, whether it is a DLL, what it exports by name and by
// ordinal, its version resource and who signed it (the Authenticode signer certificate's
// subject). Plain byte parsing, the same on every platform, so that a file that would crash or
// mislead the loader can be told apart from a good one before anything is loaded.
#ifndef QELALTF_HOSTKIT_PE_IMAGE_H
#define QELALTF_HOSTKIT_PE_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace hostkit {

struct PeImage {
    // False when the bytes are no PE image; `notPe` then says why in a few words ("too short to
    // be a program file", "does not start with MZ", ...).
    bool pe = false;
    std::string notPe;

    uint16_t machine = 0;   // IMAGE_FILE_MACHINE_*: 0x14C i386, 0x8664 x86-64, 0xAA64 ARM64
    bool pe32Plus = false;  // the optional header's magic: PE32+ (64-bit) or PE32
    bool dll = false;       // IMAGE_FILE_DLL
    // 32 or 64 from the optional header, 0 when it is neither.
    int width() const { return !pe ? 0 : pe32Plus ? 64 : 32; }
    // "i386", "x86-64", "ARM64", ... or "machine 0x...".
    std::string MachineName() const;

    std::vector<std::string> exportNames;
    std::vector<uint32_t> exportOrdinals;  // every ordinal with an address
    bool ExportsName(const std::string& name) const;
    bool ExportsOrdinal(uint32_t ordinal) const;

    // The DLLs it imports, each with the ordinals and names it takes from it.
    struct Import {
        std::string dll;
        std::vector<uint32_t> ordinals;
        std::vector<std::string> names;
    };
    std::vector<Import> imports;
    // The import from `dll` (named without regard to case), or null.
    const Import* ImportFrom(const std::string& dll) const;

    // The version resource: its fixed file version and its first string table.
    bool hasVersion = false;
    uint16_t fileVersion[4] = {0, 0, 0, 0};
    std::vector<std::pair<std::string, std::string>> versionStrings;  // UTF-8
    std::string FileVersionText() const;                              // "1.1.0.0"
    std::string VersionString(const std::string& key) const;          // "" when absent

    // The certificate table: none, a signature whose signer could be read, or one that could not.
    enum class Signature { kNone, kSigned, kUnreadable };
    Signature signature = Signature::kNone;
    std::string signer;  // the signer certificate's subject, most specific part first: "CN=..., O=..."
};

// Reads the image in `bytes`; never fails, a file that is no PE image says so in `pe` and `notPe`.
PeImage ReadPeImage(const std::vector<uint8_t>& bytes);

// UTF-16LE code units to UTF-8, unpaired surrogates as U+FFFD.
std::string Utf16ToUtf8(const uint16_t* units, size_t count);

}  // namespace hostkit

#endif
