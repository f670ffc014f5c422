/*
 * Checks a Windows program file's bytes against the PE format. It fills a PeImage with what the
 * headers, export table, import table and certificate table say, and walks the resource tree only
 * to check it. If the file is not a sound 32- or 64-bit program, it gives the first reason
 * instead. ReadPeImage builds a Reader over the bytes, and Read runs its steps in a fixed order;
 * each step relies on offsets, counts and sections that the steps before it checked. Relative
 * addresses become file offsets through Locate over the section list, and names are read through
 * Name. Counters kept across steps cap the total work on files whose tables repeat or loop.
 */
#include "pe_image.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace hostkit {
namespace {

// Machine values from the COFF header; MachineWidth and PeImage::MachineName map these to widths
// and names.
constexpr uint16_t kMachineI386 = 0x14C;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMachineArm64 = 0xAA64;
constexpr uint16_t kMachineArmNt = 0x1C4;
constexpr uint16_t kMachineIa64 = 0x200;
constexpr uint16_t kFileDll = 0x2000;
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint32_t kPeSignature = 0x00004550u;  // "PE\0\0"
constexpr uint16_t kNeSignature = 0x454E;       // "NE", a 16-bit Windows module

constexpr uint32_t kDirectoryExport = 0;
constexpr uint32_t kDirectoryImport = 1;
constexpr uint32_t kDirectoryResource = 2;
constexpr uint32_t kDirectorySecurity = 4;  // a file offset, where every other one is an address
constexpr uint32_t kDirectories = 16;
// Indexed by data directory number, used only to name a directory in CheckDirectories' message.
const char* const kDirectoryNames[kDirectories] = {
    "the export table",         "the import table",           "the resource tree",
    "the exception table",      "the certificate table",      "the relocation table",
    "the debug directory",      "the architecture directory", "the global pointer",
    "the TLS directory",        "the load configuration",     "the bound import table",
    "the import address table", "the delay import table",     "the CLR header",
    "the reserved directory"};

// On-disk sizes of PE structures, used as byte counts for Locate and as strides through tables.
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kExportDirectorySize = 40;
constexpr size_t kImportDescriptorSize = 20;
constexpr size_t kResourceDirectorySize = 16;
constexpr size_t kResourceEntrySize = 8;
constexpr size_t kResourceDataEntrySize = 16;
constexpr size_t kCertificateHeaderSize = 8;

// Upper-case hex with a 0x prefix, e.g. 255 gives "0xFF"; 24 chars hold the 19 a full 64-bit value
// needs with its zero.
std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

// A size for a person: bytes below 10 KB, whole KB above.
std::string SizeText(uint64_t bytes) {
    // e.g. 10239 gives "10239 bytes", while 15000 gives "14 KB" because the division drops the
    // remainder.
    return bytes < 10240 ? std::to_string(bytes) + " bytes" : std::to_string(bytes / 1024) + " KB";
}

// The width a machine's images have, 0 for a machine this reader does not know.
int MachineWidth(uint16_t machine) {
    // An unknown machine answers 0, so the width check in ReadHeaders lets it through.
    switch (machine) {
        case kMachineI386:
        case kMachineArmNt: return 32;
        case kMachineAmd64:
        case kMachineArm64:
        case kMachineIa64: return 64;
    }
    return 0;
}

// A name the file gives, as a message may show it: printable ASCII, other bytes as '?', cut short.
std::string Printable(const std::string& name) {
    // Bytes at or above 0x80 fail the range test whether char is signed or not, so they also show
    // as '?'.
    constexpr size_t kShown = 64;
    std::string shown;
    for (size_t i = 0; i < name.size() && i < kShown; ++i)
        shown += name[i] >= 0x20 && name[i] < 0x7F ? name[i] : '?';
    // e.g. a 70-byte name shows as its first 64 characters followed by "...".
    return name.size() > kShown ? shown + "..." : shown;
}

// The same in quotes, so that an empty or odd name still reads as one.
std::string Quoted(const std::string& name) {
    return "\"" + Printable(name) + "\"";
}

// Lowers A-Z only, leaving every other byte, so module names match regardless of ASCII case.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// One section header's fields as ReadSections reads them; Locate searches a vector of these to
// turn RVAs into file offsets.
struct Section {
    std::string name;
    uint32_t virtualAddress = 0, virtualSize = 0, rawOffset = 0, rawSize = 0;
    // Its extent in the image, and how much of that the file holds.
    uint64_t span() const { return virtualSize != 0 ? virtualSize : rawSize; }
    // Padding can make rawSize exceed the span: virtualSize 0x100 with rawSize 0x200 gives held
    // 0x100, so bytes past the span are never mapped.
    uint64_t held() const { return std::min<uint64_t>(rawSize, span()); }
};

// One pass over a file's bytes. Each step checks what it walks and answers false at the first
// damage, which it has told in `problem_`; Read then tells nothing else of the file.
class Reader {
public:
    // Only a pointer into `bytes` is kept, so the vector must outlive the Reader; ReadPeImage
    // keeps both within one call.
    explicit Reader(const std::vector<uint8_t>& bytes) : data_(bytes.data()), size_(bytes.size()) {}

