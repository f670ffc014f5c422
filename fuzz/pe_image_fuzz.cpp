// A libFuzzer target for the reader of Windows module files (hostkit/pe_image), seeded with the
// built DLLs and programs of both widths. Whatever the bytes, the reader must answer without a fault
// the sanitizers see, and its answer must keep its promises: a sound image tells a width that agrees
// with its machine and no more than the caps and the file's size allow; any other verdict says why
// in one printable line and tells nothing else of the file.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pe_image.h"

namespace {

using hostkit::PeImage;

// Every way the answer broke a promise, one line each.
using Broken = std::vector<std::string>;

void Expect(bool kept, const std::string& promise, Broken* broken) {
    if (!kept) broken->push_back(promise);
}

bool Printable(const std::string& text) {
    for (char c : text) {
        if (c < 0x20 || c >= 0x7F) return false;
    }
    return true;
}

bool NameKept(const std::string& name) {
    return name.size() <= hostkit::kPeMaxNameLength && name.find('\0') == std::string::npos;
}

void CheckSound(const PeImage& image, size_t size, Broken* broken) {
    Expect(image.problem.empty(), "a sound image has no problem", broken);
    if (image.machine == 0x14C) Expect(!image.pe32Plus, "an i386 image is PE32", broken);
    if (image.machine == 0x8664) Expect(image.pe32Plus, "an x86-64 image is PE32+", broken);
    Expect(image.exportNames.size() <= hostkit::kPeMaxExports, "export names within their cap", broken);
    Expect(image.exportOrdinals.size() <= hostkit::kPeMaxExports, "export ordinals within their cap", broken);
    Expect(image.imports.size() <= hostkit::kPeMaxImportedModules, "imported modules within their cap",
           broken);
    size_t nameBytes = 0, functions = 0;
    for (const std::string& name : image.exportNames) {
        Expect(NameKept(name), "every export name whole and within its cap", broken);
        nameBytes += name.size() + 1;
    }
    for (uint32_t ordinal : image.exportOrdinals) Expect(ordinal <= 0xFFFF, "ordinals are 16-bit", broken);
    for (const PeImage::Import& import : image.imports) {
        Expect(NameKept(import.dll), "every imported module's name whole and within its cap", broken);
        nameBytes += import.dll.size() + 1;
        functions += import.ordinals.size() + import.names.size();
        for (uint32_t ordinal : import.ordinals)
            Expect(ordinal <= 0xFFFF, "imported ordinals are 16-bit", broken);
        for (const std::string& name : import.names) {
            Expect(NameKept(name), "every imported function's name whole and within its cap", broken);
            nameBytes += name.size() + 1;
        }
    }
    Expect(functions <= hostkit::kPeMaxImportedFunctions, "imported functions within their cap", broken);
    Expect(nameBytes <= size, "the names told add up to no more than the file", broken);
}

void CheckNotSound(const PeImage& image, const uint8_t* data, size_t size, Broken* broken) {
    Expect(!image.problem.empty(), "a file that is no sound image says why", broken);
    Expect(Printable(image.problem) && image.problem.size() <= 400, "why is one short printable line",
           broken);
    Expect(image.machine == 0 && !image.pe32Plus && !image.dll, "nothing of the headers told", broken);
    Expect(image.exportNames.empty() && image.exportOrdinals.empty() && image.imports.empty() &&
               !image.hasCertificates,
           "no table told", broken);
    // "MZ" begins a program file: one that is no PE image is damaged, unless it is a 16-bit one.
    const bool beginsAsProgram = size >= 2 && data[0] == 'M' && data[1] == 'Z';
    if (image.verdict == PeImage::Verdict::kNoProgram && beginsAsProgram)
        Expect(image.problem.find("16-bit") != std::string::npos,
               "a file with \"MZ\" is no program only if 16-bit", broken);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<uint8_t> bytes(data, data + size);
    const PeImage image = hostkit::ReadPeImage(bytes);
    Broken broken;
    if (image.sound()) {
        CheckSound(image, size, &broken);
    } else {
        CheckNotSound(image, data, size, &broken);
    }
    if (broken.empty()) return 0;
    std::fprintf(stderr, "file of %zu bytes, verdict %d (%s):\n", size, static_cast<int>(image.verdict),
                 image.problem.c_str());
    for (const std::string& promise : broken) std::fprintf(stderr, "  broke: %s\n", promise.c_str());
    std::abort();
}
