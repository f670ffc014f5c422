// The helper's confinement natively (confine_posix.cpp): what it is given, and what it reports.
#ifndef QELALTF_HELPER_CONFINE_POSIX_H
#define QELALTF_HELPER_CONFINE_POSIX_H

#include <stdint.h>

#include "isolation/wire.h"

namespace helper {

struct Confining {
    const char* libraryFolder;  // read and run
    const char* workspace;      // read and written; nullptr: none
    uint32_t memoryMiB;         // 0: no cap
    bool confine;               // false: the administrator turned confinement off
};

struct LayerResult {
    uint32_t state;  // a wire::LayerState
    uint32_t code;   // errno when refused
};

// Confines the calling process, which must have no other thread yet, and fills `confinement` with
// each layer as the kernel answered: false when the kernel refused one, and the library must then
// not be loaded.
bool Confine(const Confining& confining, wire::Confinement* confinement);

}  // namespace helper

#endif
