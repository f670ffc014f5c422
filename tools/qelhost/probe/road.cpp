#include "road.h"

#include <cstring>
#include <string>
#include <vector>

#include "addin_platform.h"
#include "channel.h"
#include "counting_allocator.h"
#include "file_source.h"
#include "host_side.h"
#include "protocol.h"
#include "reading.h"

namespace qelhost {
namespace probe {
namespace {

using protocol::Field;
using protocol::Step;
namespace message = protocol::message;

// A text this much larger than its document means an add-in that never reports the end: the
// reading stops there.
constexpr int64_t kRunawayFactor = 64;
constexpr int64_t kRunawayBytes = 64 << 20;
// The most names one message of files carries; the count says how many there were.
constexpr size_t kNamesTold = 1000;

// One document's road through the add-in, step by step, each step's facts told as they come.
class Road {
public:
    Road(const AddinInterface& table, const hostkit::AddinModule& module, const std::string& documentPath,
         int64_t documentSize)
        : module_(module), table_(table), documentPath_(documentPath), documentSize_(documentSize) {}

    void Run() {
        const std::string folder = hostkit::AddinTempFolder();
        const hostkit::CodePage codePage = hostkit::AnsiCodePage();
        lead_ = codePage.doubleByte ? &hostkit::AnsiLeadBytes() : nullptr;
        std::vector<std::string> none;
        std::string ignored;
        if (!folder.empty()) files_.Since(folder, &none, &ignored);
        Say({message::kRoad, Field(documentSize_), folder, Field(static_cast<int64_t>(codePage.number)),
             codePage.doubleByte ? "1" : "0"});
        Create();
        if (!Recognize()) return;
        if (!Open()) return;
        Read();
        if (state_ != nullptr) table_.CloseDocument(instance_, state_);
        if (instance_ != nullptr) table_.DestroyInstance(instance_);
        Account();
        Say({message::kRoadEnd});
    }

private:
    // The files of the temporary folder, as the add-in resolves it now, that appeared since the
    // road began.
    void SayFiles(Step step) {
        const std::string folder = hostkit::AddinTempFolder();
        std::vector<std::string> names;
        std::string error;
        if (folder.empty()) {
            Say({message::kFiles, Field(step), folder, "0"});
            return;
        }
        if (!files_.Since(folder, &names, &error)) {
            Say({message::kFiles, Field(step), folder, "-1", error});
            return;
        }
        std::vector<std::string> fields = {message::kFiles, Field(step), folder,
                                           Field(static_cast<int64_t>(names.size()))};
        for (size_t i = 0; i < names.size() && i < kNamesTold; ++i) fields.push_back(names[i]);
        Say(fields);
    }

    void SaySource(Step step, const hostkit::FileSource& source) {
        Say({message::kSource, Field(step), Field(source.delivered),
             Field(static_cast<int64_t>(source.reads)), Field(static_cast<int64_t>(source.largestCapacity)),
             source.ended ? "1" : "0", source.failed ? "1" : "0", source.error});
    }

    // The instance: what the counting allocator says of the block it came in.
    void Create() {
        HostServices* const services = accounting_.services();
        const HostServices record = *services;
        instance_ = table_.CreateInstance(services, nullptr);
        const bool live = instance_ != nullptr && accounting_.IsLive(instance_);
        const size_t size = live ? accounting_.SizeOf(instance_) : 0;
        const bool copy = live && size >= sizeof(HostServices) &&
                          std::memcmp(instance_, &record, sizeof(HostServices)) == 0;
        Say({message::kInstance, live ? "1" : "0", Field(static_cast<int64_t>(size)), copy ? "1" : "0"});
        Say({message::kNoop, Field(static_cast<int64_t>(table_.Noop(nullptr)))});
    }

    // Recognition, from a source of its own as a host may give it: false where the document could
    // not be read, which ends the road.
    bool Recognize() {
        hostkit::FileSource source;
        std::string error;
        if (!source.Open(documentPath_, &error)) {
            Say({message::kRoadNotRun, error});
            return false;
        }
        table_.Recognize(instance_, &source.record, nullptr);
        SaySource(Step::kRecognize, source);
        if (source.failed) return false;
        SayFiles(Step::kRecognize);
        return true;
    }

