// The test seam at the platform layer of the native build. The seam programs link the add-in's
// objects with every native service of win32_service_list.h wrapped (the Win32 services of the
// POSIX layer and the C library's calls of isolation), so every call the add-in makes passes
// through here: counted, logged, and failed on demand with the service's own failure result and
// its last error or errno; and isolation's clock, which cannot fail, is moved forward on demand.
// Nothing of this is in the product.
#ifndef QELALTF_TEST_PLATFORM_SEAM_H
#define QELALTF_TEST_PLATFORM_SEAM_H

#include <array>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace platform_seam {

// The native services of win32_service_list.h (its WIN32 and POSIX rows), in its order.
enum class Service {
#define QEL_WIN32_SERVICE(Result, Name, Parameters, Arguments, Path, FailureResult) Name,
#define QEL_POSIX_SERVICE(Result, Name, Parameters, Arguments, Path, FailureResult, Errno) Name,
#include "platform/win32_service_list.h"
};
constexpr Service kServices[] = {
#define QEL_WIN32_SERVICE(Result, Name, Parameters, Arguments, Path, FailureResult) Service::Name,
#define QEL_POSIX_SERVICE(Result, Name, Parameters, Arguments, Path, FailureResult, Errno) Service::Name,
#include "platform/win32_service_list.h"
};
constexpr int kServiceCount = static_cast<int>(std::size(kServices));
const char* NameOf(Service service);
// Whether `service` is a call of the C library (a POSIX row: isolation's), not a Win32 service.
bool IsPosixCall(Service service);

// How a failed call fails. kFail: each Win32 service answers its failure result (0, FALSE,
// INVALID_HANDLE_VALUE or INVALID_FILE_ATTRIBUTES) and each C library call its row's, with its
// errno, with nothing done, except where a real failure leaves work done or has no other form:
//  - CloseHandle, FindClose and close release the descriptor and then report failure, as close(2)
//    does on Linux whatever its error;
//  - kill ends what it was sent to end and then answers ESRCH: a SIGKILL to the add-in's own
//    helper's process group can fail only when nothing of the group is left (no helper changes
//    its user, so EPERM cannot come), so a failure never leaves a helper running;
//  - wait4 and waitid answer ECHILD as when another waiter of the host (a SIGCHLD handler that
//    waits for any child) took the helper's end first: the seam takes it, when the helper has
//    ended, and answers ECHILD; a helper that runs still cannot be taken, and the call answers as
//    the system does (WNOHANG: nothing yet);
//  - nanosleep fails as a signal interrupts it, at once (EINTR);
//  - IsDBCSLeadByte has no failure: a failed call answers the opposite of the truth;
//  - IsProcessorFeaturePresent has none either: a failed call answers FALSE, as on a processor
//    without the feature.
// kShort, for the services that can fall short:
//  - WriteFile and send write all but the last byte and report success with that count; ReadFile
//    and recv read all but the last asked byte and report success (send and recv of one byte
//    have no short form and fail);
//  - WideCharToMultiByte converts and reports that it used the default character, as for a
//    character the code page does not hold.
// kInterrupted, for the calls a signal interrupts while they wait (poll, send, recv): -1 with
// EINTR, nothing done.
// A Win32 service that fails sets the fault's code as the thread's last error, a C library call
// its errno; a short transfer or an inexact conversion, which reports success, sets none. A service
// that has not the way asked for fails outright (kFail).
enum class Failure { kFail, kShort, kInterrupted };

// The ways `service` can fail: kFail first, then those it has of kShort and kInterrupted; none for
// the clock (clock_gettime), which has no failure.
std::vector<Failure> WaysOf(Service service);
// What a call of `service` failing in way `how` does, for messages: "fails", "falls one byte
// short", ...
const char* WhatItDoes(Service service, Failure how);

// The last error a failed Win32 service leaves unless its fault names another: a code that the
// service's Win32 twin sets for a failure of its own (a folder denied, a sharing violation, a write
// fault, ...), and never ERROR_FILE_NOT_FOUND but for GetFileAttributesA, so that a reason
// overwritten by a later call for a file already gone shows; for a C library call, the errno its
// row gives. 0 for the services that set none.
uint32_t CodeOf(Service service);

