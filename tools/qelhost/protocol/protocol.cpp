#include "protocol.h"

#include <cstring>

#include "addin_reason.h"
#include "contained/number_text.h"
#include "isolation/wire.h"

#if defined(_WIN32)
#include "wide_text.h"
#endif

namespace qelhost {
namespace protocol {
namespace {

void PutNumber(unsigned char* bytes, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint32_t NumberAt(const unsigned char* bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

struct KindOfMessage {
    const char* name;
    int fields;
    bool varying;
};

// Every message the probe sends, with its fields after the kind.
constexpr KindOfMessage kKinds[] = {
    {message::kCall, 1, false},      {message::kReturn, 4, false},     {message::kLoaded, 4, false},
    {message::kNotLoaded, 3, false}, {message::kSettings, 15, false},  {message::kSurroundings, 0, true},
    {message::kSource, 7, false},    {message::kInstance, 3, false},   {message::kNoop, 1, false},
    {message::kFiles, 3, true},      {message::kText, 1, false},       {message::kReading, 8, false},
    {message::kRule, 1, false},      {message::kBlocks, 10, false},    {message::kHelpers, 2, false},
    {message::kRoad, 4, false},      {message::kRoadNotRun, 1, false}, {message::kRoadEnd, 0, false},
    {message::kTold, 1, false},      {message::kCrash, 6, false},      {message::kFinished, 0, false},
};

const KindOfMessage* Find(const std::string& kind) {
    for (const KindOfMessage& known : kKinds) {
        if (kind == known.name) return &known;
    }
    return nullptr;
}

}  // namespace

void PutHeader(const Header& header, unsigned char* bytes) {
    PutNumber(bytes, header.magic);
    PutNumber(bytes + 4, header.number);
    PutNumber(bytes + 8, header.sequence);
    PutNumber(bytes + 12, header.length);
}

Header HeaderOf(const unsigned char* bytes) {
    return {NumberAt(bytes), NumberAt(bytes + 4), NumberAt(bytes + 8), NumberAt(bytes + 12)};
}

std::string Frame(uint32_t number, uint32_t sequence, const std::vector<std::string>& fields) {
    const std::string payload = Encode(fields);
    std::string frame(kHeaderBytes, '\0');
    PutHeader({kMagic, number, sequence, static_cast<uint32_t>(payload.size())},
              reinterpret_cast<unsigned char*>(&frame[0]));
    return frame + payload;
}

std::string Encode(const std::vector<std::string>& fields) {
    std::string bytes;
    for (const std::string& field : fields) bytes += std::to_string(field.size()) + ":" + field;
    return bytes;
}

bool Decode(const std::string& payload, std::vector<std::string>* fields) {
    fields->clear();
    size_t at = 0;
    while (at < payload.size()) {
        size_t length = 0;
        size_t digits = 0;
        while (at < payload.size() && payload[at] >= '0' && payload[at] <= '9' && digits < 10) {
            length = length * 10 + static_cast<size_t>(payload[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || at >= payload.size() || payload[at] != ':') return false;
        ++at;
        if (length > payload.size() - at) return false;
        fields->push_back(payload.substr(at, length));
        at += length;
    }
    return !fields->empty();
}

void FixedFields::Put(const char* bytes, size_t count) {
    if (!fits_ || count > size_ - used_) {
        fits_ = false;
        return;
    }
    std::memcpy(buffer_ + used_, bytes, count);
    used_ += count;
}

FixedFields& FixedFields::Add(const char* text) {
    const size_t length = text != nullptr ? std::strlen(text) : 0;
    char digits[contained::kMostDigits + 2];
    const size_t count = contained::NumberText(digits, length);
    digits[count] = ':';
    Put(digits, count + 1);
    Put(text, length);
    return *this;
}

FixedFields& FixedFields::Add(uint64_t number) {
    char digits[contained::kMostDigits + 1];
    contained::NumberText(digits, number);
    return Add(digits);
}

std::string Field(int64_t number) {
    return std::to_string(number);
}

bool NumberOf(const std::string& field, int64_t* number) {
    const bool negative = !field.empty() && field[0] == '-';
    const size_t first = negative ? 1 : 0;
    if (field.size() == first || field.size() - first > 19) return false;
    uint64_t value = 0;
    for (size_t i = first; i < field.size(); ++i) {
        if (field[i] < '0' || field[i] > '9') return false;
        value = value * 10 + static_cast<uint64_t>(field[i] - '0');
    }
    if (value > static_cast<uint64_t>(INT64_MAX)) return false;
    *number = negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
    return true;
}

std::string Field(Step step) {
    return std::to_string(static_cast<int>(step));
}

bool StepOf(const std::string& field, Step* step) {
    int64_t number = 0;
    if (!NumberOf(field, &number) || number < static_cast<int64_t>(Step::kStarting) ||
        number > static_cast<int64_t>(Step::kBetweenCalls))
        return false;
    *step = static_cast<Step>(number);
    return true;
}

std::vector<std::string> TaskFields(const Task& task) {
    std::vector<std::string> fields = {kTask,
                                       task.command,
                                       task.document,
                                       task.addin,
                                       hostkit::LoadModeName(task.mode),
                                       task.hostFolder,
                                       Field(static_cast<int64_t>(task.limitMilliseconds))};
    fields.insert(fields.end(), task.suspects.begin(), task.suspects.end());
    return fields;
}

bool TaskOf(const std::vector<std::string>& fields, Task* task) {
    int64_t limit = 0;
    if (fields.size() < 7 || fields[0] != kTask || !NumberOf(fields[6], &limit) || limit < 0 ||
        limit > UINT32_MAX)
        return false;
    task->command = fields[1];
    task->document = fields[2];
    task->addin = fields[3];
    const std::string& mode = fields[4];
    if (mode == hostkit::LoadModeName(hostkit::LoadMode::kPlain)) {
        task->mode = hostkit::LoadMode::kPlain;
    } else if (mode == hostkit::LoadModeName(hostkit::LoadMode::kAltered)) {
        task->mode = hostkit::LoadMode::kAltered;
    } else if (mode == hostkit::LoadModeName(hostkit::LoadMode::kSafe)) {
        task->mode = hostkit::LoadMode::kSafe;
    } else {
        return false;
    }
    task->hostFolder = fields[5];
    task->limitMilliseconds = static_cast<uint32_t>(limit);
    task->suspects.assign(fields.begin() + 7, fields.end());
    return true;
}

bool RecognizeCouldNotAsk(int32_t answer, uint32_t reason) {
    return answer == 0 && reason != hostkit::kErrorSuccess && reason != hostkit::AddinModule::kNoLastError;
}

int FieldCount(const std::string& kind) {
    const KindOfMessage* known = Find(kind);
    return known != nullptr ? known->fields : -1;
}

bool VaryingLength(const std::string& kind) {
    const KindOfMessage* known = Find(kind);
    return known != nullptr && known->varying;
}

std::vector<std::string> SettingsFields(const isolation::Settings& settings) {
    return {settings.isolate ? "1" : "0",
            Field(static_cast<int64_t>(settings.isolateSource)),
            Field(static_cast<int64_t>(settings.baseSeconds)),
            Field(static_cast<int64_t>(settings.timeoutSource)),
            Field(static_cast<int64_t>(settings.malformedIsolate)),
            Field(static_cast<int64_t>(settings.malformedTimeout)),
            Field(static_cast<int64_t>(settings.helperDocuments)),
            Field(static_cast<int64_t>(settings.helperDocumentsSource)),
            Field(static_cast<int64_t>(settings.malformedHelperDocuments)),
            Field(static_cast<int64_t>(settings.memoryMiB)),
            Field(static_cast<int64_t>(settings.memorySource)),
            Field(static_cast<int64_t>(settings.malformedMemory)),
            settings.confine ? "1" : "0",
            Field(static_cast<int64_t>(settings.confineSource)),
            Field(static_cast<int64_t>(settings.malformedConfine))};
}

bool SettingsOf(const std::vector<std::string>& fields, size_t first, isolation::Settings* settings) {
    constexpr size_t kFields = 15;
    if (fields.size() < first + kFields) return false;
    int64_t numbers[kFields];
    for (size_t i = 0; i < kFields; ++i) {
        if (!NumberOf(fields[first + i], &numbers[i]) || numbers[i] < 0 || numbers[i] > UINT32_MAX)
            return false;
    }
    const auto source = [](int64_t number, isolation::Source* out) {
        if (number > static_cast<int64_t>(isolation::Source::kMachine)) return false;
        *out = static_cast<isolation::Source>(number);
        return true;
    };
    settings->isolate = numbers[0] != 0;
    settings->baseSeconds = static_cast<DWORD>(numbers[2]);
    settings->malformedIsolate = static_cast<unsigned>(numbers[4]);
    settings->malformedTimeout = static_cast<unsigned>(numbers[5]);
    settings->helperDocuments = static_cast<DWORD>(numbers[6]);
    settings->malformedHelperDocuments = static_cast<unsigned>(numbers[8]);
    settings->memoryMiB = static_cast<DWORD>(numbers[9]);
    settings->malformedMemory = static_cast<unsigned>(numbers[11]);
    settings->confine = numbers[12] != 0;
    settings->malformedConfine = static_cast<unsigned>(numbers[14]);
    return source(numbers[1], &settings->isolateSource) && source(numbers[3], &settings->timeoutSource) &&
           source(numbers[7], &settings->helperDocumentsSource) &&
           source(numbers[10], &settings->memorySource) && source(numbers[13], &settings->confineSource);
}

std::string HelperFileName() {
#if defined(_WIN32)
    return hostkit::Narrow(wire::kHelperName);
#else
    return wire::kHelperName;
#endif
}

}  // namespace protocol
}  // namespace qelhost
