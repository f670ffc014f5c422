// The module suites test the add-in module a host would load: $QELALTF_ADDIN, else the build's.
#include "addin_module.h"
#include "module_loader.h"
#include "tested_addin.h"

namespace {

// Kept loaded for the life of the program, as a host keeps its add-ins.
const hostkit::AddinModule& TheModule(std::string* error) {
    static hostkit::AddinModule* module = new hostkit::AddinModule();
    static std::string loadError;
    static const bool loaded = module->Load(addin_module::DefaultPath(), &loadError);
    if (!loaded && error != nullptr) *error = loadError;
    return *module;
}

}  // namespace

GetAddinInterfaceFunction FindTestedAddin(std::string* error) {
    return TheModule(error).entry();
}

uint32_t TestedLastError() {
    return TheModule(nullptr).LastError();
}

void SetTestedLastError(uint32_t code) {
    TheModule(nullptr).SetLastError(code);
}
