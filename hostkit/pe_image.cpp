#include "pe_image.h"

#include <algorithm>
#include <cstdio>

namespace hostkit {
namespace {

// ---- bounded little-endian reads ----

class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    size_t size() const { return size_; }
    bool Has(size_t offset, size_t count) const { return offset <= size_ && count <= size_ - offset; }
    uint16_t U16(size_t offset) const {
        return Has(offset, 2) ? static_cast<uint16_t>(data_[offset] | data_[offset + 1] << 8) : 0;
    }
    uint32_t U32(size_t offset) const {
        return Has(offset, 4)
                   ? static_cast<uint32_t>(U16(offset)) | static_cast<uint32_t>(U16(offset + 2)) << 16
                   : 0;
    }
    const uint8_t* At(size_t offset) const { return data_ + offset; }

private:
    const uint8_t* data_;
    size_t size_;
};

constexpr uint16_t kMachineI386 = 0x14C;
constexpr uint16_t kMachineAmd64 = 0x8664;
constexpr uint16_t kMachineArm64 = 0xAA64;
constexpr uint16_t kMachineArmNt = 0x1C4;
constexpr uint16_t kFileDll = 0x2000;
constexpr uint16_t kMagicPe32 = 0x10B;
constexpr uint16_t kMagicPe32Plus = 0x20B;
constexpr uint32_t kDirectoryExport = 0;
constexpr uint32_t kDirectoryImport = 1;
constexpr uint32_t kDirectoryResource = 2;
constexpr uint32_t kDirectorySecurity = 4;
constexpr uint32_t kResourceVersion = 16;  // RT_VERSION
constexpr uint16_t kCertificatePkcsSignedData = 2;
constexpr size_t kMaxListed = 4096;  // names or ordinals: more means a damaged table
constexpr size_t kMaxImports = 256;  // DLLs imported from: likewise

struct Section {
    uint32_t virtualAddress, virtualSize, rawOffset, rawSize;
};

// The headers' map from addresses in the loaded image to offsets in the file.
class Layout {
public:
    Layout(const Bytes& file, uint32_t headersSize, std::vector<Section> sections)
        : file_(file), headersSize_(headersSize), sections_(std::move(sections)) {}

    // The file offset of `count` bytes at `rva`, or false when they are not all in the file.
    bool Offset(uint32_t rva, size_t count, size_t* offset) const {
        if (rva < headersSize_ && file_.Has(rva, count)) {
            *offset = rva;
            return true;
        }
        for (const Section& s : sections_) {
            const uint32_t span = std::max(s.virtualSize, s.rawSize);
            if (rva < s.virtualAddress || rva - s.virtualAddress >= span) continue;
            const uint32_t into = rva - s.virtualAddress;
            if (into > s.rawSize || count > s.rawSize - into) return false;
            *offset = static_cast<size_t>(s.rawOffset) + into;
            return file_.Has(*offset, count);
        }
        return false;
    }

