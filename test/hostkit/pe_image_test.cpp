// The reader of Windows module files at the edge of each bound it keeps. Every case crafts two files
// from a built DLL: one that reaches the bound exactly, which the reader must take as sound, and its
// twin one byte past it, which the reader must call damaged, saying what. A bound moved by one byte,
// or a cap raised, fails one of the two.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "pe_image.h"

namespace {

using hostkit::PeImage;

// The DLLs the cases are crafted from: a Windows tree's own QELALTF.dll, or natively the small DLL
// of each width the tree builds for the purpose (test/CMakeLists.txt).
const char* const kBuiltDlls[] = {QEL_PE_SAMPLES};

constexpr size_t kSectionHeaderSize = 40;
constexpr uint32_t kExportDirectorySize = 40;
constexpr uint32_t kImportDescriptorSize = 20;

uint32_t AlignUp(uint64_t value, uint32_t alignment) {
    return static_cast<uint32_t>((value + alignment - 1) / alignment * alignment);
}

uint32_t U16(const std::vector<uint8_t>& bytes, size_t at) {
    return bytes[at] | bytes[at + 1] << 8;
}
void Put16(std::vector<uint8_t>* bytes, size_t at, uint32_t value) {
    (*bytes)[at] = static_cast<uint8_t>(value);
    (*bytes)[at + 1] = static_cast<uint8_t>(value >> 8);
}
void Put32(std::vector<uint8_t>* bytes, size_t at, uint32_t value) {
    Put16(bytes, at, value & 0xFFFF);
    Put16(bytes, at + 2, value >> 16);
}

// A module file being crafted: the fields of its headers that the cases change, where the format
// puts them.
class ModuleFile {
public:
    struct Section {
        size_t header;
        uint32_t virtualSize, address, rawSize, rawOffset;
        // As the reader takes them: its extent in the image, and how much of that the file holds.
        uint32_t span() const { return virtualSize != 0 ? virtualSize : rawSize; }
        uint32_t held() const { return std::min(rawSize, span()); }
    };

    explicit ModuleFile(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}

    uint32_t U16(size_t at) const { return ::U16(bytes, at); }
    uint32_t U32(size_t at) const { return U16(at) | U16(at + 2) << 16; }
    void Put16(size_t at, uint32_t value) { ::Put16(&bytes, at, value); }
    void Put32(size_t at, uint32_t value) { ::Put32(&bytes, at, value); }

    size_t pe() const { return U32(0x3C); }
    size_t optional() const { return pe() + 24; }
    bool pe32Plus() const { return U16(optional()) == 0x20B; }
    uint32_t sectionAlignment() const { return U32(optional() + 32); }
    uint32_t fileAlignment() const { return U32(optional() + 36); }
    uint32_t sizeOfImage() const { return U32(optional() + 56); }
    uint32_t sizeOfHeaders() const { return U32(optional() + 60); }
    uint32_t sectionCount() const { return U16(pe() + 6); }
    size_t sectionTable() const { return optional() + U16(pe() + 20); }
    // Data directory `index`: its address at the offset told, its size four bytes on.
    size_t directory(uint32_t index) const { return optional() + (pe32Plus() ? 112 : 96) + 8 * index; }
    void SetDirectory(uint32_t index, uint32_t address, uint32_t size) {
        Put32(directory(index), address);
        Put32(directory(index) + 4, size);
    }

    Section section(uint32_t index) const {
        const size_t at = sectionTable() + kSectionHeaderSize * index;
        return {at, U32(at + 8), U32(at + 12), U32(at + 16), U32(at + 20)};
    }
    // The section that holds `rva`; the headers' own addresses are no section's.
    Section SectionOf(uint32_t rva) const {
        for (uint32_t i = 0; i < sectionCount(); ++i) {
            const Section candidate = section(i);
            if (rva >= candidate.address && rva - candidate.address < candidate.span()) return candidate;
        }
        ADD_FAILURE() << "no section of the built DLL holds RVA " << rva;
        return {};
    }
    size_t Offset(uint32_t rva) const {
        const Section holder = SectionOf(rva);
        return holder.rawOffset + (rva - holder.address);
    }
    // Where the sections' data ends in the file: any bytes after it are the file's, no section's.
    uint32_t SectionDataEnd() const {
        uint32_t end = 0;
        for (uint32_t i = 0; i < sectionCount(); ++i) {
            if (section(i).rawSize != 0) end = std::max(end, section(i).rawOffset + section(i).rawSize);
        }
        return end;
    }

    // Room in the headers for `count` section headers: the headers grow by whole file-alignment
    // units and every section's data (and the certificate table, whose address is a file offset)
    // moves on by as much. The headers then overlap the first section's addresses, which the
    // loader would refuse and the reader does not look at.
    void MakeRoomForSections(uint32_t count) {
        const size_t needed = sectionTable() + kSectionHeaderSize * count;
        const uint32_t headers = sizeOfHeaders();
        if (needed <= headers) return;
        const uint32_t growth = AlignUp(needed - headers, fileAlignment());
        bytes.insert(bytes.begin() + headers, growth, 0);
        for (uint32_t i = 0; i < sectionCount(); ++i) {
            const Section moved = section(i);
            if (moved.rawSize != 0) Put32(moved.header + 20, moved.rawOffset + growth);
        }
        if (U32(directory(4)) != 0) Put32(directory(4), U32(directory(4)) + growth);
        Put32(optional() + 60, headers + growth);
    }

