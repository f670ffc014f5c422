// The road one document took through the add-in in a probe (the probe's road.cpp), judged: its
// facts as they come made into check's report lines and the rules broken, and at its end whether
// the document gave its text, and if not, whether that is the document's own doing or would cost
// every document its text. check writes the lines; doctor weighs the rules broken and the end.
#ifndef QELHOST_ROAD_REPORT_H
#define QELHOST_ROAD_REPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol.h"

namespace qelhost {

class RoadReport {
public:
    // A line of the report: its label, then its text.
    using LineWriter = std::function<void(const char* label, const std::string& text)>;
    // A rule broken, as it is found.
    using ProblemWriter = std::function<void(const std::string& problem)>;

    // `document` is the path as the user named it.
    RoadReport(const std::string& document, const LineWriter& line, const ProblemWriter& problem);

    // Takes a message of the probe's while the road runs; the others are left alone.
    void Take(const std::vector<std::string>& fields);

    bool began() const { return began_; }
    bool ended() const { return ended_; }
    const std::string& notRun() const { return notRun_; }  // why the road could not run
    const std::vector<std::string>& problems() const { return problems_; }
    bool gaveText() const { return gaveText_; }
    // Whether no text is the document's own doing (no document, or one the library refused),
    // rather than the installation's, which would cost every document its text.
    bool noTextIsTheDocuments() const { return noTextIsTheDocuments_; }
    const std::string& noText() const { return noText_; }    // why it gave none
    uint32_t noTextReason() const { return noTextReason_; }  // the failing answer's reason, or 0
    const std::string& text() const { return text_; }        // "N bytes in M chunks"

private:
    struct Source {
        int64_t delivered = 0;
        int64_t reads = 0;
        int64_t largest = 0;
        bool ended = false;
        bool failed = false;
        std::string error;
    };

    void Problem(const std::string& problem);
    void Line(const char* label, const std::string& text);
    void Returned(protocol::Step step, int64_t answer, uint32_t reason, int64_t microseconds);
    void Sourced(protocol::Step step, const Source& source);
    void Files(protocol::Step step, const std::vector<std::string>& fields);
    void Reading(const std::vector<int64_t>& figures);
    void Blocks(const std::vector<int64_t>& figures);
    void End();

    const std::string document_;
    const LineWriter line_;
    const ProblemWriter problem_;
    bool began_ = false;
    bool ended_ = false;
    std::string notRun_;
    std::vector<std::string> problems_;
    int64_t documentSize_ = 0;
    unsigned codePage_ = 0;
    bool doubleByte_ = false;
    bool instance_ = false;
    bool opened_ = false;
    bool read_ = false;
    uint32_t recognizeReason_ = 0xFFFFFFFFu;
    int64_t recognizeAnswer_ = 0;
    int64_t openReason_ = 0;
    std::string opening_;                   // the opened line, until the files it made come
    double times_[6] = {0, 0, 0, 0, 0, 0};  // create, recognize, open, read, close, destroy
    std::vector<std::string> others_;       // other programs' files seen
    bool gaveText_ = false;
    bool noTextIsTheDocuments_ = false;
    std::string noText_;
    uint32_t noTextReason_ = 0;
    std::string text_;
};

}  // namespace qelhost

#endif