    // A zero-ended 8-bit string at `rva`, at most 256 bytes.
    std::string String(uint32_t rva) const {
        std::string text;
        size_t offset = 0;
        while (text.size() < 256 && Offset(rva + static_cast<uint32_t>(text.size()), 1, &offset)) {
            const char c = static_cast<char>(*file_.At(offset));
            if (c == '\0') return text;
            text += c;
        }
        return text;
    }

private:
    const Bytes& file_;
    uint32_t headersSize_;
    std::vector<Section> sections_;
};

void ReadExports(const Bytes& file, const Layout& layout, uint32_t rva, uint32_t size, PeImage* image) {
    size_t at = 0;
    if (rva == 0 || size < 40 || !layout.Offset(rva, 40, &at)) return;
    const uint32_t base = file.U32(at + 16);
    const uint32_t functions = std::min<uint32_t>(file.U32(at + 20), kMaxListed);
    const uint32_t names = std::min<uint32_t>(file.U32(at + 24), kMaxListed);
    const uint32_t functionTable = file.U32(at + 28);
    const uint32_t nameTable = file.U32(at + 32);
    for (uint32_t i = 0; i < functions; ++i) {
        size_t entry = 0;
        if (!layout.Offset(functionTable + 4 * i, 4, &entry)) break;
        if (file.U32(entry) != 0) image->exportOrdinals.push_back(base + i);
    }
    for (uint32_t i = 0; i < names; ++i) {
        size_t entry = 0;
        if (!layout.Offset(nameTable + 4 * i, 4, &entry)) break;
        image->exportNames.push_back(layout.String(file.U32(entry)));
    }
}

void ReadImports(const Bytes& file, const Layout& layout, uint32_t rva, bool pe32Plus, PeImage* image) {
    const uint32_t thunkSize = pe32Plus ? 8 : 4;
    for (uint32_t i = 0; rva != 0 && i < kMaxImports; ++i) {
        size_t at = 0;
        if (!layout.Offset(rva + 20 * i, 20, &at)) return;
        const uint32_t lookup = file.U32(at) != 0 ? file.U32(at) : file.U32(at + 16);
        const uint32_t name = file.U32(at + 12);
        if (name == 0 && lookup == 0) return;
        PeImage::Import import;
        import.dll = layout.String(name);
        for (uint32_t j = 0; lookup != 0 && j < kMaxListed; ++j) {
            size_t entry = 0;
            if (!layout.Offset(lookup + thunkSize * j, thunkSize, &entry)) break;
            const uint32_t low = file.U32(entry);
            const uint32_t high = pe32Plus ? file.U32(entry + 4) : 0;
            if (low == 0 && high == 0) break;
            const bool byOrdinal = pe32Plus ? (high & 0x80000000u) != 0 : (low & 0x80000000u) != 0;
            if (byOrdinal) {
                import.ordinals.push_back(low & 0xFFFFu);
            } else {
                import.names.push_back(layout.String((low & 0x7FFFFFFFu) + 2));  // past the hint
            }
        }
        image->imports.push_back(std::move(import));
    }
}

// ---- the version resource ----

// One block of a version resource: wLength, wValueLength, wType, a zero-ended UTF-16 key, the
// value and the children, each part starting on a 4-byte boundary.
struct VersionBlock {
    std::string key;
    size_t value = 0, valueBytes = 0;
    size_t children = 0, end = 0;
};

bool ReadVersionBlock(const Bytes& file, size_t start, size_t limit, VersionBlock* block) {
    const size_t length = file.U16(start);
    if (length < 6 || start + length > limit || !file.Has(start, length)) return false;
    block->end = start + length;
    size_t at = start + 6;
    std::vector<uint16_t> key;
    while (at + 2 <= block->end && file.U16(at) != 0) {
        key.push_back(file.U16(at));
        at += 2;
    }
    at += 2;
    block->key = Utf16ToUtf8(key.data(), key.size());
    const size_t valueLength = file.U16(start + 2);
    const bool text = file.U16(start + 4) == 1;
    block->value = (at + 3) & ~size_t{3};
    block->valueBytes = std::min(text ? 2 * valueLength : valueLength,
                                 block->end > block->value ? block->end - block->value : 0);
    block->children = (block->value + block->valueBytes + 3) & ~size_t{3};
    return block->value <= block->end;
}

void ReadVersionStrings(const Bytes& file, const VersionBlock& table, PeImage* image) {
    VersionBlock entry;
    for (size_t at = table.children; at < table.end && ReadVersionBlock(file, at, table.end, &entry);
         at = (entry.end + 3) & ~size_t{3}) {
        std::vector<uint16_t> units;
        for (size_t i = 0; i + 1 < entry.valueBytes; i += 2) units.push_back(file.U16(entry.value + i));
        while (!units.empty() && units.back() == 0) units.pop_back();
        image->versionStrings.emplace_back(entry.key, Utf16ToUtf8(units.data(), units.size()));
    }
}

void ReadVersion(const Bytes& file, size_t start, size_t size, PeImage* image) {
    VersionBlock root;
    if (!ReadVersionBlock(file, start, start + size, &root) || root.key != "VS_VERSION_INFO") return;
    if (root.valueBytes >= 52 && file.U32(root.value) == 0xFEEF04BDu) {
        image->hasVersion = true;
        const uint32_t high = file.U32(root.value + 8), low = file.U32(root.value + 12);
        image->fileVersion[0] = static_cast<uint16_t>(high >> 16);
        image->fileVersion[1] = static_cast<uint16_t>(high);
        image->fileVersion[2] = static_cast<uint16_t>(low >> 16);
        image->fileVersion[3] = static_cast<uint16_t>(low);
    }
    VersionBlock child;
    for (size_t at = root.children; at < root.end && ReadVersionBlock(file, at, root.end, &child);
         at = (child.end + 3) & ~size_t{3}) {
        VersionBlock table;
        if (child.key == "StringFileInfo" && ReadVersionBlock(file, child.children, child.end, &table)) {
            image->hasVersion = true;
            ReadVersionStrings(file, table, image);
            return;
        }
    }
}

// The first entry of a resource directory level with `id` (any entry when id is 0): its offset
// from the resource section's start, and whether it is another directory.
bool ResourceEntry(const Bytes& file, size_t section, size_t directory, uint32_t id, uint32_t* target,
                   bool* isDirectory) {
    if (!file.Has(section + directory, 16)) return false;
    const size_t entries = std::min<size_t>(
        static_cast<size_t>(file.U16(section + directory + 12)) + file.U16(section + directory + 14),
        kMaxListed);
    for (size_t i = 0; i < entries; ++i) {
        const size_t entry = section + directory + 16 + 8 * i;
        if (!file.Has(entry, 8)) return false;
        const uint32_t name = file.U32(entry);
        if (id != 0 && name != id) continue;
        *target = file.U32(entry + 4) & 0x7FFFFFFFu;
        *isDirectory = (file.U32(entry + 4) & 0x80000000u) != 0;
        return true;
    }
    return false;
}

void ReadResources(const Bytes& file, const Layout& layout, uint32_t rva, uint32_t size, PeImage* image) {
    size_t section = 0;
    if (rva == 0 || size < 16 || !layout.Offset(rva, 16, &section)) return;
    uint32_t at = 0;
    bool isDirectory = false;
    if (!ResourceEntry(file, section, 0, kResourceVersion, &at, &isDirectory) || !isDirectory) return;
    if (!ResourceEntry(file, section, at, 0, &at, &isDirectory) || !isDirectory) return;  // the name
    if (!ResourceEntry(file, section, at, 0, &at, &isDirectory) || isDirectory) return;   // the language
    size_t data = 0;
    if (!file.Has(section + at, 16) ||
        !layout.Offset(file.U32(section + at), file.U32(section + at + 4), &data))
        return;
    ReadVersion(file, data, file.U32(section + at + 4), image);
}

// ---- the Authenticode signature: PKCS #7 SignedData in DER ----

struct Der {
    const uint8_t* data = nullptr;
    size_t size = 0;
};

// Takes one element off the front of `in`: its tag, its content and the whole encoding.
bool TakeElement(Der* in, uint8_t* tag, Der* content, Der* whole = nullptr) {
    if (in->size < 2) return false;
    size_t header = 2, length = in->data[1];
    if (length & 0x80) {
        const size_t bytes = length & 0x7F;
        if (bytes == 0 || bytes > 4 || in->size < 2 + bytes) return false;
        length = 0;
        for (size_t i = 0; i < bytes; ++i) length = length << 8 | in->data[2 + i];
        header += bytes;
    }
    if (length > in->size - header) return false;
    *tag = in->data[0];
    *content = Der{in->data + header, length};
    if (whole != nullptr) *whole = Der{in->data, header + length};
    in->data += header + length;
    in->size -= header + length;
    return true;
}

bool Expect(Der* in, uint8_t want, Der* content, Der* whole = nullptr) {
    uint8_t tag = 0;
    return TakeElement(in, &tag, content, whole) && tag == want;
}

bool SameBytes(const Der& a, const Der& b) {
    return a.size == b.size && std::equal(a.data, a.data + a.size, b.data);
}

constexpr uint8_t kSequence = 0x30, kSet = 0x31, kInteger = 0x02, kOid = 0x06;

std::string AttributeName(const Der& oid) {
    // 2.5.4.x, the X.520 attribute types a subject names.
    if (oid.size == 3 && oid.data[0] == 0x55 && oid.data[1] == 0x04) {
        switch (oid.data[2]) {
            case 3: return "CN";
            case 5: return "SERIALNUMBER";
            case 6: return "C";
            case 7: return "L";
            case 8: return "S";
            case 9: return "STREET";
            case 10: return "O";
            case 11: return "OU";
        }
    }
    if (oid.size == 9 && oid.data[8] == 1 && oid.data[7] == 9) return "E";  // 1.2.840.113549.1.9.1
    std::string dotted = "OID";
    for (size_t i = 0; i < oid.size; ++i) dotted += (i ? "." : ":") + std::to_string(oid.data[i]);
    return dotted;
}

std::string AttributeValue(uint8_t tag, const Der& value) {
    if (tag == 0x1E) {  // BMPString: UTF-16BE
        std::vector<uint16_t> units;
        for (size_t i = 0; i + 1 < value.size; i += 2)
            units.push_back(static_cast<uint16_t>(value.data[i] << 8 | value.data[i + 1]));
        return Utf16ToUtf8(units.data(), units.size());
    }
    if (tag == 0x14) {  // T61String, taken as Latin-1
        std::vector<uint16_t> units(value.data, value.data + value.size);
        return Utf16ToUtf8(units.data(), units.size());
    }
    return std::string(reinterpret_cast<const char*>(value.data), value.size);  // UTF8, Printable, IA5
}

// A Name, as Windows shows a signer: the most specific part first, "CN=..., O=..., C=...".
std::string NameText(Der name) {
    std::vector<std::string> parts;
    Der rdn;
    while (Expect(&name, kSet, &rdn)) {
        Der attribute, oid, value;
        uint8_t tag = 0;
        while (Expect(&rdn, kSequence, &attribute)) {
            if (!Expect(&attribute, kOid, &oid) || !TakeElement(&attribute, &tag, &value)) continue;
            parts.push_back(AttributeName(oid) + "=" + AttributeValue(tag, value));
        }
    }
    std::string text;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) text += (text.empty() ? "" : ", ") + *part;
    return text;
}