    // The steps are joined by && so the first false stops the chain; later steps need earlier
    // results, e.g. Locate needs sections_ and sizeOfHeaders_.
    PeImage Read() {
        if (ReadHeaders() && CheckHeadersExtent() && ReadSections() && CheckDirectories() && ReadExports() &&
            ReadImports() && ReadResources() && ReadCertificates()) {
            image_.verdict = PeImage::Verdict::kSound;
            return std::move(image_);
        }
        // A fresh PeImage carries only the verdict and problem, so nothing half-read into image_
        // reaches the caller.
        PeImage told;
        told.verdict = verdict_;
        told.problem = problem_;
        return told;
    }

private:
    // ---- bounded little-endian reads: out of the file they answer 0. Each step checks that what it
    // walks lies in the file before it reads, save where 0 is an answer: the first two bytes (a
    // one-byte file has no "MZ") and the signature wherever the MS-DOS header points (past the end
    // of the file there is none). ----
    bool Has(uint64_t offset, uint64_t count) const { return offset <= size_ && count <= size_ - offset; }
    // Has compares count with size_ - offset rather than forming offset + count, so a huge offset
    // cannot wrap round; U16 at the file's last byte answers 0.
    uint16_t U16(uint64_t at) const {
        return Has(at, 2) ? static_cast<uint16_t>(data_[at] | data_[at + 1] << 8) : 0;
    }
    // One bounds check covers all four bytes before the two U16 reads.
    uint32_t U32(uint64_t at) const {
        return Has(at, 4) ? static_cast<uint32_t>(U16(at)) | static_cast<uint32_t>(U16(at + 2)) << 16 : 0;
    }
    // Each half is bounded on its own; callers locate all eight bytes first, as
    // ReadImportedFunctions does.
    uint64_t U64(uint64_t at) const {
        return static_cast<uint64_t>(U32(at)) | static_cast<uint64_t>(U32(at + 4)) << 32;
    }

    // NoProgram marks a file of some other kind, Damaged one that claims to be PE but breaks its
    // rules; both record the message and answer false so a step can return them directly.
    bool NoProgram(const std::string& why) {
        verdict_ = PeImage::Verdict::kNoProgram;
        problem_ = why;
        return false;
    }
    bool Damaged(const std::string& what) {
        verdict_ = PeImage::Verdict::kDamaged;
        problem_ = what;
        return false;
    }
    std::string FileSize() const { return "file " + SizeText(size_); }

    // Data directory `index`: its address (a file offset for the certificate table) and its size,
    // both 0 where the optional header has fewer directories.
    void Directory(uint32_t index, uint32_t* address, uint32_t* size = nullptr) const {
        // Each directory entry is 8 bytes, address then size, so index 2 reads at directories_ +
        // 16. An index at or past directoryCount_ answers 0 without reading, and every caller
        // takes 0 as absent.
        const uint64_t at = directories_ + 8 * uint64_t{index};
        *address = index < directoryCount_ ? U32(at) : 0;
        if (size != nullptr) *size = index < directoryCount_ ? U32(at + 4) : 0;
    }

    bool ReadHeaders();
    bool CheckHeadersExtent();
    bool ReadSections();
    bool CheckDirectories();
    bool ReadExports();
    bool ReadExportNames(uint32_t count, uint32_t nameTable, uint32_t ordinalTable, uint32_t functions);
    bool ReadImports();
    bool ReadImportedFunctions(uint32_t thunks, uint32_t addresses, PeImage::Import* import);
    bool ReadResources();
    bool ReadResourceDirectory(uint64_t root, uint64_t directory, int level);
    bool ReadResourceEntry(uint64_t root, uint64_t entry, uint64_t at, int level);
    bool ReadCertificates();

    // `what` names the structure in the damage told, and is made into text only then.
    bool Locate(uint64_t rva, uint64_t count, std::string_view what, uint64_t* offset,
                uint64_t* held = nullptr);
    bool Name(uint64_t rva, std::string_view what, std::string* name);

    const uint8_t* data_;
    uint64_t size_;
    PeImage image_;
    PeImage::Verdict verdict_ = PeImage::Verdict::kNoProgram;
    std::string problem_;

