// What the helper reads of its own confinement on Windows, before its library loads: its token,
// its integrity level and its job, as the system answers for them. ReadConfinement (helper.h)
// judges these into the Confinement it sends; a test program sends them whole.
#ifndef QELALTF_HELPER_CONFINEMENT_WINDOWS_H
#define QELALTF_HELPER_CONFINEMENT_WINDOWS_H

#include <stdint.h>

#include "isolation/wire.h"

namespace helper {

// Fixed-size, so that a test program can send it as it is over a channel.
struct WindowsConfinement {
    // 1 where the system is Wine (its NTDLL exports wine_get_version), which enforces none of these
    // layers.
    uint32_t wine;
    // The token: the system's code of the first reading that failed, else 0.
    uint32_t tokenError;
    uint32_t restricted;       // IsTokenRestricted
    uint32_t restrictingSids;  // how many
    uint32_t enabledGroups;    // groups still enabled beside Everyone and Users (and the level's)
    uint32_t denyOnlyGroups;   // groups left only for denials
    uint32_t privileges;       // privileges beside SeChangeNotifyPrivilege
    // The integrity level: 0 where the system has none, else its RID (0x1000 low, 0x2000 medium).
    uint32_t integrityLevels;  // 1 where the system has them
    uint32_t integrityError;
    uint32_t integrityRid;
    // The job: 1 when the process is in one, its limits and UI restrictions as the job's own
    // queries answer them, or the system's code of the query that failed.
    uint32_t inJob;
    uint32_t jobError;
    uint32_t limitFlags;
    uint32_t activeProcessLimit;
    uint64_t processMemoryLimit;
    uint32_t uiRestrictions;
    uint32_t uiError;
};

// Reads what the system gave this process.
void ReadWindowsConfinement(WindowsConfinement* facts);

// What the facts say of each layer, as the helper's Confinement tells it: applied where the system
// holds the process to it; absent where the system has no such layer (integrity levels before
// Vista; every layer under Wine, which keeps none of them); refused otherwise, with the code of the
// reading that failed, or ERROR_NOT_SUPPORTED where the system answered and the layer is not there.
void JudgeWindowsConfinement(const WindowsConfinement& facts, wire::Confinement* report);

}  // namespace helper

#endif
