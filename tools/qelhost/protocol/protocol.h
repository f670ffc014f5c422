// What qelhost's probe tells its supervisor. The probe is the process that loads the add-in and
// calls it; the supervisor is the qelhost the user started, which reads the files, writes every
// line of the report and decides the exit status. The probe's messages are facts (what was about
// to be called, what it answered, the text it gave), never a verdict: a probe that ends without
// saying it finished has failed, whatever its exit status.
//
// A message is a list of fields, the first its kind; each field travels as its length in decimal,
// a colon and its bytes, so that a field holds any bytes (the text of a document, a path in any
// script).
#ifndef QELHOST_PROBE_PROTOCOL_H
#define QELHOST_PROBE_PROTOCOL_H

#include <cstdint>
#include <string>
#include <vector>

namespace qelhost {

// What the probe was doing, as the supervisor last heard: each call into the add-in, and its load
// and unload.
enum class Step {
    kStarting,        // the probe has not yet begun to load the add-in
    kLoad,            // loading the add-in, and with it the conversion library
    kCreateInstance,  // CreateInstance
    kRecognize,       // Recognize: the conversion library asked to recognize a document
    kOpen,            // OpenDocument: the document spooled and converted by the library
    kRead,            // ReadText
    kClose,           // CloseDocument
    kDestroy,         // DestroyInstance
    kUnload,          // unloading the add-in and the conversion library
    kBetweenCalls,    // in qelhost's own code, no call of the add-in's under way
};
// What the add-in was asked, for a person: "when asked to recognize a document".
std::string StepText(Step step);
// Whether the conversion library was at work in `step`: the add-in calls it in these alone.
bool LibraryStep(Step step);
// Whether a Recognize that answered `answer` and left `reason` could not ask the library at all
// (a no with a reason), rather than heard it say no.
bool RecognizeCouldNotAsk(int32_t answer, uint32_t reason);

// The kinds of message, each with its fields after the kind:
namespace message {
constexpr const char* kCall = "call";      // step: the probe is about to make this call
constexpr const char* kReturn = "return";  // step: the call returned
constexpr const char* kLoaded = "loaded";  // mode used, QELTEXT.dll's path as loaded ("" for none)
// The loader's one-line reason, its error code, and whose DllMain failed where that was the cause
// and could be told ("" otherwise).
constexpr const char* kNotLoaded = "not-loaded";
constexpr const char* kInstance = "instance";      // created (0/1), the last error after it
constexpr const char* kRecognized = "recognized";  // answer, last error, source failed (0/1), why
constexpr const char* kDestroyed = "destroyed";    // answer, last error
constexpr const char* kOpened = "opened";          // opened (0/1), last error, source failed, why
constexpr const char* kText = "text";              // the bytes of one chunk
constexpr const char* kReadEnd = "read-end";       // ReadEnd, bytes, chunks, reason, first problem
constexpr const char* kClosed = "closed";          // closed (0/1), last error
constexpr const char* kLine = "line";              // a line of check's report: label, text
constexpr const char* kProblem = "problem";        // a rule of the road broken: text
// The road's end: gave text (0/1), no text of the document's doing (0/1), why no text, the text's
// figures, the reason of the failing answer that left no text (0 for none).
constexpr const char* kRoad = "road";
// Whether the library is called in helper processes, as the settings read in the probe's process
// say (the fields of SettingsFields, isolation_report.h).
constexpr const char* kIsolation = "isolation";
// The add-in's helper processes, children of the probe, that run after a call: the call
// ("recognized", "destroyed") and their ids, separated by spaces.
constexpr const char* kHelpers = "helpers";
constexpr const char* kRoadNotRun = "road-not-run";  // why the road could not run
constexpr const char* kFinished = "finished";        // the probe did all it was asked
// A line the add-in told on the debugger output (on Windows, where it tells a helper's failure).
constexpr const char* kTold = "told";
}  // namespace message

std::string EncodeMessage(const std::vector<std::string>& fields);
// False for bytes that are no message of this form.
bool DecodeMessage(const std::string& bytes, std::vector<std::string>* fields);

// A step and numbers as fields, and back.
std::string Field(Step step);
std::string Field(int64_t number);
Step StepOf(const std::string& field);
int64_t NumberOf(const std::string& field);

}  // namespace qelhost

#endif