    // File offset of the optional header, kept for a message in CheckHeadersExtent.
    uint64_t optional_ = 0;
    uint64_t sectionTable_ = 0;
    uint32_t sectionCount_ = 0;
    // File offset of the first data directory, right after the optional header's fixed part.
    uint64_t directories_ = 0;
    // The header's directory count, cut to at most 16.
    uint32_t directoryCount_ = 0;
    uint32_t sizeOfImage_ = 0;
    uint32_t sizeOfHeaders_ = 0;
    // In table order; ReadSections keeps them rising and apart in virtual address, which Locate
    // relies on.
    std::vector<Section> sections_;
    uint64_t nameBytes_ = 0;  // every name read so far, with its zero
    // Thunks read over every import descriptor, checked against kPeMaxImportedFunctions.
    size_t thunks_ = 0;
    // Entries summed over the whole resource tree, so a tree that points back into itself keeps
    // adding to it.
    size_t resourceEntries_ = 0;
};

bool Reader::ReadHeaders() {
    if (size_ == 0) return Damaged("it is empty (0 bytes)");
    // Tested before the size, so a one-byte file reads 0 here and is told as no program rather
    // than as damaged.
    if (U16(0) != 0x5A4D) return NoProgram("it does not begin as a Windows program file does (no \"MZ\")");
    if (size_ < 64) return Damaged("it ends after " + SizeText(size_) + ", inside its MS-DOS header");
    // The MS-DOS header's field at 0x3C holds the file offset of the PE signature.
    const uint32_t pe = U32(0x3C);
    // A pointer past the file's end reads 0 here and at the next test, so it falls to the
    // no-PE-header message.
    if (U16(pe) == kNeSignature)
        return NoProgram("it is a 16-bit Windows program file (NE), no 32- or 64-bit one");
    if (U32(pe) != kPeSignature) {
        return Damaged("it has no PE header (none at " + Hex(pe) + ", where its MS-DOS header points; " +
                       FileSize() + ")");
    }
    // Four signature bytes plus the 20-byte COFF header, whose fields are read below.
    if (!Has(pe, 24))
        return Damaged("its PE header at " + Hex(pe) + " is cut off by the end of the file (" + FileSize() +
                       ")");
    image_.machine = U16(pe + 4);
    sectionCount_ = U16(pe + 6);
    // The declared size, not the directories' extent, fixes where the section table starts, at
    // sectionTable_ below.
    const uint16_t optionalSize = U16(pe + 20);
    image_.dll = (U16(pe + 22) & kFileDll) != 0;
    const uint64_t optional = optional_ = pe + 24;
    if (!Has(optional, optionalSize)) {
        return Damaged("its optional header (" + std::to_string(optionalSize) + " bytes at " + Hex(optional) +
                       ") runs past the end of the file (" + FileSize() + ")");
    }
    // With fewer than 2 bytes the magic is taken as 0 and refused.
    const uint16_t magic = optionalSize >= 2 ? U16(optional) : 0;
    if (magic != kMagicPe32 && magic != kMagicPe32Plus) {
        return Damaged("its optional header's magic is " + Hex(magic) +
                       ", neither PE32 (0x10B) nor PE32+ (0x20B)");
    }
    image_.pe32Plus = magic == kMagicPe32Plus;
    const char* const kind = image_.pe32Plus ? "PE32+ (64-bit)" : "PE32 (32-bit)";
    // Bytes before the data directories: 96 for PE32, 112 for PE32+, the last 4 of which hold the
    // directory count.
    const uint64_t fixed = image_.pe32Plus ? 112 : 96;
    if (optionalSize < fixed) {
        return Damaged("its optional header is " + std::to_string(optionalSize) + " bytes, too short for a " +
                       kind + " one (" + std::to_string(fixed) + ")");
    }
    // Only a known machine of the other width is refused.
    const int machineWidth = MachineWidth(image_.machine);
    if (machineWidth != 0 && machineWidth != (image_.pe32Plus ? 64 : 32)) {
        return Damaged(std::string("its optional header is ") + kind + ", but its machine is " +
                       image_.MachineName() + ", a " + std::to_string(machineWidth) + "-bit one");
    }
    // e.g. a count of 20 is cut to 16 and only 16 entries are read.
    directoryCount_ = std::min(U32(optional + fixed - 4), kDirectories);
    directories_ = optional + fixed;
    // e.g. PE32 with 16 directories needs 96 + 128 = 224 bytes.
    if (optionalSize < fixed + 8 * directoryCount_) {
        return Damaged("its optional header (" + std::to_string(optionalSize) +
                       " bytes) is too short for its " + std::to_string(directoryCount_) +
                       " data directories");
    }
    // SizeOfImage and SizeOfHeaders sit at offsets 56 and 60 in both formats.
    sizeOfImage_ = U32(optional + 56);
    sizeOfHeaders_ = U32(optional + 60);
    sectionTable_ = optional + optionalSize;
    return true;
}

// The section table, and the headers' size against the file and against what they hold.
bool Reader::CheckHeadersExtent() {
    // sectionCount_ came from 16 bits, so 40 times it cannot wrap.
    const uint64_t tableEnd = sectionTable_ + kSectionHeaderSize * sectionCount_;
    if (sectionCount_ > kPeMaxSections) {
        return Damaged("it has " + std::to_string(sectionCount_) + " sections, more than the " +
                       std::to_string(kPeMaxSections) + " Windows loads");
    }
    // Once this holds, ReadSections may index the table's bytes in data_ directly.
    if (!Has(sectionTable_, tableEnd - sectionTable_)) {
        return Damaged("its section table (" + std::to_string(sectionCount_) + " sections at " +
                       Hex(sectionTable_) + ") runs past the end of the file (" + FileSize() + ")");
    }
    const std::string headers = std::to_string(sizeOfHeaders_) + " bytes (SizeOfHeaders)";
    // Keeping SizeOfHeaders within the file lets Locate map a header RVA straight to an offset.
    if (sizeOfHeaders_ > size_)
        return Damaged("its headers claim " + headers + ", more than the whole file (" + SizeText(size_) +
                       ")");
    // sectionTable_ is also where the optional header ends.
    if (sectionTable_ > sizeOfHeaders_) {
        return Damaged("its optional header (" + std::to_string(sectionTable_ - optional_) + " bytes at " +
                       Hex(optional_) + ") runs past the end of its headers, " + headers);
    }
    if (tableEnd > sizeOfHeaders_) {
        return Damaged("its section table (" + std::to_string(sectionCount_) + " sections at " +
                       Hex(sectionTable_) + ") runs past the end of its headers, " + headers);
    }
    // Locate also tests header RVAs against SizeOfImage, so the headers must fit in the image.
    if (sizeOfImage_ < sizeOfHeaders_) {
        return Damaged("its image size (SizeOfImage " + Hex(sizeOfImage_) +
                       ") is smaller than its headers (" + Hex(sizeOfHeaders_) + ")");
    }
    return true;
}

bool Reader::ReadSections() {
    uint64_t previousEnd = 0;
    for (uint32_t i = 0; i < sectionCount_; ++i) {
        const uint64_t at = sectionTable_ + kSectionHeaderSize * i;
        Section section;
        // At most eight bytes, stopping at the first zero; a full eight-byte name has no zero.
        for (uint64_t c = 0; c < 8 && data_[at + c] != 0; ++c)
            section.name += static_cast<char>(data_[at + c]);
        section.name = Printable(section.name);
        section.virtualSize = U32(at + 8);
        section.virtualAddress = U32(at + 12);
        section.rawSize = U32(at + 16);
        section.rawOffset = U32(at + 20);
        // A section without a name, or one whose name is "/" and its place in the symbols' strings (a
        // name longer than eight characters), is told by its number only.
        const std::string which =
            "section " + std::to_string(i + 1) +
            (section.name.empty() || section.name[0] == '/' ? "" : " (" + section.name + ")");
        // A section with no raw data has nothing to check here; Locate later finds held 0 there
        // and refuses any address in it.
        if (section.rawSize != 0 && !Has(section.rawOffset, section.rawSize)) {
            return Damaged(which + " has its data at " + Hex(section.rawOffset) + "-" +
                           Hex(uint64_t{section.rawOffset} + section.rawSize) +
                           ", past the end of the file (" + FileSize() + ")");
        }
        // virtualAddress is widened to span's 64-bit type, so the sum cannot wrap.
        const uint64_t end = section.virtualAddress + section.span();
        if (end > sizeOfImage_) {
            return Damaged(which + " reaches past the end of the image (RVA " + Hex(section.virtualAddress) +
                           " to " + Hex(end) + ", SizeOfImage " + Hex(sizeOfImage_) + ")");
        }
        // previousEnd starts at 0, so the first section always passes; rising, apart sections mean
        // at most one matches an RVA in Locate.
        if (section.virtualAddress < previousEnd) {
            return Damaged(which + " overlaps the section before it (RVA " + Hex(section.virtualAddress) +
                           ")");
        }
        previousEnd = end;
        sections_.push_back(std::move(section));
    }
    return true;
}

bool Reader::CheckDirectories() {
    for (uint32_t index = 0; index < directoryCount_; ++index) {
        // The certificate table's address is a file offset, checked in ReadCertificates instead.
        if (index == kDirectorySecurity) continue;
        uint32_t address = 0, size = 0;
        Directory(index, &address, &size);
        // An address of 0 means absent whatever the size; the 64-bit sum keeps a large size from
        // wrapping.
        if (address != 0 && uint64_t{address} + size > sizeOfImage_) {
            return Damaged(std::string(kDirectoryNames[index]) + " points past the end of the image (RVA " +
                           Hex(address) + ", " + std::to_string(size) + " bytes; SizeOfImage " +
                           Hex(sizeOfImage_) + ")");
        }
    }
    return true;
}

// Where the file holds `count` bytes at `rva`: their offset, and how many bytes the file holds from
// there to the end of the section (or the headers) they are in.
bool Reader::Locate(uint64_t rva, uint64_t count, std::string_view what, uint64_t* offset, uint64_t* held) {
    // Messages read as `what`, then how it fails, then the RVA and byte count.
    const auto damaged = [&](const std::string& how) {
        return Damaged(std::string(what) + how + " (RVA " + Hex(rva) + ", " + std::to_string(count) +
                       " bytes)");
    };
    // Sections do not overlap, so the first one whose span covers rva is the only one.
    for (const Section& section : sections_) {
        if (rva < section.virtualAddress || rva - section.virtualAddress >= section.span()) continue;
        const uint64_t into = rva - section.virtualAddress;
        // e.g. a section at VA 0x1000, span 0x2000, held 0x800, raw at 0x400: rva 0x1100 for 16
        // bytes gives offset 0x500 and held 0x700, but rva 0x1900 is past the data held and is
        // refused.
        if (into >= section.held() || count > section.held() - into)
            return damaged(" points past the data of section " + section.name + " in the file");
        *offset = section.rawOffset + into;
        if (held != nullptr) *held = section.held() - into;
        return true;
    }
    // An RVA inside the headers maps to the same file offset, and CheckHeadersExtent kept
    // SizeOfHeaders within the file.
    if (rva < sizeOfHeaders_ && count <= sizeOfHeaders_ - rva) {
        *offset = rva;
        if (held != nullptr) *held = sizeOfHeaders_ - rva;
        return true;
    }
    // The failing case picks the message: a header range cut short, a range past the image, or a
    // gap between sections.
    if (rva < sizeOfHeaders_) return damaged(" runs past the end of the headers");
    if (rva + count > sizeOfImage_) return damaged(" points past the end of the image");
    return damaged(" points outside every section of the file");
}

// A zero-ended name at `rva`, counted against the file's size.
bool Reader::Name(uint64_t rva, std::string_view what, std::string* name) {
    uint64_t offset = 0, held = 0;
    if (!Locate(rva, 1, what, &offset, &held)) return false;
    // Scanning one byte past the longest allowed name still finds the zero after a name of exactly
    // that length.
    const uint64_t scanned = std::min<uint64_t>(held, kPeMaxNameLength + 1);
    const void* zero = std::memchr(data_ + offset, 0, static_cast<size_t>(scanned));
    if (zero == nullptr) {
        return Damaged(std::string(what) +
                       (held > kPeMaxNameLength
                            ? " is longer than " + std::to_string(kPeMaxNameLength) + " bytes"
                            : " has no end before its section's data ends") +
                       " (RVA " + Hex(rva) + ")");
    }
    const size_t length = static_cast<size_t>(static_cast<const uint8_t*>(zero) - (data_ + offset));
    // Each name counts with its zero into one total, so tables that name the same bytes many times
    // reach the file's size and stop.
    nameBytes_ += length + 1;
    if (nameBytes_ > size_) {
        return Damaged(
            "the names its export and import tables point at add up to more than the whole file (" +
            SizeText(size_) + "), as when they name the same bytes over and over");
    }
    // Kept raw; only messages pass names through Printable.
    name->assign(reinterpret_cast<const char*>(data_ + offset), length);
    return true;
}

bool Reader::ReadExports() {
    uint32_t rva = 0, size = 0;
    Directory(kDirectoryExport, &rva, &size);
    // An RVA of 0 means no export table, which is not damage.
    if (rva == 0) return true;
    uint64_t at = 0;
    if (size < kExportDirectorySize) {
        return Damaged("the export table is " + std::to_string(size) + " bytes, too short for its own " +
                       std::to_string(kExportDirectorySize) + "-byte header (RVA " + Hex(rva) + ")");
    }
    if (!Locate(rva, kExportDirectorySize, "the export table", &at)) return false;
    // The export directory's fields at their PE offsets: name 12, ordinal base 16, counts 20 and
    // 24, and the three table RVAs at 28, 32 and 36.
    const uint32_t moduleName = U32(at + 12);
    const uint32_t base = U32(at + 16);
    const uint32_t functions = U32(at + 20);
    const uint32_t names = U32(at + 24);
    const auto tooMany = [this](uint32_t count, const char* what) {
        return Damaged("the export table lists " + std::to_string(count) + " " + what + ", more than the " +
                       std::to_string(kPeMaxExports) + " a module can export");
    };
    if (functions > kPeMaxExports) return tooMany(functions, "functions");
    if (names > kPeMaxExports) return tooMany(names, "names");
    // The last ordinal is base + functions - 1, so base 65530 with 10 functions gives 65539 and is
    // refused; 64-bit math keeps a huge base from wrapping.
    if (functions != 0 && uint64_t{base} + functions - 1 > 0xFFFF) {
        return Damaged("the export table numbers its functions from " + std::to_string(base) +
                       ", past the last ordinal (65535)");
    }
    std::string ignored;
    // The module name is read only to check that it lies in the file and ends.
    if (moduleName != 0 && !Name(moduleName, "the export table's module name", &ignored)) return false;
    uint64_t table = 0;
    if (functions != 0 &&
        !Locate(U32(at + 28), 4 * uint64_t{functions}, "the export table's list of functions", &table))
        return false;
    for (uint32_t i = 0; i < functions; ++i) {
        const uint32_t address = U32(table + 4 * i);
        // A zero address is a gap in the ordinals, so ExportsOrdinal answers false for it.
        if (address == 0) continue;
        if (address >= sizeOfImage_) {
            return Damaged("exported function " + std::to_string(base + i) +
                           " points past the end of the image (RVA " + Hex(address) + ", SizeOfImage " +
                           Hex(sizeOfImage_) + ")");
        }
        image_.exportOrdinals.push_back(base + i);
    }
    return ReadExportNames(names, U32(at + 32), U32(at + 36), functions);
}

bool Reader::ReadExportNames(uint32_t count, uint32_t nameTable, uint32_t ordinalTable, uint32_t functions) {
    if (count == 0) return true;
    uint64_t names = 0, indexes = 0;
    if (!Locate(nameTable, 4 * uint64_t{count}, "the export table's list of names", &names) ||
        !Locate(ordinalTable, 2 * uint64_t{count}, "the export table's list of name ordinals", &indexes)) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // The name ordinal indexes the function table without the base added, so it must be below
        // the function count; names are kept in table order without it.
        const uint16_t index = U16(indexes + 2 * i);
        if (index >= functions) {
            return Damaged("export name " + std::to_string(i + 1) + " is for function " +
                           std::to_string(index) + ", past the table's " + std::to_string(functions));
        }
        std::string name;
        if (!Name(U32(names + 4 * i), "an export name", &name)) return false;
        image_.exportNames.push_back(std::move(name));
    }
    return true;
}

