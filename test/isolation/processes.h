// What a host can see of the processes and resources around it, for the isolation suite: the
// conversion helpers a process started, whether a process has ended, the host's own open handles
// and threads, and a copy of this program started and killed as a host is killed. One file per
// platform (processes_windows.cpp, processes_posix.cpp).
#ifndef QELALTF_TEST_ISOLATION_PROCESSES_H
#define QELALTF_TEST_ISOLATION_PROCESSES_H

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "non_copyable.h"

namespace processes {

// A conversion helper (the helper program's file name) whose parent is the process asked about.
struct Helper {
    int id = 0;
    bool zombie = false;  // natively: ended, and never waited for by its parent
};

// The helpers `parent` started that still exist.
std::vector<Helper> HelpersOf(int parent);

// The open handles of this process (natively its descriptors), and how they were counted; -1
// where the platform cannot count them. `each` names every one ("0x1C Event (manual-reset)", natively
// "5 pipe:[123]"), so that a count that differs can say which handles it is.
struct HandleCount {
    int count = -1;
    std::string how;
    std::vector<std::string> each;
    // Of `count`, the events of this program's own locks: on Windows the threads' library
    // (winpthreads) gives a lock an event that resets itself the first time two threads meet at
    // it, and keeps it for as long as the lock lives, so a static lock of the C++ runtime's that
    // a run's threads first met at leaves one behind (seen in 2 of about 130 runs of 200
    // documents on 4 threads under Wine). The add-in makes no such event: its only events are its helpers',
    // reset by hand and made with each helper's job, process and channel. 0 natively.
    int lockEvents = 0;
    // The handles the add-in could have left: all but those.
    int Compared() const { return count < 0 ? count : count - lockEvents; }
};

// The handles of `after` that `before` does not have.
inline std::vector<std::string> HandlesAdded(const HandleCount& before, const HandleCount& after) {
    std::vector<std::string> added;
    for (const std::string& handle : after.each) {
        if (std::find(before.each.begin(), before.each.end(), handle) == before.each.end())
            added.push_back(handle);
    }
    return added;
}

HandleCount OpenHandles();

// The threads of this process; -1 where they cannot be counted.
int Threads();

// A process watched from before it may end, so that its id cannot name another meanwhile.
class Watched : hostkit::NonCopyable {
public:
    explicit Watched(int id);
    ~Watched();
    // Whether it ends (natively: ends or is left a zombie) within `milliseconds`.
    bool EndsWithin(int milliseconds);
    // Ends it, where a test must not leave it running.
    void Kill();

    struct Platform;

private:
    std::unique_ptr<Platform> platform_;
};

// This program again, with `argument`, in no job or process group of ours: killing it is killing
// a host and nothing else.
class Copy : hostkit::NonCopyable {
public:
    Copy();
    ~Copy();  // kills it if it still runs
    bool Start(const std::string& argument, std::string* error);
    int id() const { return id_; }
    // Whether it still runs.
    bool Running();
    // Ends it at once, as the system ends a process (TerminateProcess, SIGKILL), and waits for it.
    void Kill();

    struct Platform;

private:
    int id_ = 0;
    std::unique_ptr<Platform> platform_;
};

}  // namespace processes

#endif