// The subject of the certificate that the first signer names by issuer and serial number.
bool SignerSubject(Der contentInfo, std::string* subject) {
    Der outer, oid, explicitContent, signedData, ignored, certificates, signerInfos, signerInfo;
    uint8_t tag = 0;
    if (!Expect(&contentInfo, kSequence, &outer) || !Expect(&outer, kOid, &oid)) return false;
    if (!Expect(&outer, 0xA0, &explicitContent) || !Expect(&explicitContent, kSequence, &signedData))
        return false;
    if (!Expect(&signedData, kInteger, &ignored) || !Expect(&signedData, kSet, &ignored) ||
        !Expect(&signedData, kSequence, &ignored)) {
        return false;
    }
    bool haveCertificates = false;
    while (TakeElement(&signedData, &tag, &certificates)) {
        if (tag == 0xA0) {
            haveCertificates = true;
            break;
        }
    }
    Der rest = signedData;
    while (TakeElement(&rest, &tag, &signerInfos) && tag != kSet) {
    }
    if (!haveCertificates || tag != kSet || !Expect(&signerInfos, kSequence, &signerInfo)) return false;
    Der issuerAndSerial, issuer, serial;
    if (!Expect(&signerInfo, kInteger, &ignored) || !Expect(&signerInfo, kSequence, &issuerAndSerial) ||
        !Expect(&issuerAndSerial, kSequence, &ignored, &issuer) ||
        !Expect(&issuerAndSerial, kInteger, &serial)) {
        return false;
    }
    Der certificate, tbs;
    while (Expect(&certificates, kSequence, &certificate)) {
        if (!Expect(&certificate, kSequence, &tbs)) continue;
        Der field, certificateSerial, certificateIssuer, certificateSubject;
        Der peek = tbs;
        if (TakeElement(&peek, &tag, &field) && tag == 0xA0) tbs = peek;  // the version
        if (!Expect(&tbs, kInteger, &certificateSerial) || !Expect(&tbs, kSequence, &ignored) ||
            !Expect(&tbs, kSequence, &ignored, &certificateIssuer) || !Expect(&tbs, kSequence, &ignored) ||
            !Expect(&tbs, kSequence, &certificateSubject)) {
            continue;
        }
        if (SameBytes(certificateSerial, serial) && SameBytes(certificateIssuer, issuer)) {
            *subject = NameText(certificateSubject);
            return true;
        }
    }
    return false;
}