bool Reader::ReadImports() {
    uint32_t rva = 0;
    Directory(kDirectoryImport, &rva);
    std::unordered_map<std::string, size_t> known;  // each import by its module's name in lower case
    // The walk ends at the loader's end of the table; when the directory is absent (rva 0) no pass
    // runs.
    for (uint32_t i = 0; rva != 0; ++i) {
        // Counts descriptors, duplicates of a module included.
        if (i == kPeMaxImportedModules) {
            return Damaged("the import table names more than " + std::to_string(kPeMaxImportedModules) +
                           " modules");
        }
        uint64_t at = 0;
        // Each 20-byte descriptor is located alone, so a table that leaves its section's data
        // fails with damage rather than reading zeros.
        if (!Locate(rva + uint64_t{kImportDescriptorSize} * i, kImportDescriptorSize, "the import table",
                    &at))
            return false;
        const uint32_t lookup = U32(at);
        const uint32_t name = U32(at + 12);
        const uint32_t addresses = U32(at + 16);
        if (name == 0 || addresses == 0) return true;  // the loader's end of the table
        PeImage::Import import;
        if (!Name(name, "the name of an imported module", &import.dll)) return false;
        // Without a lookup table (0) the address table is read in its place.
        if (!ReadImportedFunctions(lookup != 0 ? lookup : addresses, addresses, &import)) return false;
        // A module named by two descriptors is one import, as the loader takes it.
        const auto added = known.emplace(Lower(import.dll), image_.imports.size());
        if (added.second) {
            image_.imports.push_back(std::move(import));
            continue;
        }
        PeImage::Import& earlier = image_.imports[added.first->second];
        earlier.ordinals.insert(earlier.ordinals.end(), import.ordinals.begin(), import.ordinals.end());
        earlier.names.insert(earlier.names.end(), import.names.begin(), import.names.end());
    }
    return true;
}

