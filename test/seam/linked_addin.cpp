// The seam suites test the add-in's own objects, linked into the program with the platform seam,
// and the POSIX layer's last error with them.
#include "addin/export.h"
#include "platform/win32.h"
#include "tested_addin.h"

GetAddinInterfaceFunction FindTestedAddin(std::string* /*error*/) {
    return &GetAddinInterface;
}

uint32_t TestedLastError() {
    return GetLastError();
}

void SetTestedLastError(uint32_t code) {
    SetLastError(code);
}