struct Call {
    Service service;
    std::string path;  // the path a path-taking call was given, else empty
    bool failed;
};

// Which calls fail, and how: calls `first` to `first + count - 1`, counted from 1, of one
// service, or of all services counted together when `service` is empty.
//   {std::nullopt, 7}                        the 7th platform call, whatever it is
//   {Service::WriteFile, 2, 1, Failure::kShort}  the 2nd WriteFile falls one byte short
//   {Service::ReadFile, 1, kEveryCall}       every ReadFile from now on
// A call of a service that has no way to fail (WaysOf) is counted, and never covered.
struct Fault {
    std::optional<Service> service;
    int first = 1;
    int count = 1;
    Failure how = Failure::kFail;
    uint32_t code = 0;  // the last error (errno) a kFail leaves where it sets one; 0: CodeOf
};
constexpr int kEveryCall = std::numeric_limits<int>::max();

// Forgets the log, the faults, the lead-byte table, the reported pairs, the short form and the
// ends taken. The clock stays where it was moved: a monotonic clock never goes back, and one that
// did would make an instance's idle helpers look idle for ages.
void Reset();
// Arms `fault` beside those armed before, until Reset. A call that two faults cover fails the way
// the later one says.
void Fail(const Fault& fault);

// Every call since Reset, in order.
std::vector<Call> Log();
int Calls(Service service);
int TotalCalls();
int FailedCalls();

// The signals the add-in sent since Reset to a process, or a process group, whose end it had taken
// from the system (wait4): once taken, the number may be the system's to give to another process
// at any moment, so that such a signal may end someone else's. One line each.
std::vector<std::string> SignalsAfterTheEnd();

// The name of a file in the temporary folder, from the path a call was given.
std::string FileName(const std::string& path);
// The files a failed DeleteFileA, and the workspaces a failed RemoveDirectoryA, since Reset could
// not remove, by name: all a road may leave.
std::vector<std::string> KeptByFailedDeletions();

// Makes IsDBCSLeadByte answer from `leadBytes` instead of the code page, and GetCPInfo report
// the same bytes as ranges. GetCPInfo fails for a table of more ranges than CPINFO holds (six).
void SetLeadBytes(const std::array<bool, 256>& leadBytes);
// Makes GetCPInfo report `leadBytePairs` as they stand (up to MAX_LEADBYTES bytes, the rest
// zero), whatever the table says: for a code page that reports its ranges oddly.
void ReportLeadBytePairs(const std::vector<unsigned char>& leadBytePairs);

// Makes GetShortPathNameW answer `shortForm` for `longForm` (each a folder's path as the services
// spell it, with its separator), as Windows answers a folder's 8.3 name, which the POSIX layer has
// none of: `shortForm` should name the same folder (a link to it, say). Other paths are answered
// as before.
void SetShortForm(const std::string& longForm, const std::string& shortForm);

// Moves isolation's clock (CLOCK_MONOTONIC, as the add-in's objects read it) forward by
// `milliseconds`, from now on, as if that time had passed: for the add-in alone, while this
// program and the helpers keep the system's clock. Move it between a host's calls: moved while a
// call waits, it takes that time from the call's limit.
void AdvanceClock(uint32_t milliseconds);

// Calls `made` with the path of each file GetTempFileNameA makes (with a unique number of 0),
// right after it is made, until Reset: so that a test can put something beside it at once.
void OnTempFileMade(std::function<void(const std::string& path)> made);

// A test fixture whose every test starts and ends with the seam forgotten (Reset), so that no
// count, pending failure or lead-byte table passes from one test to the next.
template <typename Fixture>
class WithPlatformSeam : public Fixture {
protected:
    void SetUp() override {
        Reset();
        Fixture::SetUp();
    }
    void TearDown() override {
        Fixture::TearDown();
        Reset();
    }
};

}  // namespace platform_seam

#endif