// The functions one import descriptor takes, from its lookup table `thunks`; the address table the
// loader fills must have room for them.
bool Reader::ReadImportedFunctions(uint32_t thunks, uint32_t addresses, PeImage::Import* import) {
    // Thunks are 8 bytes in PE32+ and 4 in PE32, and so are the address table's entries.
    const uint64_t thunkSize = image_.pe32Plus ? 8 : 4;
    const std::string list = "the list of functions imported from " + Quoted(import->dll);
    const std::string function = "a function imported from " + Quoted(import->dll);
    uint64_t count = 0;
    for (;; ++count) {
        // thunks_ runs over all descriptors, so the cap limits the whole import table.
        if (thunks_ == kPeMaxImportedFunctions) {
            return Damaged("the import table lists more than " + std::to_string(kPeMaxImportedFunctions) +
                           " functions");
        }
        uint64_t at = 0;
        // Each thunk is located alone, so a list with no zero fails where it leaves the section's
        // data.
        if (!Locate(thunks + thunkSize * count, thunkSize, list, &at)) return false;
        const uint64_t thunk = image_.pe32Plus ? U64(at) : U32(at);
        if (thunk == 0) break;
        ++thunks_;
        // The top bit marks an import by ordinal, kept as the low 16 bits; e.g. PE32 thunk
        // 0x80000005 is ordinal 5.
        const uint64_t byOrdinal = image_.pe32Plus ? uint64_t{1} << 63 : uint64_t{1} << 31;
        if ((thunk & byOrdinal) != 0) {
            import->ordinals.push_back(static_cast<uint32_t>(thunk & 0xFFFF));
            continue;
        }
        // Only PE32+ can reach this: any of bits 31 to 62 set with bit 63 clear.
        if (thunk > 0x7FFFFFFF)
            return Damaged(function + " is neither an ordinal nor the RVA of a name (" + Hex(thunk) + ")");
        uint64_t hint = 0;
        std::string name;
        // The 2-byte hint is located but not read; the name starts after it.
        if (!Locate(thunk, 2, function, &hint) || !Name(thunk + 2, function, &name)) return false;
        import->names.push_back(std::move(name));
    }
    uint64_t ignored = 0;
    // The address table needs an entry per function plus a zero one; e.g. 3 functions in PE32+
    // need 32 bytes.
    return Locate(addresses, thunkSize * (count + 1), "the address table of " + Quoted(import->dll),
                  &ignored);
}

