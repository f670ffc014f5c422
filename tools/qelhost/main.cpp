// qelhost's entry: the probe, when its supervisor started it so (protocol::kProbeSwitch), else the
// supervisor, with the command line the user gave.
#include <string>
#include <vector>

#include "probe/probe.h"
#include "protocol/protocol.h"
#include "supervisor/console.h"
#include "supervisor/qelhost.h"

namespace {

int Run(const std::vector<std::string>& arguments) {
    if (arguments.size() > 1 && arguments[1] == qelhost::protocol::kProbeSwitch)
        return qelhost::probe::RunProbe(arguments);
    return qelhost::RunCommandLine(arguments);
}

}  // namespace

#if defined(_WIN32)
int wmain(int argc, wchar_t** argv) {
    return Run(qelhost::Utf8Arguments(argc, argv));
}
#else
int main(int argc, char** argv) {
    return Run(qelhost::Utf8Arguments(argc, argv));
}
#endif
