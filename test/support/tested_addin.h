// Where the add-in under test comes from, where it leaves its reasons, and what a test puts where
// an entry may write before calling it. The module suites load the add-in as a host does
// (test/module/loaded_addin.cpp); the seam suites link its objects into the program
// (test/seam/linked_addin.cpp). Each program links one of the two. No test framework here: the
// reliability road and the fuzz target use it too.
#ifndef QELALTF_TEST_TESTED_ADDIN_H
#define QELALTF_TEST_TESTED_ADDIN_H

#include <cstdint>
#include <string>

#include "addin_interface.h"
#include "reading.h"

// Returns null, with the reason in `error`, when there is no add-in to test.
GetAddinInterfaceFunction FindTestedAddin(std::string* error);

// The calling thread's last error as the tested add-in's platform keeps it: the system's on
// Windows, natively the POSIX layer's (of the loaded module, or linked into the program).
uint32_t TestedLastError();
void SetTestedLastError(uint32_t code);

// Values no entry writes, set before an entry is called so that an entry that leaves them alone
// can be told from one that writes them: the last error (a failing answer that leaves no reason
// shows), and the host's chunk (an answer that touches the chunk where it must not shows). The
// host kit's reading sets them too.
using hostkit::kNoReason;
using hostkit::kUntouchedLength;
using hostkit::UntouchedChunk;
using hostkit::UntouchedData;

#endif
