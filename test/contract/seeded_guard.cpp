// The stack guard the add-in runs with, read in a process that loaded it as a host does: found
// through the load configuration of the image in memory (its SecurityCookie, the guard's address,
// which the loader moved with the image), beside the value the file holds in that place, the one
// the guard has before anything seeds it. check_seeded_guard.sh runs it in two processes.
//   seeded_guard ADDIN
// Prints "guard 0x... file 0x...".
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "module_loader.h"
#include "wide_text.h"

namespace {

int Fail(const std::string& what) {
    std::fprintf(stderr, "seeded_guard: %s\n", what.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return Fail("usage: seeded_guard ADDIN");
    hostkit::AddinModule addin;
    std::string error;
    if (!addin.Load(argv[1], &error)) return Fail(error);
    const auto* base = reinterpret_cast<const uint8_t*>(GetModuleHandleA(hostkit::kAddinFileName));
    if (base == nullptr)
        return Fail(std::string("the add-in loaded, but no module is named ") + hostkit::kAddinFileName);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG];
    const auto* config =
        reinterpret_cast<const IMAGE_LOAD_CONFIG_DIRECTORY*>(base + directory.VirtualAddress);
    if (directory.VirtualAddress == 0 ||
        config->Size <
            offsetof(IMAGE_LOAD_CONFIG_DIRECTORY, SecurityCookie) + sizeof config->SecurityCookie) {
        return Fail("the add-in has no load configuration that names a stack guard (SecurityCookie)");
    }
    const uintptr_t cookie = static_cast<uintptr_t>(config->SecurityCookie);
    const uintptr_t start = reinterpret_cast<uintptr_t>(base);
    if (cookie < start || cookie - start > nt->OptionalHeader.SizeOfImage - sizeof(uintptr_t))
        return Fail("the load configuration's SecurityCookie lies outside the loaded add-in");
    const uintptr_t guard = *reinterpret_cast<const uintptr_t*>(cookie);

    // The same place in the file: the section that holds it, as the loader mapped it.
    const uint32_t rva = static_cast<uint32_t>(cookie - start);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    const IMAGE_SECTION_HEADER* const end = section + nt->FileHeader.NumberOfSections;
    while (section < end &&
           (rva < section->VirtualAddress || rva - section->VirtualAddress >= section->SizeOfRawData))
        ++section;
    if (section == end) return Fail("the stack guard lies in no section the file holds data for");
    FILE* file = _wfopen(hostkit::Widen(addin.path()).c_str(), L"rb");
    uintptr_t unseeded = 0;
    const bool read =
        file != nullptr &&
        std::fseek(file, section->PointerToRawData + (rva - section->VirtualAddress), SEEK_SET) == 0 &&
        std::fread(&unseeded, sizeof unseeded, 1, file) == 1;
    if (file != nullptr) std::fclose(file);
    if (!read) return Fail("cannot read the stack guard's place in " + addin.path());

    std::printf("guard 0x%llX file 0x%llX\n", static_cast<unsigned long long>(guard),
                static_cast<unsigned long long>(unseeded));
    return 0;
}
