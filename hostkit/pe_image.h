// What a Windows module file says about itself that Windows cannot tell without loading it: whether
// it is a program file at all, its machine and width, whether it is a DLL, what it exports, what it
// imports from each DLL, and whether it carries a certificate table. Plain byte reading, the same
// on every platform, so that it can be fuzzed where the sanitizers run.
//
// Nothing of a file is believed: every structure the reader walks (the MS-DOS and PE headers, the
// optional header against the machine, the section table, each data directory, the export and
// import tables and the names they point at, the resource tree, the certificate table) is checked
// to lie inside the file and to agree with the others. The first that does not makes the file
// damaged, with what and where, and nothing else of it is told: never an empty table in its place.
// The work is bounded by the file's size and by the caps below; a file that asks for more is
// damaged too. What Windows reads for us (the version resource, the signer) is left to Windows.
#ifndef QELALTF_HOSTKIT_PE_IMAGE_H
#define QELALTF_HOSTKIT_PE_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hostkit {

// Caps on what one file may have the reader do; beyond any of them the file is damaged. Every name
// is read at most once where the file is well formed, so the names read may add up to no more than
// the file's size either.
constexpr size_t kPeMaxSections = 96;              // the most the Windows loader takes
constexpr size_t kPeMaxImportedModules = 1024;     // import descriptors
constexpr size_t kPeMaxImportedFunctions = 65536;  // thunks, over every imported module
constexpr size_t kPeMaxExports = 65536;            // functions, and names: ordinals are 16-bit
constexpr size_t kPeMaxNameLength = 4096;          // one name, without its zero
constexpr size_t kPeMaxResourceEntries = 65536;    // over the whole resource tree
constexpr int kPeResourceLevels = 3;               // type, name, language; deeper is a loop
constexpr size_t kPeMaxCertificates = 64;

struct PeImage {
    // kNoProgram: the bytes are no Windows program file at all. kDamaged: they are empty, or begin as
    // one but a structure is cut off, out of the file or inconsistent. kSound: every structure read
    // holds.
    enum class Verdict { kNoProgram, kDamaged, kSound };
    Verdict verdict = Verdict::kNoProgram;
    // For kNoProgram, why in a few words ("it does not begin as a Windows program file does (no
    // \"MZ\")"); for kDamaged, the first damage found, what and where ("the import table points
    // past the end of the image (RVA 0x5C000, 40 bytes; SizeOfImage 0xD000)"); empty for kSound.
    std::string problem;
    bool sound() const { return verdict == Verdict::kSound; }

    // The rest is told of a sound image only; of any other it is empty.
    uint16_t machine = 0;   // IMAGE_FILE_MACHINE_*: 0x14C i386, 0x8664 x86-64, 0xAA64 ARM64
    bool pe32Plus = false;  // the optional header's magic: PE32+ (64-bit) or PE32
    bool dll = false;       // IMAGE_FILE_DLL
    // 32 or 64 from the optional header of a sound image, 0 otherwise.
    int width() const { return !sound() ? 0 : pe32Plus ? 64 : 32; }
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

    // Whether the certificate table holds an entry: a signature for Windows to judge.
    bool hasCertificates = false;
};

// Reads the image in `bytes`; never fails: the verdict says what the bytes are.
PeImage ReadPeImage(const std::vector<uint8_t>& bytes);

}  // namespace hostkit

#endif
