// Where the add-in under test comes from, and where it leaves its reasons. The module suites load
// it as a host does (test/module/loaded_addin.cpp); the seam suites link its objects into the
// program (test/seam/linked_addin.cpp). Each program links one of the two. No test framework here:
// the reliability road and the fuzz target use it too.
#ifndef QELALTF_TEST_TESTED_ADDIN_H
#define QELALTF_TEST_TESTED_ADDIN_H

#include <cstdint>
#include <string>

#include "addin_interface.h"

// Returns null, with the reason in `error`, when there is no add-in to test.
GetAddinInterfaceFunction FindTestedAddin(std::string* error);

// The calling thread's last error as the tested add-in's platform keeps it: the system's on
// Windows, natively the POSIX layer's (of the loaded module, or linked into the program).
uint32_t TestedLastError();
void SetTestedLastError(uint32_t code);

#endif