bool Reader::ReadResources() {
    uint32_t rva = 0;
    Directory(kDirectoryResource, &rva);
    // Directory offsets inside the tree count from this root RVA; the walk starts at level 1.
    return rva == 0 || ReadResourceDirectory(rva, 0, 1);
}

// One directory of the resource tree, `directory` bytes into it; its entries are types at level 1,
// names at 2 and languages at 3, whose entries are the resources' data.
bool Reader::ReadResourceDirectory(uint64_t root, uint64_t directory, int level) {
    uint64_t at = 0;
    if (!Locate(root + directory, kResourceDirectorySize, "a directory of the resource tree", &at))
        return false;
    // Named entries then ID entries, 8 bytes each after the 16-byte header; e.g. 2 named and 3 ID
    // entries take 40 bytes.
    const size_t entries = size_t{U16(at + 12)} + U16(at + 14);
    // Summed over the whole tree, so directories reached again and again still stop at the cap.
    resourceEntries_ += entries;
    if (resourceEntries_ > kPeMaxResourceEntries) {
        return Damaged("the resource tree has more than " + std::to_string(kPeMaxResourceEntries) +
                       " entries (RVA " + Hex(root + directory) + ")");
    }
    const uint64_t first = root + directory + kResourceDirectorySize;
    // All entries are located as one block, so `at` plus 8 per entry stays inside one section's
    // file data.
    if (entries != 0 && !Locate(first, kResourceEntrySize * entries, "a directory of the resource tree", &at))
        return false;
    for (size_t i = 0; i < entries; ++i) {
        if (!ReadResourceEntry(root, first + kResourceEntrySize * i, at + kResourceEntrySize * i, level))
            return false;
    }
    return true;
}

