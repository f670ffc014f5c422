// The module suites test the add-in module a host would load: $QELALTF_ADDIN, else the build's.
#include "addin_module.h"
#include "addin_test.h"
#include "module_loader.h"

GetAddinInterfaceFunction FindTestedAddin(std::string* error) {
    // Kept loaded for the life of the program, as a host keeps its add-ins.
    static hostkit::AddinModule* module = new hostkit::AddinModule();
    static std::string loadError;
    static const bool loaded = module->Load(addin_module::DefaultPath(), &loadError);
    if (!loaded) {
        *error = loadError;
        return nullptr;
    }
    return module->entry();
}
