// The helper started as the add-in starts it, by the add-in's own mechanism (isolation/
// helper_process.h): its channel the one handle of ours it inherits, contained, and watched until
// it ends. Its job leaves an exception nobody handles to the helper's own last-chance handler,
// which these tests are about.
#include "helper_process.h"

#include <filesystem>

#include "addin_reason.h"
#include "contained/process.h"
#include "crash_words.h"
#include "isolation/wire.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "contained/confinement_windows.h"
#else
#include <unistd.h>

#include <climits>
#endif

// Only an exited ending falls past the switch: a running or signalled one is told at once.
std::string Describe(const Ending& ending) {
    switch (ending.kind) {
        case Ending::Kind::kRunning: return "still running";
        case Ending::Kind::kSignaled: return "ended by " + hostkit::SignalText(static_cast<int>(ending.code));
        case Ending::Kind::kExited: break;
    }
    // The lookup runs for every exited code, but only Windows uses it, where an exit code can be
    // the code of the exception that ended the process; an empty answer leaves the plain "exited
    // with code" wording.
    const std::string exception = hostkit::ExceptionText(ending.code);
#if defined(_WIN32)
    if (!exception.empty()) return "ended by " + exception;
#endif
    return "exited with code " + std::to_string(ending.code);
}

std::string ProgramFolder() {
#if defined(_WIN32)
    wchar_t path[MAX_PATH * 2];
    // The length returned counts the characters written, so it bounds the string instead of a
    // terminator.
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
    // parent_path drops the program's own name, and the trailing "/" lets callers append a file
    // name directly.
    return std::filesystem::path(std::wstring(path, length)).parent_path().u8string() + "/";
#else
    char path[PATH_MAX];
    // readlink writes no terminator, so the returned length alone bounds the path; failure (-1) or
    // an empty result falls back to "./".
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return "./";
    return std::filesystem::path(std::string(path, static_cast<size_t>(length))).parent_path().string() + "/";
#endif
}

namespace {

// Text in the platform's characters, from UTF-8.
std::basic_string<contained::PathChar> Platform(const std::string& text) {
#if defined(_WIN32)
    return std::filesystem::u8path(text).wstring();
#else
    // Here PathChar is char, so UTF-8 text passes through unchanged.
    return text;
#endif
}

contained::Deadline Within(int milliseconds) {
    // A deadline in the form contained's transfers take: the moment it starts and how long it
    // lasts.
    return {contained::Now(), static_cast<DWORD>(milliseconds)};
}

}  // namespace

// started tells a record that StartProcess filled from a zeroed one, so the destructor and Wait
// leave an unstarted helper alone; workspace is kept only for workspace().
struct HelperProcess::Platform {
    contained::Process process = {};
    bool started = false;
#if defined(_WIN32)
    std::string workspace;
#endif
};

HelperProcess::HelperProcess() : platform_(new Platform) {}

HelperProcess::~HelperProcess() {
    // Only a record that StartProcess filled is ended.
    if (platform_->started) contained::End(&platform_->process, 0);
}

bool HelperProcess::Start(const std::vector<std::string>& arguments, std::string* error,
                          const std::string& folder) {
    // The leading :: is needed: inside a member of HelperProcess, a bare Platform would name the
    // nested struct rather than the conversion function.
    const auto program = ::Platform(ProgramFolder()) + wire::kHelperName;
    const auto workingFolder = ::Platform(folder);
    std::vector<std::basic_string<contained::PathChar>> words;
    for (const std::string& argument : arguments) words.push_back(::Platform(argument));
    std::vector<const contained::PathChar*> pointers;
    // The pointers point into `words`, which must stay unchanged until StartProcess has used them.
    for (const auto& word : words) pointers.push_back(word.c_str());
    const contained::Program started = {program.c_str(), pointers.data(), static_cast<int>(pointers.size()),
                                        folder.empty() ? nullptr : workingFolder.c_str(), true};
    // StartProcess puts the system's own code in `detail`, beside the reason it returns, and the
    // error message reports both.
    DWORD detail = 0;
    const DWORD reason = contained::StartProcess(started, &platform_->process, &detail);
    if (reason != ERROR_SUCCESS) {
        *error = "the helper could not be started: " + hostkit::ReasonName(reason) + ", system code " +
                 std::to_string(detail);
        return false;
    }
    // Set only on success, so a failed start is never ended or waited on.
    platform_->started = true;
    return true;
}

