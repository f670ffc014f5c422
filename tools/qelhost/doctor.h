// The installation check: the add-in and its conversion library as their files tell them, the
// temporary folder as the add-in sees it, the ANSI code page, a real load and, with a document,
// one whole road. One line per finding, OK, WARN or FAIL, each WARN and FAIL with what to do.
#ifndef QELHOST_DOCTOR_H
#define QELHOST_DOCTOR_H

#include <string>

#include "installation.h"
#include "module_loader.h"

namespace qelhost {

// Prints the findings; returns 0 when none failed, 1 otherwise (2 when the report could not be
// written). `documentPath` may be empty.
int RunDoctor(const std::string& addinPath, bool addinNamed, hostkit::LoadMode mode,
              const std::string& documentPath);

// Ends a report whose child process crashed or hung: `finding` says so, after the findings the
// child printed (`verdicts` counts them by verdict). Returns doctor's exit status.
int FinishDoctorAfter(const Finding& finding, const int verdicts[3]);

}  // namespace qelhost

#endif
