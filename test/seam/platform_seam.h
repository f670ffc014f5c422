// The test seam at the platform layer of the native build. The seam suites link the add-in's
// objects with -Wl,--wrap for each of the Win32 services, so every call the add-in makes
// passes through here: counted, logged, and failed on demand with the service's own failure
// result and a last error. Nothing of this is in the product.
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

// The services of win32_service_list.h, in its order.
enum class Service {
#define QEL_WIN32_SERVICE(Result, Name, Parameters, Arguments, Path, FailureResult) Name,
#include "platform/win32_service_list.h"
};
constexpr Service kServices[] = {
#define QEL_WIN32_SERVICE(Result, Name, Parameters, Arguments, Path, FailureResult) Service::Name,
#include "platform/win32_service_list.h"
};
constexpr int kServiceCount = static_cast<int>(std::size(kServices));
const char* NameOf(Service service);

// How a failed call fails. Each service has its Win32 failure result (0, FALSE,
// INVALID_HANDLE_VALUE or INVALID_FILE_ATTRIBUTES) with nothing done, except:
//  - CloseHandle closes the descriptor and then reports failure, as close(2) does on Linux;
//  - WriteFile with kShort writes all but the last byte and reports success with that count;
//  - ReadFile with kShort reads all but the last asked byte and reports success;
//  - WideCharToMultiByte with kShort converts and reports that it used the default character, as
//    for a character the code page does not hold;
//  - IsDBCSLeadByte has no failure: a failed call answers the opposite of the truth;
//  - IsProcessorFeaturePresent has none either: a failed call answers FALSE, as on a processor
//    without the feature.
// A call that fails sets the fault's code as the thread's last error; a short transfer or an
// inexact conversion, which reports success, sets none. A service with no short way fails
// outright for kShort too.
enum class Failure { kFail, kShort };

// The last error a failed call of `service` leaves unless its fault names another: a code that the
// service's Win32 twin sets for a failure of its own (a folder denied, a sharing violation, a write
// fault, ...), and never ERROR_FILE_NOT_FOUND but for GetFileAttributesA, so that a reason
// overwritten by a later call for a file already gone shows. 0 for the services that set none.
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
struct Fault {
    std::optional<Service> service;
    int first = 1;
    int count = 1;
    Failure how = Failure::kFail;
    uint32_t code = 0;  // the last error a kFail leaves; 0: CodeOf the service called
};
constexpr int kEveryCall = std::numeric_limits<int>::max();

// Forgets the log, the faults, the lead-byte table, the reported pairs and the short form.
void Reset();
// Arms `fault` beside those armed before, until Reset. A call that two faults cover fails the way
// the later one says.
void Fail(const Fault& fault);

// Every call since Reset, in order.
std::vector<Call> Log();
int Calls(Service service);
int TotalCalls();
int FailedCalls();

// The name of a file in the temporary folder, from the path a call was given.
std::string FileName(const std::string& path);
// The files a failed DeleteFileA since Reset could not remove, by name: all a road may leave.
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