    // Where the next section added will lie in the image.
    uint32_t NextAddress() const { return AlignUp(sizeOfImage(), sectionAlignment()); }
    // Appends a section at the end of the image and of the file: `data` (none for one the loader
    // fills with zeros) in whole file-alignment units, `virtualSize` bytes in the image.
    uint32_t AddSection(const std::vector<uint8_t>& data, uint32_t virtualSize) {
        MakeRoomForSections(sectionCount() + 1);
        const uint32_t address = NextAddress();
        const uint32_t rawOffset = data.empty() ? 0 : AlignUp(bytes.size(), fileAlignment());
        const uint32_t rawSize = AlignUp(data.size(), fileAlignment());
        if (!data.empty()) {
            bytes.resize(rawOffset, 0);
            bytes.insert(bytes.end(), data.begin(), data.end());
            bytes.resize(rawOffset + rawSize, 0);
        }
        const size_t header = sectionTable() + kSectionHeaderSize * sectionCount();
        std::fill(bytes.begin() + header, bytes.begin() + header + kSectionHeaderSize, 0);
        std::copy_n(".crafted", 8, bytes.begin() + header);
        Put32(header + 8, virtualSize);
        Put32(header + 12, address);
        Put32(header + 16, rawSize);
        Put32(header + 20, rawOffset);
        Put32(header + 36, data.empty() ? 0xC0000080 : 0x40000040);  // zeros, or data read-only
        Put16(pe() + 6, sectionCount() + 1);
        Put32(optional() + 56, address + AlignUp(virtualSize, sectionAlignment()));
        return address;
    }