// One entry of a directory, at RVA `entry` and file offset `at`, which its directory has located.
bool Reader::ReadResourceEntry(uint64_t root, uint64_t entry, uint64_t at, int level) {
    const uint32_t name = U32(at);
    const uint32_t target = U32(at + 4);
    // With the top bit set, the name is a root-relative offset to a 2-byte length and that many
    // 2-byte characters; both are checked to lie in the file, and the text is not kept.
    if ((name & 0x80000000u) != 0) {
        uint64_t text = 0;
        const uint64_t string = root + (name & 0x7FFFFFFFu);
        if (!Locate(string, 2, "a resource's name", &text) ||
            !Locate(string + 2, 2 * uint64_t{U16(text)}, "a resource's name", &text)) {
            return false;
        }
    }
    const uint64_t offset = target & 0x7FFFFFFFu;
    const bool isDirectory = (target & 0x80000000u) != 0;
    // Subdirectories belong below the last level and data at it, so a mismatch either way is
    // damage; this also bounds the recursion depth.
    if (isDirectory != (level < kPeResourceLevels)) {
        return Damaged(isDirectory
                           ? "the resource tree goes deeper than its " + std::to_string(kPeResourceLevels) +
                                 " levels, as a loop does (RVA " + Hex(entry) + ")"
                           : "the resource tree has data at level " + std::to_string(level) + " of " +
                                 std::to_string(kPeResourceLevels) + " (RVA " + Hex(entry) + ")");
    }
    if (isDirectory) return ReadResourceDirectory(root, offset, level + 1);
    uint64_t data = 0;
    // The data entry is found from the root, but its first field is an RVA, located as it stands.
    if (!Locate(root + offset, kResourceDataEntrySize, "a resource's data entry", &data)) return false;
    const uint32_t size = U32(data + 4);
    // Zero-sized data is accepted without locating it.
    return size == 0 || Locate(U32(data), size, "the data of a resource", &data);
}

