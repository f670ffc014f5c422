// A source document served through HostSource.Read under a script of counts.
#ifndef QELALTF_HOSTKIT_SCRIPTED_SOURCE_H
#define QELALTF_HOSTKIT_SCRIPTED_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "addin_interface.h"
#include "non_copyable.h"

namespace hostkit {

// Each Read takes the next count of the script, when there is one: a count in 0..capacity
// delivers that many bytes (fewer when the document runs out), and any other count is returned as
// it stands, with nothing written. Past the script, Read delivers what fits.
class ScriptedSource : hostkit::NonCopyable {
public:
    explicit ScriptedSource(std::string bytes, std::vector<int32_t> script = {});

    HostSource* source() { return &source_; }

    int readCalls() const { return static_cast<int>(capacities_.size()); }
    const std::vector<int32_t>& capacities() const { return capacities_; }
    const std::vector<int32_t>& results() const { return results_; }
    size_t delivered() const { return position_; }

private:
    static int32_t ADDIN_CALL Read(HostSource* source, void* buffer, int32_t capacity);

    HostSource source_;
    std::string bytes_;
    std::vector<int32_t> script_;
    std::vector<int32_t> capacities_;
    std::vector<int32_t> results_;
    size_t position_ = 0;
};

}  // namespace hostkit

#endif
