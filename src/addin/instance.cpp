// The module's one export, the entry table, and the entries that belong to no document.
#include <string.h>

#include "addin/export.h"
#include "addin/last_error.h"
#include "addin_interface.h"
#include "extract/entries.h"
#include "isolation/isolation.h"

namespace {

HostServices* ADDIN_CALL CreateInstance(HostServices* services, void* /*unused*/) {
    if (services == nullptr || services->Allocate == nullptr)
        return FailWith(ERROR_INVALID_PARAMETER, static_cast<HostServices*>(nullptr));
    // With isolation on, the instance is a larger block that begins with the same five words.
    HostServices* isolated = nullptr;
    const DWORD reason = isolation::MakeIsolatedInstance(services, &isolated);
    if (reason == ERROR_SUCCESS) return isolated;
    if (reason != isolation::kInHostProcess) return FailWith(reason, isolated);
    auto* instance = static_cast<HostServices*>(services->Allocate(services, sizeof(HostServices)));
    if (instance == nullptr) return FailWith(ERROR_NOT_ENOUGH_MEMORY, instance);
    memcpy(instance, services, sizeof(HostServices));
    return instance;
}

// The instance releases itself through its own copy of Release.
int32_t ADDIN_CALL DestroyInstance(HostServices* instance) {
    if (instance == nullptr || instance->Release == nullptr) return FailWith(ERROR_INVALID_PARAMETER, 0);
    // An isolated instance's helpers end before its block goes back to the host.
    isolation::EndIsolatedInstance(instance);
    instance->Release(instance, instance);
    return 1;
}

int32_t ADDIN_CALL Noop(void* /*unused*/) {
    return 1;
}

}  // namespace

extern "C" AddinInterface* ADDIN_CALL GetAddinInterface(AddinInterface* table) {
    if (table == nullptr) return FailWith(ERROR_INVALID_PARAMETER, table);
    table->CreateInstance = CreateInstance;
    table->Recognize = Recognize;
    table->OpenDocument = OpenDocument;
    table->CloseDocument = CloseDocument;
    table->ReadText = ReadText;
    table->DestroyInstance = DestroyInstance;
    table->Noop = Noop;
    return table;
}
