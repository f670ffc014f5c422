/*
 * Chooses the module the suites test and reaches the journal of the conversion library only when
 * the add-in already has that library in the process; nothing here loads it. When the library or
 * one of its functions is absent, ReadJournal answers false and ResetJournal does nothing.
 */
#include "addin_module.h"

#include <cstdlib>

#include "module_loader.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace addin_module {
namespace {

typedef void (*ReadJournalFunction)(QelStandInJournal*);
typedef void (*ResetJournalFunction)(void);

// A function of the conversion library the add-in has already brought in; none when it is not
// loaded. Nothing is loaded here.
void* ConversionLibrarySymbol(const char* name) {
#if defined(_WIN32)
    HMODULE library = GetModuleHandleA("QELTEXT.dll");
    return library != nullptr ? reinterpret_cast<void*>(GetProcAddress(library, name)) : nullptr;
#else
    // RTLD_NOLOAD gives a handle only to a library already loaded and counts one more reference,
    // which the dlclose below takes back, so the library stays loaded through its earlier
    // reference.
    void* library = dlopen("libQELTEXT.so", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return nullptr;
    void* symbol = dlsym(library, name);
    dlclose(library);
    return symbol;
#endif
}

}  // namespace

std::string DefaultPath() {
    const char* chosen = std::getenv("QELALTF_ADDIN");
    // An empty value counts as unset.
    if (chosen != nullptr && *chosen != '\0') return chosen;
    return hostkit::ProgramFolder() + hostkit::kAddinFileName;
}

bool ReadJournal(QelStandInJournal* journal) {
    auto read = reinterpret_cast<ReadJournalFunction>(ConversionLibrarySymbol("QelStandInReadJournal"));
    if (read == nullptr) return false;
    read(journal);
    return true;
}

void ResetJournal() {
    auto reset = reinterpret_cast<ResetJournalFunction>(ConversionLibrarySymbol("QelStandInResetJournal"));
    if (reset != nullptr) reset();
}

}  // namespace addin_module
