#include "probe_protocol.h"

#include <cstdlib>

#include "addin_reason.h"
#include "installation.h"
#include "module_loader.h"

namespace qelhost {

std::string StepText(Step step) {
    switch (step) {
        case Step::kStarting: return "before the add-in was loaded";
        case Step::kLoad: return "while the add-in and its conversion library were loaded";
        case Step::kCreateInstance: return "when asked to create an instance";
        case Step::kRecognize: return "when asked to recognize a document";
        case Step::kOpen: return "when asked to open and convert a document";
        case Step::kRead: return "when asked for the text";
        case Step::kClose: return "when asked to close a document";
        case Step::kDestroy: return "when asked to destroy an instance";
        case Step::kUnload:
            return std::string("when the add-in and ") + kConversionLibraryName + " were unloaded";
        case Step::kBetweenCalls: return "between two calls of the add-in";
    }
    return "";
}

bool LibraryStep(Step step) {
    return step == Step::kRecognize || step == Step::kOpen;
}

bool RecognizeCouldNotAsk(int32_t answer, uint32_t reason) {
    return answer == 0 && reason != hostkit::kErrorSuccess && reason != hostkit::AddinModule::kNoLastError;
}

std::string EncodeMessage(const std::vector<std::string>& fields) {
    std::string bytes;
    for (const std::string& field : fields) bytes += std::to_string(field.size()) + ":" + field;
    return bytes;
}

bool DecodeMessage(const std::string& bytes, std::vector<std::string>* fields) {
    fields->clear();
    size_t at = 0;
    while (at < bytes.size()) {
        size_t length = 0;
        size_t digits = 0;
        while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && digits < 10) {
            length = length * 10 + static_cast<size_t>(bytes[at] - '0');
            ++at;
            ++digits;
        }
        if (digits == 0 || at >= bytes.size() || bytes[at] != ':') return false;
        ++at;
        if (length > bytes.size() - at) return false;
        fields->push_back(bytes.substr(at, length));
        at += length;
    }
    return !fields->empty();
}

std::string Field(Step step) {
    return std::to_string(static_cast<int>(step));
}

std::string Field(int64_t number) {
    return std::to_string(number);
}

Step StepOf(const std::string& field) {
    const long step = std::strtol(field.c_str(), nullptr, 10);
    if (step < static_cast<long>(Step::kStarting) || step > static_cast<long>(Step::kBetweenCalls))
        return Step::kBetweenCalls;
    return static_cast<Step>(step);
}

int64_t NumberOf(const std::string& field) {
    return std::strtoll(field.c_str(), nullptr, 10);
}

}  // namespace qelhost
