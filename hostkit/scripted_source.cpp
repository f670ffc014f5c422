#include "scripted_source.h"

#include <algorithm>
#include <cstring>

namespace hostkit {

ScriptedSource::ScriptedSource(std::string bytes, std::vector<int32_t> script)
    : source_{this, nullptr, nullptr, &Read}, bytes_(std::move(bytes)), script_(std::move(script)) {}

int32_t ADDIN_CALL ScriptedSource::Read(HostSource* record, void* buffer, int32_t capacity) {
    auto* self = static_cast<ScriptedSource*>(record->hostWord0);
    const size_t call = self->capacities_.size();
    self->capacities_.push_back(capacity);
    const size_t remaining = self->bytes_.size() - self->position_;
    int32_t count = static_cast<int32_t>(std::min<size_t>(std::max(capacity, 0), remaining));
    if (call < self->script_.size()) {
        const int32_t scripted = self->script_[call];
        if (scripted < 0 || scripted > capacity) {
            self->results_.push_back(scripted);
            return scripted;
        }
        count = static_cast<int32_t>(std::min<size_t>(scripted, remaining));
    }
    if (count > 0) std::memcpy(buffer, self->bytes_.data() + self->position_, count);
    self->position_ += count;
    self->results_.push_back(count);
    return count;
}

}  // namespace hostkit
