// The host the benchmarks play: the add-in loaded once, as a host loads it, with malloc behind its
// allocator; the conversion library beside it, for the floors; and a temporary folder of the
// program's own, where every side's files go and which must be empty after each comparison. An
// instance converts in this process or, created with isolation on, in helper processes
// (QELALTF-convert), which this program sees as its children.
#ifndef QELALTF_BENCH_HOST_H
#define QELALTF_BENCH_HOST_H

#include <cstdint>
#include <string>
#include <vector>

#include "addin_interface.h"

namespace bench {

// Aborts the program with a message; for a benchmark whose road went wrong.
[[noreturn]] void Fail(const std::string& what);
// Aborts with `what` and the reason the add-in's failing entry left in the last error; call it
// right after the entry.
[[noreturn]] void FailEntry(const std::string& what);

// Loads the add-in and the stand-in conversion library beside this program, makes the temporary
// folder and the add-in's instance, with isolation off. Aborts with a message when anything is
// missing: a benchmark of nothing must not print figures.
void Prepare();

const AddinInterface& Addin();
// The instance that Prepare made: every side but the isolated ones uses it.
HostServices* Instance();

// In the host's process; isolated, the instance's helper serving every document (pooled: the
// default replaces it after a thousand); isolated, each helper serving one document (fresh).
enum class Mode { kInProcess, kIsolated, kIsolatedFresh };
// A new instance with isolation on or off, whatever the environment said: the isolation variables
// are set for the CreateInstance call and put back as they were after it. (A policy key that turns
// isolation off wins over them; CheckHelpers finds that out.)
HostServices* CreateInstance(Mode mode);
void DestroyInstance(HostServices* instance);

// The helper processes of this program that are running now (zombies left out), by process id.
std::vector<uint32_t> RunningHelpers();
// The helpers that an instance keeps for the rest of the run; CheckHelpers allows them.
void KeepHelpers(const std::vector<uint32_t>& pooled);
// Aborts, naming `after`, when a helper that is not one of the kept ones is still running a few
// seconds later: the add-in started one in place of a kept helper, or left one running after
// DestroyInstance.
void CheckHelpers(const std::string& after);

// The host's allocator, for the add-in's chunks and the floors' alike. Every block is at least a
// whole chunk's size: under Wine, msvcrt's malloc costs about 0.3 us more a call when the sizes
// alternate between 10239 and 10240, as they do for double-byte text, which would be measured as
// the reader's cost. (The host kit's counting allocator would add its lock and its book-keeping
// to every chunk.)
void* ADDIN_CALL HostAllocate(HostServices* services, uint32_t size);
void ADDIN_CALL HostRelease(HostServices* services, void* block);

// The stand-in library's conversion, reached the way the add-in reaches it: by ordinal on Windows,
// by the name of ordinal 1 natively. Answers the library's status.
int32_t Convert(const std::string& documentPath, const std::string& textPath);

// Aborts, naming `after`, when a file is left in the temporary folder.
void CheckNoFilesLeft(const std::string& after);

}  // namespace bench

#endif
