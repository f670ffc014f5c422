// What the confinement probe (confinement_probe.cpp) sends over its channel, once.
#ifndef QELALTF_TEST_HELPER_CONFINEMENT_PROBE_H
#define QELALTF_TEST_HELPER_CONFINEMENT_PROBE_H

#include <stdint.h>

#include "helper/confinement_windows.h"
#include "isolation/wire.h"

constexpr int kProbeEnvironment = 8192;

struct ProbeReport {
    helper::WindowsConfinement facts;
    wire::Confinement confinement;
    uint32_t childStarted;     // 1 when it could start a process
    uint32_t childError;       // else the system's code
    uint32_t standardHandles;  // bit 0, 1, 2: input, output, error handles it was given
    uint32_t reserved;
    wchar_t environment[kProbeEnvironment];  // its environment block, each NAME=VALUE ended by a zero
};

#endif
