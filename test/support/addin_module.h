// The add-in the suites test, and the stand-in conversion library's journal when that library is
// the one loaded.
#ifndef QELALTF_TEST_ADDIN_MODULE_H
#define QELALTF_TEST_ADDIN_MODULE_H

#include <string>

#include "qel_document.h"

namespace addin_module {

// The module to test: $QELALTF_ADDIN when set, else the add-in built beside this program.
std::string DefaultPath();

// What the loaded conversion library saw, when it is the stand-in; false otherwise (the maker's
// library keeps no journal).
bool ReadJournal(QelStandInJournal* journal);
void ResetJournal();

}  // namespace addin_module

#endif