#if defined(_WIN32)
bool HelperProcess::StartConfined(const std::string& program, const std::vector<std::string>& arguments,
                                  const std::string& parent, DWORD memoryMiB, std::string* error) {
    // Counts starts across this process, so each confined start gets a new folder: workspace-1,
    // workspace-2, and so on.
    static int workspaces = 0;
    contained::HelperIdentity identity;
    // The identity comes first because the workspace's security is built for it, and the process
    // is later started under it.
    DWORD code = contained::MakeHelperIdentity(&identity);
    if (code != ERROR_SUCCESS) {
        *error = "no identity for the helper: system code " + std::to_string(code);
        return false;
    }
    SECURITY_ATTRIBUTES security;
    // The security descriptor lives in `buffer` and `security` refers to it, so the buffer must
    // outlive CreateDirectoryW.
    unsigned char buffer[contained::kWorkspaceSecurityBytes];
    // Recorded before the folder is made, so both the error and workspace() name it even when
    // creation fails.
    platform_->workspace = parent + "\\workspace-" + std::to_string(++workspaces);
    const std::wstring workspace = ::Platform(platform_->workspace);
    if (!contained::WorkspaceSecurity(identity, &security, buffer, sizeof buffer) ||
        !CreateDirectoryW(workspace.c_str(), &security)) {
        *error = "no workspace " + platform_->workspace + ": system code " + std::to_string(GetLastError());
        return false;
    }
    const auto path = ::Platform(ProgramFolder() + program);
    std::vector<std::wstring> words;
    for (const std::string& argument : arguments) words.push_back(::Platform(argument));
    std::vector<const wchar_t*> pointers;
    for (const auto& word : words) pointers.push_back(word.c_str());
    // No working folder is passed, so the helper keeps this program's.
    contained::Program started = {path.c_str(), pointers.data(), static_cast<int>(pointers.size()), nullptr,
                                  true};
    started.confined = true;
    started.workspace = workspace.c_str();
    started.memoryMiB = memoryMiB;
    // `identity` is local and must outlive StartProcess; `code` is reused to carry the start's
    // system code.
    started.identity = &identity;
    const DWORD reason = contained::StartProcess(started, &platform_->process, &code);
    if (reason != ERROR_SUCCESS) {
        *error = "the confined start failed: " + hostkit::ReasonName(reason) + ", system code " +
                 std::to_string(code);
        return false;
    }
    platform_->started = true;
    return true;
}

std::string HelperProcess::workspace() const {
    // Empty unless StartConfined has run.
    return platform_->workspace;
}
#endif

bool HelperProcess::Send(const void* bytes, size_t count) {
    // Each send gets a fixed ten-second deadline; any outcome other than kDone, whether the
    // channel ended or the time ran out, is false.
    return contained::Send(&platform_->process, bytes, count, Within(10000)) == contained::Transfer::kDone;
}

bool HelperProcess::Receive(void* bytes, size_t count, int milliseconds) {
    return contained::Receive(&platform_->process, bytes, count, Within(milliseconds)) ==
           contained::Transfer::kDone;
}

void HelperProcess::CloseChannel() {
    // The helper sees its channel close; the tests expect it then to exit with kExitChannelClosed.
    contained::CloseChannel(&platform_->process);
}

Ending HelperProcess::Wait(int milliseconds) {
    contained::Ending ending = {};
    // A helper that was never started, or still runs when the wait ends, gives a default Ending,
    // which is kRunning.
    if (!platform_->started ||
        !contained::EndsWithin(&platform_->process, static_cast<DWORD>(milliseconds), &ending))
        return Ending();
#if defined(_WIN32)
    // On Windows every end counts as an exit: the exception's code is the exit code, and Describe
    // names it.
    return Ending::Exited(ending.code);
#else
    return ending.crashed ? Ending::Signaled(ending.code) : Ending::Exited(ending.code);
#endif
}

contained::Process* HelperProcess::record() {
    // The record stays owned by this object and is valid only while the object lives.
    return &platform_->process;
}
