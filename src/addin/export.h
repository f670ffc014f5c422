// The module's one export, declared for the add-in itself and for the programs that link its
// objects (the seam suites, the fuzz target). Hosts never call it by name: they find it at run time
// by ADDIN_EXPORT_NAME, as a GetAddinInterfaceFunction.
#ifndef QELALTF_ADDIN_EXPORT_H
#define QELALTF_ADDIN_EXPORT_H

#include "addin_interface.h"

extern "C" AddinInterface* ADDIN_CALL GetAddinInterface(AddinInterface* table);

#endif
