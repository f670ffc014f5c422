// A host that notes where the add-in was when it called back: the return address of each Read and
// Allocate, as an offset into QELALTF.dll (its RVA), for the entries that call them (Recognize,
// OpenDocument, ReadText); and, on 32-bit Windows, the stack walked by frame pointers from the
// callback out through the add-in's frames to the host's. check_symbols.sh resolves them through
// the PDB, as a host vendor resolves a crash dump.
//   return_addresses ADDIN DOCUMENT
// Prints "ENTRY RVA" per entry, and "walk ENTRY RVA... host" on 32-bit.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "module_loader.h"

namespace {

uintptr_t g_base = 0;
uintptr_t g_end = 0;
const char* g_entry = "";          // the entry the host is in
std::vector<std::string> g_lines;  // what the callbacks saw, printed at the end
bool g_seen[3] = {};

bool InAddin(uintptr_t address) {
    return address >= g_base && address < g_end;
}

// Called by the callbacks themselves, so that their own return address is the add-in's.
__attribute__((noinline)) void Note(uintptr_t returnAddress, void* const* frame) {
    static const char* const kEntries[] = {"Recognize", "OpenDocument", "ReadText"};
    int index = 0;
    while (index < 3 && std::strcmp(g_entry, kEntries[index]) != 0) ++index;
    if (index == 3 || g_seen[index] || !InAddin(returnAddress)) return;
    g_seen[index] = true;
    char line[64];
    std::snprintf(line, sizeof line, "%s 0x%llx", g_entry,
                  static_cast<unsigned long long>(returnAddress - g_base));
    g_lines.push_back(line);
#ifndef _WIN64
    // Each frame holds the caller's frame pointer, then the return address into the caller.
    std::string walk = std::string("walk ") + g_entry;
    for (int depth = 0; frame != nullptr && depth < 16; ++depth) {
        uintptr_t next = reinterpret_cast<uintptr_t>(frame[0]);
        uintptr_t returnTo = reinterpret_cast<uintptr_t>(frame[1]);
        if (!InAddin(returnTo)) {
            walk += " host";
            break;
        }
        std::snprintf(line, sizeof line, " 0x%llx", static_cast<unsigned long long>(returnTo - g_base));
        walk += line;
        if (next <= reinterpret_cast<uintptr_t>(frame) ||
            next - reinterpret_cast<uintptr_t>(frame) > (1u << 20))
            break;
        frame = reinterpret_cast<void* const*>(next);
    }
    g_lines.push_back(walk);
#else
    (void)frame;
#endif
}

#define NOTE()                                                     \
    Note(reinterpret_cast<uintptr_t>(__builtin_return_address(0)), \
         static_cast<void* const*>(__builtin_frame_address(0)))

std::string g_document;
size_t g_position = 0;

int32_t ADDIN_CALL Read(HostSource*, void* buffer, int32_t capacity) {
    NOTE();
    size_t count = std::min(g_document.size() - g_position, static_cast<size_t>(capacity));
    std::memcpy(buffer, g_document.data() + g_position, count);
    g_position += count;
    return static_cast<int32_t>(count);
}
void* ADDIN_CALL Allocate(HostServices*, uint32_t size) {
    NOTE();
    return HeapAlloc(GetProcessHeap(), 0, size);
}
void ADDIN_CALL Release(HostServices*, void* block) {
    HeapFree(GetProcessHeap(), 0, block);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: return_addresses ADDIN DOCUMENT\n");
        return 2;
    }
    FILE* file = std::fopen(argv[2], "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "return_addresses: cannot open %s\n", argv[2]);
        return 2;
    }
    for (int c; (c = std::fgetc(file)) != EOF;) g_document += static_cast<char>(c);
    std::fclose(file);

    hostkit::AddinModule addin;
    std::string error;
    if (!addin.Load(argv[1], &error)) {
        std::fprintf(stderr, "return_addresses: %s\n", error.c_str());
        return 2;
    }
    HMODULE module = GetModuleHandleA(hostkit::kAddinFileName);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    auto* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const char*>(module) + dos->e_lfanew);
    g_base = reinterpret_cast<uintptr_t>(module);
    g_end = g_base + nt->OptionalHeader.SizeOfImage;

    const AddinInterface& table = addin.table();
    HostServices services = {};
    services.Allocate = Allocate;
    services.Release = Release;
    HostServices* instance = table.CreateInstance(&services, nullptr);
    HostSource source = {};
    source.Read = Read;
    g_entry = "Recognize";
    table.Recognize(nullptr, &source, nullptr);
    g_position = 0;
    g_entry = "OpenDocument";
    DocumentState* state = table.OpenDocument(instance, &source, nullptr, nullptr);
    g_entry = "ReadText";
    TextChunk chunk = {};
    while (table.ReadText(instance, state, &chunk) == 1 && chunk.length > 0) Release(instance, chunk.data);
    table.CloseDocument(instance, state);
    table.DestroyInstance(instance);
    for (const std::string& line : g_lines) std::printf("%s\n", line.c_str());
    return 0;
}
