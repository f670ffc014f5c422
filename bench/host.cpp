#include "host.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "module_loader.h"
#include "temp_folder.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace bench {
namespace {

// The library's calling convention is __cdecl, the compiler's own.
typedef int32_t (*ConvertFunction)(const char* documentPath, const char* textPath);

HostServices hostServices = {nullptr, &HostAllocate, &HostRelease, nullptr, nullptr};

// Loaded once and kept for the life of the program.
struct Loaded {
    std::unique_ptr<hostkit::AddinModule> addin;
    std::unique_ptr<hostkit::TempFolder> tmp;
    HostServices* instance = nullptr;
    ConvertFunction convert = nullptr;
};

Loaded& Modules() {
    static Loaded loaded;
    return loaded;
}

ConvertFunction LoadConversion(const std::string& addinPath) {
    const std::string directory = addinPath.substr(0, addinPath.find_last_of("\\/") + 1);
#if defined(_WIN32)
    HMODULE library = LoadLibraryA((directory + "QELTEXT.dll").c_str());
    if (library == nullptr) return nullptr;
    return reinterpret_cast<ConvertFunction>(
        reinterpret_cast<void*>(GetProcAddress(library, MAKEINTRESOURCEA(1))));
#else
    void* library = dlopen((directory + "libQELTEXT.so").c_str(), RTLD_NOW);
    if (library == nullptr) return nullptr;
    return reinterpret_cast<ConvertFunction>(dlsym(library, "QelConvertDocument"));
#endif
}

}  // namespace

void Fail(const std::string& what) {
    std::fprintf(stderr, "benchmark: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

void Prepare() {
    Loaded& loaded = Modules();
    if (loaded.addin != nullptr) return;
    loaded.addin = std::make_unique<hostkit::AddinModule>();
    std::string error;
    if (!loaded.addin->Load(hostkit::ProgramFolder() + hostkit::kAddinFileName, &error)) Fail(error);
    loaded.convert = LoadConversion(loaded.addin->path());
    if (loaded.convert == nullptr) {
        Fail("the stand-in conversion library is not beside " + loaded.addin->path());
    }
    loaded.tmp = std::make_unique<hostkit::TempFolder>();
    if (!loaded.tmp->Create("qelaltf-bench", &error)) Fail(error);
    loaded.instance = Addin().CreateInstance(&hostServices, nullptr);
    if (loaded.instance == nullptr) Fail("add-in: CreateInstance answered null");
}

const AddinInterface& Addin() {
    return Modules().addin->table();
}

HostServices* Instance() {
    return Modules().instance;
}

void* ADDIN_CALL HostAllocate(HostServices*, uint32_t size) {
    return std::malloc(size < ADDIN_MAX_CHUNK ? ADDIN_MAX_CHUNK : size);
}

void ADDIN_CALL HostRelease(HostServices*, void* block) {
    std::free(block);
}

int32_t Convert(const std::string& documentPath, const std::string& textPath) {
    return Modules().convert(documentPath.c_str(), textPath.c_str());
}

void CheckNoFilesLeft(const std::string& after) {
    const std::vector<std::string> left = Modules().tmp->Files();
    if (left.empty()) return;
    std::string names;
    for (size_t i = 0; i < left.size() && i < 5; ++i) names += " " + left[i];
    Fail(after + ": " + std::to_string(left.size()) + " files left in " + Modules().tmp->path() + ":" +
         names + (left.size() > 5 ? " ..." : ""));
}

}  // namespace bench
