// This program again, as a host is started: by the add-in's own mechanism for a contained process,
// so that nothing of it outlives the suite. Killing it ends it alone, as the system ends a host that
// is killed; what it started must end by the add-in's doing, which is what the suite watches.
#include <filesystem>

#include "contained/process.h"
#include "module_loader.h"
#include "processes.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <signal.h>
#endif

namespace processes {

struct Copy::Platform {
    contained::Process process = {};
};

Copy::Copy() = default;

Copy::~Copy() {
    if (platform_ != nullptr) contained::End(&platform_->process, 0);
}

bool Copy::Start(const std::string& argument, std::string* error) {
#if defined(_WIN32)
    const std::wstring program = std::filesystem::u8path(hostkit::ProgramPath()).wstring();
    const std::wstring word = std::filesystem::u8path(argument).wstring();
#else
    const std::string program = hostkit::ProgramPath();
    const std::string& word = argument;
#endif
    const contained::PathChar* arguments[] = {word.c_str()};
    const contained::Program copy = {program.c_str(), arguments, 1, nullptr, true};
    std::unique_ptr<Platform> started(new Platform);
    DWORD detail = 0;
    if (contained::StartProcess(copy, &started->process, &detail) != ERROR_SUCCESS) {
        *error = "cannot start " + hostkit::ProgramPath() + ": system code " + std::to_string(detail);
        return false;
    }
    id_ = static_cast<int>(started->process.id);
    platform_ = std::move(started);
    return true;
}

bool Copy::Running() {
    contained::Ending ending = {};
    return platform_ != nullptr && !contained::EndsWithin(&platform_->process, 0, &ending);
}

void Copy::Kill() {
    if (platform_ == nullptr) return;
#if defined(_WIN32)
    TerminateProcess(platform_->process.process, 9);
#else
    kill(platform_->process.process, SIGKILL);
#endif
    contained::Ending ending = {};
    contained::EndsWithin(&platform_->process, 10000, &ending);
}

}  // namespace processes