void ReadSignature(const Bytes& file, uint32_t offset, uint32_t size, PeImage* image) {
    if (offset == 0 || size == 0) return;
    image->signature = PeImage::Signature::kUnreadable;
    if (!file.Has(offset, size)) return;
    for (size_t at = offset; at + 8 <= static_cast<size_t>(offset) + size;) {
        const uint32_t length = file.U32(at);
        if (length < 8 || !file.Has(at, length)) return;
        if (file.U16(at + 6) == kCertificatePkcsSignedData &&
            SignerSubject(Der{file.At(at + 8), length - 8}, &image->signer)) {
            image->signature = PeImage::Signature::kSigned;
            return;
        }
        at += (length + 7) & ~uint32_t{7};
    }
}

}  // namespace

std::string Utf16ToUtf8(const uint16_t* units, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        uint32_t c = units[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            text += static_cast<char>(c);
        } else if (c < 0x800) {
            text += static_cast<char>(0xC0 | c >> 6);
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            text += static_cast<char>(0xE0 | c >> 12);
            text += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | c >> 18);
            text += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            text += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return text;
}

std::string PeImage::MachineName() const {
    switch (machine) {
        case kMachineI386: return "i386";
        case kMachineAmd64: return "x86-64";
        case kMachineArm64: return "ARM64";
        case kMachineArmNt: return "ARM";
    }
    char text[24];
    std::snprintf(text, sizeof text, "machine 0x%04X", static_cast<unsigned>(machine));
    return text;
}

