// What doctor says of conversion in helper processes: whether it is on and where that comes from,
// as the add-in's own code decides it (src/isolation/settings.h, included, never read again another
// way), the values that are set but that the add-in passes over, and the add-in's answers that a
// helper or its library caused, each with what to do.
#ifndef QELHOST_ISOLATION_REPORT_H
#define QELHOST_ISOLATION_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "installation.h"
#include "isolation/settings.h"

namespace qelhost {

// The isolation line ("on, set by ...; a call may take 30 s plus 2 s per MiB of its document; a
// fresh helper for every document (HelperDocuments of ...)", or "off (not set)"), then a WARN for
// each value that is set but that the add-in passes over.
std::vector<Finding> IsolationFindings(const isolation::Settings& settings);

bool SameSettings(const isolation::Settings& a, const isolation::Settings& b);
// "on, set by ..." or "off (not set)": the decision and its source, in a few words.
std::string IsolationText(const isolation::Settings& settings);

// Whether `reason` is one that only an isolated call answers: the helper could not be used, or the
// library crashed, ended the helper or did not answer in it.
bool HelperReason(uint32_t reason);
// A failing answer for such a reason as a finding: its subject (crash, exit, hang, helper), the
// add-in's text for the reason and what to do. `what` is what the add-in was asked ("to recognize a
// few bytes that begin no document", "to convert doc.qel"); `document` whether the bytes were a
// document of the user's, which may itself be damaged or hostile.
Finding HelperReasonFinding(uint32_t reason, const std::string& what, bool document);

}  // namespace qelhost

#endif