    std::vector<uint8_t> bytes;
};

// ---- the crafts: each reaches its bound where `past` is 0 and goes one byte past it where 1 ----

// The file ends where the sections' data does, or one byte before.
void CutAtSectionData(ModuleFile* file, uint32_t past) {
    file->SetDirectory(4, 0, 0);  // a certificate table would lie in what is cut away
    file->bytes.resize(file->SectionDataEnd() - past);
}

// The export directory, copied into a section of its own, ends where the section's data ends in the
// file; the section reaches further in the image, where the file holds nothing.
void ExportsAtSectionDataEnd(ModuleFile* file, uint32_t past) {
    const uint32_t alignment = file->fileAlignment();
    const size_t exports = file->Offset(file->U32(file->directory(0)));
    std::vector<uint8_t> data(alignment, 0);
    const uint32_t at = alignment - kExportDirectorySize + past;
    std::copy_n(file->bytes.begin() + exports, alignment - at, data.begin() + at);
    const uint32_t address = file->AddSection(data, file->sectionAlignment());
    file->SetDirectory(0, address + at, kExportDirectorySize);
}

// The export directory, copied into the free end of the headers, ends where they end.
void ExportsAtHeadersEnd(ModuleFile* file, uint32_t past) {
    const uint32_t headers = file->sizeOfHeaders();
    const uint32_t at = headers - kExportDirectorySize + past;
    ASSERT_LE(file->sectionTable() + kSectionHeaderSize * file->sectionCount(), at - past)
        << "the built DLL's headers have no room left for an export directory";
    const size_t exports = file->Offset(file->U32(file->directory(0)));
    std::copy_n(file->bytes.begin() + exports, headers - at, file->bytes.begin() + at);
    file->SetDirectory(0, at, kExportDirectorySize);
}

// As many sections as the Windows loader takes, or one more: the rest added with no data.
void SectionsUpToTheCap(ModuleFile* file, uint32_t past) {
    const uint32_t count = static_cast<uint32_t>(hostkit::kPeMaxSections) + past;
    file->MakeRoomForSections(count);
    while (file->sectionCount() < count) file->AddSection({}, file->sectionAlignment());
}

// An import table of one module whose functions all name the same 255-byte name, in a section of
// its own, and no export table: the names read add up to the file's size, or to one byte more,
// as bytes after the sections' data make the file just long enough.
void NamesAtFileSize(ModuleFile* file, uint32_t past) {
    const std::string module = "KERNEL32.dll";
    const std::string function(255, 'F');
    const uint32_t nameBytes = static_cast<uint32_t>(function.size()) + 1;
    const uint32_t thunk = file->pe32Plus() ? 8 : 4;
    // Enough functions for their names to outgrow the file with the section that lists them.
    const uint32_t functions =
        static_cast<uint32_t>(file->bytes.size() + 2 * file->fileAlignment() + 1024) / (nameBytes - thunk) +
        1;

    const uint32_t address = file->NextAddress();
    const uint32_t thunks = address + 2 * kImportDescriptorSize;
    const uint32_t moduleName = thunks + thunk * (functions + 1);
    const uint32_t hintName = moduleName + static_cast<uint32_t>(module.size()) + 1;
    std::vector<uint8_t> data(hintName - address + 2 + nameBytes, 0);
    Put32(&data, 0, thunks);       // the lookup table
    Put32(&data, 12, moduleName);  // the module's name
    Put32(&data, 16, thunks);      // the address table, the same list until the loader fills it
    for (uint32_t i = 0; i < functions; ++i) Put32(&data, thunks - address + thunk * i, hintName);
    std::copy(module.begin(), module.end(), data.begin() + (moduleName - address));
    std::copy(function.begin(), function.end(), data.begin() + (hintName - address) + 2);
    file->AddSection(data, static_cast<uint32_t>(data.size()));
    file->SetDirectory(0, 0, 0);
    file->SetDirectory(1, address, 2 * kImportDescriptorSize);

    const uint64_t names = module.size() + 1 + uint64_t{functions} * nameBytes;
    ASSERT_LT(file->bytes.size(), names) << "the names do not outgrow the crafted file";
    file->bytes.resize(names - past, 0);
}

// The data of the resource tree's first resource ends where .rsrc's data ends in the file.
void ResourceAtRsrcEnd(ModuleFile* file, uint32_t past) {
    const uint32_t root = file->U32(file->directory(2));
    ASSERT_NE(root, 0u) << "the built DLL has no resources";
    // Type, name, language: the first entry of each directory, then the data entry it leads to.
    uint32_t target = 0;
    for (int level = 0; level < 3; ++level) {
        target = file->U32(file->Offset(root + (target & 0x7FFFFFFF)) + 16 + 4);
    }
    const size_t entry = file->Offset(root + target);
    const uint32_t data = file->U32(entry);
    const ModuleFile::Section rsrc = file->SectionOf(data);
    file->Put32(entry + 4, rsrc.address + rsrc.held() - data + past);
}

// The first exported function at the image's last byte, or at its end.
void ExportAtImageEnd(ModuleFile* file, uint32_t past) {
    const size_t exports = file->Offset(file->U32(file->directory(0)));
    const size_t functions = file->Offset(file->U32(exports + 28));
    file->Put32(functions, file->sizeOfImage() - 1 + past);
}

struct Edge {
    const char* name;
    void (*craft)(ModuleFile* file, uint32_t past);
    const char* damage;  // what the reader must say of the file one byte past (a regular expression)
};

const Edge kEdges[] = {
    {"the file ends with its sections' data", CutAtSectionData,
     R"(^section [0-9]+ .*has its data at 0x[0-9A-F]+-0x[0-9A-F]+, past the end of the file)"},
    {"a structure ends with its section's data", ExportsAtSectionDataEnd,
     R"(^the export table points past the data of section \.crafted in the file)"},
    {"a structure ends with the headers", ExportsAtHeadersEnd,
     R"(^the export table runs past the end of the headers)"},
    {"as many sections as Windows loads", SectionsUpToTheCap,
     R"(^it has 97 sections, more than the 96 Windows loads)"},
    {"names that add up to the file's size", NamesAtFileSize,
     R"(^the names its export and import tables point at add up to more than the whole file)"},
    {"a resource's data ends with .rsrc", ResourceAtRsrcEnd,
     R"(^the data of a resource points past the data of section \.rsrc in the file)"},
    {"an export at the image's last byte", ExportAtImageEnd,
     R"(^exported function [0-9]+ points past the end of the image \(RVA 0x[0-9A-F]+, SizeOfImage)"},
};

std::vector<uint8_t> ReadBuiltDll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PeImageEdges, EachBoundHoldsToTheByte) {
    for (const char* path : kBuiltDlls) {
        const std::vector<uint8_t> built = ReadBuiltDll(path);
        ASSERT_FALSE(built.empty()) << "cannot read the DLL the cases are crafted from: " << path
                                    << " (build the tree's targets first)";
        const PeImage image = hostkit::ReadPeImage(built);
        ASSERT_TRUE(image.sound()) << path << " as built: " << image.problem;
        for (const Edge& edge : kEdges) {
            for (uint32_t past : {0u, 1u}) {
                SCOPED_TRACE(std::string(edge.name) + (past == 0 ? ", to the byte" : ", one byte past") +
                             ", crafted from " + path);
                ModuleFile file(built);
                edge.craft(&file, past);
                if (testing::Test::HasFatalFailure()) return;
                const PeImage crafted = hostkit::ReadPeImage(file.bytes);
                if (past == 0) {
                    EXPECT_TRUE(crafted.sound()) << "read as damaged: " << crafted.problem;
                } else {
                    EXPECT_EQ(crafted.verdict, PeImage::Verdict::kDamaged) << "read as sound";
                    EXPECT_TRUE(std::regex_search(crafted.problem, std::regex(edge.damage)))
                        << "expected /" << edge.damage << "/, got \"" << crafted.problem << "\"";
                }
            }
        }
    }
}

}  // namespace
