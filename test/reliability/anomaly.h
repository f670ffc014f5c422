// The anomaly loop: run a document's whole road once counting the failure points it passes, then
// once more for every point with exactly that point failing, and check each run. The points come
// from counting, so a new call site is covered without anyone listing it. The host's points
// (Allocate and Read) are found here, and what each run must answer is chosen here and asked of
// road's checks; a platform seam adds its own points.
#ifndef QELALTF_TEST_RELIABILITY_ANOMALY_H
#define QELALTF_TEST_RELIABILITY_ANOMALY_H

#include <array>
#include <string>
#include <vector>

#include "road.h"

namespace anomaly {

struct SizeCase {
    std::string name;
    road::Document document;
};

// The documents every loop runs: an empty source, an empty text, one 1024-byte block, a text of a
// few chunks with double-byte characters at its chunk boundaries, and a document the library
// refuses, once with no text file and once after writing part of one.
std::vector<SizeCase> SizeCases();
// The lead bytes those texts are written in (code page 932).
const std::array<bool, 256>& LeadBytes();

enum class Kind { kAllocate, kRecognizeRead, kOpenRead, kPlatform };

struct Point {
    Kind kind;
    int n;              // the n-th call of its kind, counted from 1
    int32_t count = 0;  // for a Read: the count it answers
    int how = 0;        // for a platform call: how it fails, as the seam names it
    std::string name;   // for messages
    // The host closes the document first without services, then with them: a failure in the close
    // then meets the close that must answer 0 and say why.
    bool closeWithoutServices = false;
};

// One run of the road: what the host was told and what was left, and what the host's callbacks
// were asked.
struct Trial {
    road::Outcome outcome;
    int allocateCalls = 0, failedAllocations = 0;
    std::vector<int32_t> recognizeCapacities, recognizeResults;
    std::vector<int32_t> openCapacities, openResults;
    size_t openDelivered = 0;
    // With the point's closeWithoutServices: what that first close answered, and the reason it left.
    int32_t closedWithoutServices = -1;
    uint32_t closedWithoutServicesReason = kNoReason;
};

// A platform seam's part in the loop, where there is one.
class Platform {
public:
    virtual ~Platform() = default;
    // Forgets what earlier trials counted, and arms the failure when `point` is a platform point.
    virtual void Prepare(const Point* point) = 0;
    virtual int Calls() = 0;
    // The lead bytes the add-in's platform answers from, by which the chunks are judged.
    virtual const std::array<bool, 256>& LeadBytes() = 0;
    // The platform's failure points of the trial just run, the one without failures.
    virtual std::vector<Point> Points() = 0;
    // What the platform saw of the trial just run, with `point` failing (none when null): for a
    // platform point also the entries' answers.
    virtual void Check(const SizeCase& size, const Trial& baseline, const Point* point, const Trial& trial,
                       road::Violations* out) = 0;
    // The files the trial just run may leave: the one a failed DeleteFileA could not remove.
    virtual std::vector<std::string> KeptFiles() = 0;
};

// Runs the road of `size` in a temporary directory of its own, with `point` failing (none when null).
Trial RunTrial(const AddinInterface& addin, const SizeCase& size, const Point* point, Platform* platform);

// Every Allocate and every Read of `baseline`, each Read as a failure (-1), a count past its
// capacity, and one byte short when it delivered any.
std::vector<Point> HostPoints(const Trial& baseline);

// The answers of the road without failures: recognized, the whole text, the state closed and the
// instance destroyed (what it left is the loop's to check). With `leadBytes` (the table the
// add-in's platform answers from), the chunks are judged too.
void CheckBaseline(const SizeCase& size, const Trial& trial, const std::array<bool, 256>* leadBytes,
                   road::Violations* out);
// The answers of a run with the host point `point` failing (what it left is the loop's to check).
void CheckHostPoint(const SizeCase& size, const Trial& baseline, const Point& point, const Trial& trial,
                    const std::array<bool, 256>* leadBytes, road::Violations* out);

// The figures of one size's loop.
struct Tally {
    int allocate = 0, read = 0, platform = 0;
    int leftoverFiles = 0;        // files left that no failed DeleteFileA explains
    int keptByFailedDeletes = 0;  // the file whose deletion was failed, left as it must be
    size_t leakedBlocks = 0;
    int leakedHandles = 0;
    size_t leftHelpers = 0;  // conversion helpers alive after DestroyInstance
    void Add(const Point& point, const Trial& trial, const std::vector<std::string>& allowedFiles);
    std::string Summary(const SizeCase& size) const;
};

// The loop: for each of SizeCases, the road once without failures, then once for each failure
// point of the host and of `platform` (none when null), each run checked; the platform's points
// inside CloseDocument run again with the host closing first without services. Prints each size's
// figures; answers what was found wrong, one line per run, naming the size and the point. Without
// a platform the add-in answers lead bytes from the system's code page, and chunk sizes are not judged.
std::vector<std::string> Loop(const AddinInterface& addin, Platform* platform);

}  // namespace anomaly

#endif