    // Opening: the whole document spooled, converted, and its text file held open.
    bool Open() {
        std::string error;
        if (!source_.Open(documentPath_, &error)) {
            Say({message::kRoadNotRun, error});
            return false;
        }
        if (instance_ == nullptr) return true;
        state_ = table_.OpenDocument(instance_, &source_.record, nullptr, nullptr);
        SaySource(Step::kOpen, source_);
        if (source_.failed) {
            if (state_ != nullptr) table_.CloseDocument(instance_, state_);
            table_.DestroyInstance(instance_);
            return false;
        }
        if (state_ != nullptr) SayFiles(Step::kOpen);
        return true;
    }

    // The text, read to its end by the host kit's reading, each call held to its rules.
    void Read() {
        if (state_ == nullptr) return;
        hostkit::ReadOptions how;
        how.lastError = [this] { return module_.LastError(); };
        how.setLastError = [this](uint32_t code) { module_.SetLastError(code); };
        how.blocks = &accounting_;
        how.lead = lead_;
        how.callAfterFailure = true;
        const int64_t runaway = kRunawayFactor * documentSize_ + kRunawayBytes;
        int64_t bytes = 0;
        int64_t smallest = 0;
        int64_t largest = 0;
        const hostkit::ReadResult read =
            hostkit::ReadToEnd(table_, instance_, state_, how, [&](const TextChunk& chunk) {
                bytes += chunk.length;
                if (smallest == 0 || chunk.length < smallest) smallest = chunk.length;
                if (chunk.length > largest) largest = chunk.length;
                accounting_.ReleaseOwned(chunk.data);
                return bytes <= runaway;
            });
        if (read.untaken != nullptr && accounting_.IsLive(read.untaken))
            accounting_.ReleaseOwned(read.untaken);
        for (const std::string& problem : read.problems) Say({message::kRule, problem});
        Say({message::kReading, Field(static_cast<int64_t>(read.end)),
             Field(static_cast<int64_t>(read.bytes)), Field(static_cast<int64_t>(read.chunks)),
             Field(smallest), Field(largest), Field(read.splits),
             Field(static_cast<int64_t>(read.last.reason)), Field(static_cast<int64_t>(read.calls))});
        // The source's end, which OpenDocument must have read before a text can be whole.
        SaySource(Step::kRead, source_);
    }

    // The blocks and the files, counted after the road.
    void Account() {
        const hostkit::CountingAllocator& a = accounting_;
        Say({message::kBlocks, Field(static_cast<int64_t>(a.allocateCalls())),
             Field(static_cast<int64_t>(a.failedAllocations())),
             Field(static_cast<int64_t>(a.allocatedBytes())),
             Field(static_cast<int64_t>(a.releasedByAddin())),
             Field(static_cast<int64_t>(a.releasedByHost())), Field(static_cast<int64_t>(a.liveBlocks())),
             Field(static_cast<int64_t>(a.liveBytes())), Field(static_cast<int64_t>(a.badReleases())),
             Field(static_cast<int64_t>(a.releasedChunks())),
             Field(static_cast<int64_t>(a.foreignRecordCalls()))});
        SayFiles(Step::kBetweenCalls);
    }

    const hostkit::AddinModule& module_;
    const AddinInterface& table_;
    const std::string& documentPath_;
    const int64_t documentSize_;
    const hostkit::LeadBytes* lead_ = nullptr;
    NewFiles files_;
    hostkit::CountingAllocator accounting_;
    HostServices* instance_ = nullptr;
    DocumentState* state_ = nullptr;
    hostkit::FileSource source_;
};

}  // namespace

void RunRoad(const AddinInterface& table, const hostkit::AddinModule& module,
             const std::string& documentPath) {
    std::string error;
    int64_t documentSize = 0;
    {
        hostkit::FileSource probe;
        if (!probe.Open(documentPath, &error)) {
            Say({message::kRoadNotRun, error});
            return;
        }
        documentSize = probe.file.size();
    }
    Road(table, module, documentPath, documentSize).Run();
}

}  // namespace probe
}  // namespace qelhost
