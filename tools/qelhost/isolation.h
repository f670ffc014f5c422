// Calls into code qelhost does not trust, the add-in and through it the conversion library, run in
// a child process: qelhost started again with the same command line and a channel back to the
// parent. Before each call into the add-in the child says on the channel what it is about to ask,
// and it counts there each finding it prints; when it crashes, its last-chance handler says there
// which exception, in which module and where. The parent waits, ends a child whose call has run
// past the time limit, and tells what happened. Whatever the child printed before stands.
#ifndef QELHOST_ISOLATION_H
#define QELHOST_ISOLATION_H

#include <string>
#include <vector>

#include "installation.h"

namespace qelhost {

// What the child was doing when it was last heard from.
enum class Step {
    kNone,            // nothing asked of the add-in yet
    kLoad,            // loading the add-in, and with it the conversion library
    kCreateInstance,  // CreateInstance
    kRecognize,       // Recognize: the conversion library asked to recognize a document
    kOpen,            // OpenDocument: the document spooled and converted by the library
    kRead,            // ReadText
    kClose,           // CloseDocument
    kDestroy,         // DestroyInstance
};
// What the add-in was asked, for a person: "asked to recognize a document".
const char* StepText(Step step);

// How a child ended.
struct ChildEnd {
    enum Kind {
        kExited,    // on its own; `status` is its exit status
        kCrashed,   // an exception or a signal ended it
        kTimedOut,  // a call ran past the time limit, and the child was ended
        kNotRun,    // it could not be started; `error` says why
    };
    Kind kind = kNotRun;
    int status = 0;
    Step step = Step::kNone;  // the last step the child announced
    // kCrashed: what happened, "an access violation (0xC0000005) reading address 0x00000000",
    // "a segmentation fault (signal SIGSEGV)"; where, as the module's path and the offset in it (empty
    // when not known).
    std::string exception;
    std::string module;
    std::string where;            // "at QELTEXT.dll+0x1A2B", "" when not known
    int verdicts[3] = {0, 0, 0};  // the findings the child printed, by verdict (OK, WARN, FAIL)
    std::string error;
    int childId = 0;  // its process id, for the files named after it
};

// Runs this program again with `arguments` (argv[0] included) in a child that inherits standard
// input, output and error, and watches it. `timeoutSeconds` bounds each step the child announces
// (and the time before its first).
ChildEnd RunIsolated(const std::vector<std::string>& arguments, double timeoutSeconds);

// A child that crashed or ran past the limit, as a finding: who failed, when, how, and what to do.
// `addinPath` is the add-in it loaded, `timeoutSeconds` the limit it was given.
Finding ChildEndFinding(const ChildEnd& end, const std::string& addinPath, double timeoutSeconds);

// The child's side. When `arguments` begin, after argv[0], with the mark RunIsolated gives a child,
// takes the channel from them, removes the mark and arms the last-chance handler; answers whether
// this process is such a child.
bool EnterChild(std::vector<std::string>* arguments);
bool InChild();
// Tells the parent what the child is about to ask of the add-in; nothing outside a child.
void AnnounceStep(Step step);
// Tells the parent that a finding of `verdict` (0 OK, 1 WARN, 2 FAIL) was printed.
void AnnounceVerdict(int verdict);

}  // namespace qelhost

#endif
