// The installation check: the add-in and its conversion library as their files tell them, where a
// host program finds the library (--host), the temporary folder as the add-in sees it, the ANSI
// code page, a real load, one call of the library and, with a document, one whole road. One line
// per finding, OK, WARN or FAIL, each WARN and FAIL with what to do.
#ifndef QELHOST_DOCTOR_H
#define QELHOST_DOCTOR_H

#include <string>

#include "installation.h"
#include "module_loader.h"

namespace qelhost {

// The exit statuses of doctor.
constexpr int kDoctorWorks = 0;    // the installation works (and the document, if named, gave its text)
constexpr int kDoctorFails = 1;    // a FAIL: the installation will not work (with --strict, also a WARN)
constexpr int kDoctorTrouble = 2;  // usage, or the report could not be written
constexpr int kDoctorNoText = 3;   // the installation works, but the document gave no text

struct DoctorRequest {
    LoadRequest load;
    std::string documentPath;    // may be empty
    bool strict = false;         // every WARN fails
    double timeoutSeconds = 60;  // each call into the add-in may take this long
};

// Prints the findings as they are made, then the verdict; returns doctor's exit status.
int RunDoctor(const DoctorRequest& request);

}  // namespace qelhost

#endif