bool PeImage::ExportsName(const std::string& name) const {
    return std::find(exportNames.begin(), exportNames.end(), name) != exportNames.end();
}

bool PeImage::ExportsOrdinal(uint32_t ordinal) const {
    return std::find(exportOrdinals.begin(), exportOrdinals.end(), ordinal) != exportOrdinals.end();
}

const PeImage::Import* PeImage::ImportFrom(const std::string& dll) const {
    auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        return text;
    };
    for (const Import& import : imports) {
        if (lower(import.dll) == lower(dll)) return &import;
    }
    return nullptr;
}

std::string PeImage::FileVersionText() const {
    return std::to_string(fileVersion[0]) + "." + std::to_string(fileVersion[1]) + "." +
           std::to_string(fileVersion[2]) + "." + std::to_string(fileVersion[3]);
}

std::string PeImage::VersionString(const std::string& key) const {
    for (const auto& entry : versionStrings) {
        if (entry.first == key) return entry.second;
    }
    return "";
}

PeImage ReadPeImage(const std::vector<uint8_t>& bytes) {
    PeImage image;
    const Bytes file(bytes.data(), bytes.size());
    if (file.size() < 64) {
        image.notPe = "it is too short to be a program file (" + std::to_string(file.size()) + " bytes)";
        return image;
    }
    if (file.U16(0) != 0x5A4D) {
        image.notPe = "it does not begin as a Windows program file does (no \"MZ\")";
        return image;
    }
    const uint32_t pe = file.U32(0x3C);
    if (!file.Has(pe, 24) || file.U32(pe) != 0x00004550u) {
        image.notPe = "it is an MS-DOS program or damaged: it has no PE header";
        return image;
    }
    image.machine = file.U16(pe + 4);
    const uint16_t sectionCount = file.U16(pe + 6);
    const uint16_t optionalSize = file.U16(pe + 20);
    image.dll = (file.U16(pe + 22) & kFileDll) != 0;
    const size_t optional = pe + 24;
    const uint16_t magic = file.U16(optional);
    if (!file.Has(optional, optionalSize) || (magic != kMagicPe32 && magic != kMagicPe32Plus)) {
        image.notPe = "its PE header is damaged (no PE32 or PE32+ optional header)";
        return image;
    }
    image.pe = true;
    image.pe32Plus = magic == kMagicPe32Plus;
    const size_t directories = optional + (image.pe32Plus ? 112 : 96);
    const uint32_t directoryCount = file.U32(optional + (image.pe32Plus ? 108 : 92));
    auto directory = [&](uint32_t index, uint32_t* address, uint32_t* size) {
        const size_t at = directories + 8 * index;
        const bool present = index < directoryCount && at + 8 <= optional + optionalSize;
        *address = present ? file.U32(at) : 0;
        *size = present ? file.U32(at + 4) : 0;
    };
    std::vector<Section> sections;
    for (size_t i = 0; i < sectionCount && i < 96; ++i) {
        const size_t at = optional + optionalSize + 40 * i;
        if (!file.Has(at, 40)) break;
        sections.push_back(
            Section{file.U32(at + 12), file.U32(at + 8), file.U32(at + 20), file.U32(at + 16)});
    }
    const Layout layout(file, file.U32(optional + 60), std::move(sections));
    uint32_t address = 0, size = 0;
    directory(kDirectoryExport, &address, &size);
    ReadExports(file, layout, address, size, &image);
    directory(kDirectoryImport, &address, &size);
    ReadImports(file, layout, address, image.pe32Plus, &image);
    directory(kDirectoryResource, &address, &size);
    ReadResources(file, layout, address, size, &image);
    directory(kDirectorySecurity, &address, &size);  // a file offset, not an address
    ReadSignature(file, address, size, &image);
    return image;
}

}  // namespace hostkit