bool Reader::ReadCertificates() {
    uint32_t offset = 0, size = 0;
    // This directory's address is a file offset, so it is checked with Has rather than Locate.
    Directory(kDirectorySecurity, &offset, &size);
    // Size 0 means no certificate table, whatever the offset.
    if (size == 0) return true;
    const std::string where =
        " (" + std::to_string(size) + " bytes at " + Hex(offset) + "; " + FileSize() + ")";
    if (!Has(offset, size)) return Damaged("the certificate table runs past the end of the file" + where);
    if (offset < sizeOfHeaders_) return Damaged("the certificate table lies over the headers" + where);
    const uint64_t end = uint64_t{offset} + size;
    size_t count = 0;
    // Fewer than 8 bytes left at the end are not read as an entry.
    for (uint64_t at = offset; at < end && end - at >= kCertificateHeaderSize;) {
        if (count == kPeMaxCertificates) {
            return Damaged("the certificate table holds more than " + std::to_string(kPeMaxCertificates) +
                           " certificates" + where);
        }
        const uint32_t length = U32(at);
        // Each entry's length includes its own 8-byte header and must fit in what remains of the
        // table.
        if (length < kCertificateHeaderSize || length > end - at) {
            return Damaged("certificate " + std::to_string(count + 1) + " claims " + std::to_string(length) +
                           " bytes at " + Hex(at) + ", which its table does not hold" + where);
        }
        ++count;
        // e.g. length 13 moves on 16 bytes; a step past end ends the loop.
        at += (uint64_t{length} + 7) & ~uint64_t{7};  // each entry starts on an 8-byte boundary
    }
    image_.hasCertificates = count != 0;
    return true;
}

}  // namespace

std::string PeImage::MachineName() const {
    switch (machine) {
        case kMachineI386: return "i386";
        case kMachineAmd64: return "x86-64";
        case kMachineArm64: return "ARM64";
        case kMachineArmNt: return "ARM";
        case kMachineIa64: return "IA-64";
    }
    // An unknown machine shows its value, e.g. 0x1234 as "machine 0x1234".
    char text[24];
    std::snprintf(text, sizeof text, "machine 0x%04X", static_cast<unsigned>(machine));
    return text;
}

// Exact, case-sensitive linear search in export table order.
bool PeImage::ExportsName(const std::string& name) const {
    return std::find(exportNames.begin(), exportNames.end(), name) != exportNames.end();
}

// Only ordinals whose function address is nonzero are listed, so a gap answers false.
bool PeImage::ExportsOrdinal(uint32_t ordinal) const {
    return std::find(exportOrdinals.begin(), exportOrdinals.end(), ordinal) != exportOrdinals.end();
}

// Names compare in ASCII lower case, so "A.DLL" finds "a.dll"; the pointer is into imports and
// holds only while that vector is unchanged.
const PeImage::Import* PeImage::ImportFrom(const std::string& dll) const {
    for (const Import& import : imports) {
        if (Lower(import.dll) == Lower(dll)) return &import;
    }
    return nullptr;
}

// The Reader and its pointer into bytes live only during this call.
PeImage ReadPeImage(const std::vector<uint8_t>& bytes) {
    return Reader(bytes).Read();
}

}  // namespace hostkit
