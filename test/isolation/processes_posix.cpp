#include "processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "isolation/wire.h"
#include "module_loader.h"

namespace processes {
namespace {

// A process as /proc/PID/stat tells it: its name (at most 15 bytes), state and parent.
struct Status {
    bool exists = false;
    std::string name;
    char state = '?';
    int parent = 0;
};

Status StatusOf(int id) {
    Status status;
    std::ifstream file("/proc/" + std::to_string(id) + "/stat");
    std::string line;
    if (!std::getline(file, line)) return status;
    // The name is between the first '(' and the last ')': it may hold either.
    const size_t open = line.find('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return status;
    status.name = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    rest >> status.state >> status.parent;
    status.exists = static_cast<bool>(rest);
    return status;
}

// The entries of a folder of /proc whose names are numbers.
std::vector<int> NumberedEntries(const char* folder) {
    std::vector<int> numbers;
    DIR* directory = opendir(folder);
    if (directory == nullptr) return numbers;
    while (const dirent* entry = readdir(directory)) {
        char* end = nullptr;
        const long number = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0') numbers.push_back(static_cast<int>(number));
    }
    closedir(directory);
    return numbers;
}

}  // namespace

std::vector<Helper> HelpersOf(int parent) {
    std::vector<Helper> helpers;
    // The kernel keeps the first 15 bytes of a program's name.
    const std::string name = std::string(wire::kHelperName).substr(0, 15);
    for (int id : NumberedEntries("/proc")) {
        const Status status = StatusOf(id);
        if (status.exists && status.parent == parent && status.name == name)
            helpers.push_back(Helper{id, status.state == 'Z'});
    }
    return helpers;
}

HandleCount OpenHandles() {
    HandleCount handles{0, "the descriptors in /proc/self/fd", {}};
    for (int descriptor : NumberedEntries("/proc/self/fd")) {
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(descriptor);
        // The descriptor that read the folder is closed by now: it names nothing.
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length < 0) continue;
        handles.each.push_back(std::to_string(descriptor) + " " +
                               std::string(target, static_cast<size_t>(length)));
    }
    handles.count = static_cast<int>(handles.each.size());
    return handles;
}

int Threads() {
    return static_cast<int>(NumberedEntries("/proc/self/task").size());
}

struct Watched::Platform {
    int id = 0;
};

Watched::Watched(int id) : platform_(new Platform{id}) {}

Watched::~Watched() = default;

bool Watched::EndsWithin(int milliseconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const Status status = StatusOf(platform_->id);
        if (!status.exists || status.state == 'Z' || status.state == 'X') return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void Watched::Kill() {
    kill(platform_->id, SIGKILL);
}

}  // namespace processes
