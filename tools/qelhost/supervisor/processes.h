// What qelhost asks the system about processes: one process's facts, for a run's mark; and the
// processes that a run's probe, or a library in it, started outside the probe's containment,
// seen by qelhost itself once the probe has ended: on Windows a process created with qelhost's own
// process or the probe named as its parent (PROC_THREAD_ATTRIBUTE_PARENT_PROCESS), which no job of
// the probe's holds; natively one that left the probe's process group (setsid), which comes back to
// qelhost as its parent, since qelhost takes in the orphans of what it starts. Each is found in the
// system's list of processes by its parent and a start after the run's own, and ended.
#ifndef QELHOST_PROCESSES_H
#define QELHOST_PROCESSES_H

#include <cstdint>
#include <string>
#include <vector>

namespace qelhost {

// Done once, before the first probe starts. Where the system honours it, qelhost's process refuses
// other processes the rights to start processes in its name or to take its handles (Windows: its
// object's DACL denies everyone PROCESS_CREATE_PROCESS and PROCESS_DUP_HANDLE; natively it is not
// dumpable, so that no process of its user may trace it or take its descriptors); natively it also
// becomes the parent of the orphans of what it starts (a child subreaper).
void GuardOwnProcess();

// Now, in the system's count of process starts: a run's processes start at it or after.
uint64_t ProcessClock();

// What the system keeps of a process that runs.
struct ProcessFacts {
    uint64_t start = 0;   // when it started, in ProcessClock's count
    std::string program;  // its program's file name (natively the first 15 bytes, as the system keeps them)
    int parent = 0;       // natively; on Windows the list of processes says it
};
// False where no such process runs (natively, one that ended and is not yet reaped runs no more).
bool FactsOf(int process, ProcessFacts* facts);

// The processes whose parent is this process or `probe`, other than `probe` itself, started at or
// after `since`, that still run a moment after the probe has ended: each ended, and told by its
// program's name and id, "rundll32.exe (process 1234)".
std::vector<std::string> EndEscapees(int probe, uint64_t since);

}  // namespace qelhost

#endif
