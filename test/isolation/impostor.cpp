// A helper program that stands where QELALTF-convert stands and breaks the protocol when a document
// asks it to: it starts the real helper (QELALTF-convert-real, beside it) with the add-in's own
// mechanism, passes the add-in's requests to it and its replies back, and misbehaves on the way
// where the document's header line holds ";helper=MODE":
//   answer-twice    the reply, twice, in one write
//   wrong-kind      the reply, with the other kind
//   garbage         4 MiB of bytes that are no reply
//   grandchild-exit starts a process that lingers (this program with --linger FILE, which writes
//                   its process id into FILE), then ends without a reply
// Its first messages misbehave once when its HELLO control is "MODE:FILE" and FILE exists (FILE is
// then removed): "short" sends a part of the Hello and ends; "none" ends without a Hello;
// "refused", "absent" and "strange" send, in the real helper's Confinement's place, one that says
// the system refused its file access, one that says the system has none, and one that reports a
// layer twice. Its LINGER control names the file a grandchild writes its id into.
// The controls: natively files beside it, impostor-<host's process id>-hello and -linger, since a
// helper is started with an environment of the add-in's making; on Windows the variables
// QEL_IMPOSTOR_HELLO and QEL_IMPOSTOR_LINGER.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "contained/process.h"
#include "helper/helper.h"
#include "isolation/wire.h"

#if defined(_WIN32)
#include <windows.h>

#include <tlhelp32.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#if defined(_WIN32)
HANDLE channel = nullptr;

bool Transfer(bool reading, void* bytes, size_t count) {
    auto* at = static_cast<char*>(bytes);
    while (count > 0) {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        const DWORD most = static_cast<DWORD>(count);
        BOOL done = reading ? ReadFile(channel, at, most, nullptr, &overlapped)
                            : WriteFile(channel, at, most, nullptr, &overlapped);
        DWORD moved = 0;
        if (done || GetLastError() == ERROR_IO_PENDING)
            done = GetOverlappedResult(channel, &overlapped, &moved, TRUE);
        CloseHandle(overlapped.hEvent);
        if (!done || moved == 0) return false;
        at += moved;
        count -= moved;
    }
    return true;
}

std::string OwnPath() {
    wchar_t path[MAX_PATH * 2];
    GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
    return std::filesystem::path(path).u8string();
}
#else
int channel = -1;

bool Transfer(bool reading, void* bytes, size_t count) {
    auto* at = static_cast<char*>(bytes);
    while (count > 0) {
        const ssize_t moved = reading ? recv(channel, at, count, 0) : send(channel, at, count, MSG_NOSIGNAL);
        if (moved <= 0) return false;
        at += moved;
        count -= static_cast<size_t>(moved);
    }
    return true;
}

std::string OwnPath() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}
#endif

bool Read(void* bytes, size_t count) {
    return Transfer(true, bytes, count);
}
bool Write(const void* bytes, size_t count) {
    return Transfer(false, const_cast<void*>(bytes), count);
}

// The MODE of a ";helper=MODE" option in the header line of `bytes`, or "".
std::string ModeIn(const std::string& bytes) {
    const std::string line = bytes.substr(0, bytes.find('\n'));
    const size_t at = line.find(";helper=");
    if (at == std::string::npos) return "";
    const size_t start = at + 8;
    const size_t end = line.find_first_of(";\r", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string ModeOf(const wire::Request& request) {
    if (request.kind == wire::kRecognize)
        return ModeIn(
            std::string(reinterpret_cast<const char*>(request.bytes), static_cast<size_t>(request.count)));
    std::ifstream document(request.documentPath, std::ios::binary);
    char head[256] = {};
    document.read(head, sizeof head - 1);
    return ModeIn(std::string(head, static_cast<size_t>(document.gcount())));
}

// The process that started this one: the suite's, whose add-in started its helper.
unsigned long HostId() {
#if defined(_WIN32)
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    unsigned long host = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId()) host = entry.th32ParentProcessID;
    }
    CloseHandle(snapshot);
    return host;
#else
    return static_cast<unsigned long>(getppid());
#endif
}

// A control the suite set for this run ("hello", "linger"), or "": a file beside the program, named
// for the suite's process (a confined helper gets no variable of the host's).
std::string Control(const char* name) {
    const std::filesystem::path file = std::filesystem::u8path(OwnPath()).parent_path() /
                                       ("impostor-" + std::to_string(HostId()) + "-" + name);
    std::ifstream in(file);
    std::string value;
    std::getline(in, value);
    return value;
}

// Whether the first messages are to misbehave as `mode` this once.
bool HelloMisbehaves(const char* mode) {
    const std::string value = Control("hello");
    if (value.empty()) return false;
    const size_t colon = value.find(':');
    if (colon == std::string::npos || value.substr(0, colon) != mode) return false;
    std::error_code error;
    return std::filesystem::remove(std::filesystem::u8path(value.substr(colon + 1)), error);
}

// Starts this program again, lingering, in no job of ours.
void StartGrandchild() {
    const std::string linger = Control("linger");
    if (linger.empty()) return;
    const char* file = linger.c_str();
#if defined(_WIN32)
    std::wstring line = L"\"" + std::filesystem::u8path(OwnPath()).wstring() + L"\" --linger \"" +
                        std::filesystem::u8path(file).wstring() + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started = {};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                       &startup, &started)) {
        CloseHandle(started.hThread);
        CloseHandle(started.hProcess);
    }
#else
    const std::string self = OwnPath();
    const char* argv[] = {self.c_str(), "--linger", file, nullptr};
    pid_t child = 0;
    posix_spawn(&child, self.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ);
#endif
    // Until it has said who it is, so that the test can watch it.
    for (int i = 0; i < 500 && !std::filesystem::exists(std::filesystem::u8path(file)); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

int Linger(const char* file) {
#if defined(_WIN32)
    const unsigned long id = GetCurrentProcessId();
#else
    const unsigned long id = static_cast<unsigned long>(getpid());
#endif
    const std::string temporary = std::string(file) + ".part";
    {
        std::ofstream out(std::filesystem::u8path(temporary));
        out << id;
    }
    std::filesystem::rename(std::filesystem::u8path(temporary), std::filesystem::u8path(file));
    std::this_thread::sleep_for(std::chrono::seconds(120));
    return 0;
}

// Serves the add-in through the real helper: the exit code.
int Impersonate(const helper::Arguments<char>& arguments) {
    // Decided as it starts: a helper started ahead of need meets only the marker of its own time.
    const bool noHello = HelloMisbehaves("none");
    const bool shortHello = HelloMisbehaves("short");
    const bool refused = HelloMisbehaves("refused");
    const bool absent = HelloMisbehaves("absent");
    const bool strange = HelloMisbehaves("strange");
    const std::filesystem::path real =
        std::filesystem::path(OwnPath()).parent_path() /
        ("QELALTF-convert-real" + std::filesystem::path(OwnPath()).extension().string());
    std::vector<std::string> words = {wire::kChannelSwitch, "{channel}",
                                      wire::kLibrarySwitch, arguments.library,
                                      wire::kIdleSwitch,    std::to_string(arguments.idleSeconds),
                                      wire::kMemorySwitch,  std::to_string(arguments.memoryMiB)};
    // The real helper confined as this one was asked to be.
    if (arguments.workspace != nullptr)
        words.insert(words.end(), {wire::kWorkspaceSwitch, arguments.workspace});
    if (arguments.confine) words.insert(words.end(), {wire::kConfineSwitch, "1"});
#if defined(_WIN32)
    const std::wstring program = real.wstring();
    std::vector<std::wstring> texts;
    for (const std::string& word : words) texts.push_back(std::filesystem::u8path(word).wstring());
#else
    const std::string program = real.string();
    const std::vector<std::string>& texts = words;
#endif
    std::vector<const contained::PathChar*> pointers;
    for (const auto& text : texts) pointers.push_back(text.c_str());
    const contained::Program started = {program.c_str(), pointers.data(), static_cast<int>(pointers.size()),
                                        nullptr, false};
    contained::Process inner = {};
    DWORD detail = 0;
    if (contained::StartProcess(started, &inner, &detail) != ERROR_SUCCESS) return 10;
    const contained::Deadline patient = {contained::Now(), 60000};
    wire::Confinement confinement = {};
    if (contained::Receive(&inner, &confinement, sizeof confinement, patient) != contained::Transfer::kDone)
        return 11;
    if (refused || absent || strange) {
        for (wire::LayerReport& layer : confinement.layers) layer = {};
        confinement.layers[0] = {wire::kLayerFileAccess, refused ? wire::kRefused : wire::kAbsent,
                                 refused ? 1u : 38u};
        if (strange) confinement.layers[1] = confinement.layers[0];
    }
    if (!Write(&confinement, sizeof confinement)) return 0;
    wire::Hello hello = {};
    if (contained::Receive(&inner, &hello, sizeof hello, patient) != contained::Transfer::kDone) return 11;
    if (noHello) return 0;
    if (shortHello) {
        Write(&hello, sizeof hello / 2);
        return 0;
    }
    if (!Write(&hello, sizeof hello)) return 0;
    for (;;) {
        wire::Request request = {};
        if (!Read(&request, sizeof request)) return 0;
        const std::string mode = ModeOf(request);
        if (mode == "grandchild-exit") {
            StartGrandchild();
            return 0;
        }
        const contained::Deadline deadline = {contained::Now(), 600000};
        wire::Reply reply = {};
        if (contained::Send(&inner, &request, sizeof request, deadline) != contained::Transfer::kDone ||
            contained::Receive(&inner, &reply, sizeof reply, deadline) != contained::Transfer::kDone)
            return 12;
        if (mode == "answer-twice") {
            const wire::Reply twice[2] = {reply, reply};
            if (!Write(twice, sizeof twice)) return 0;
            continue;
        }
        if (mode == "wrong-kind")
            reply.kind = reply.kind == wire::kConvert ? wire::kRecognize : wire::kConvert;
        if (mode == "garbage") {
            const std::vector<unsigned char> garbage(4u << 20, 0xA5);
            Write(garbage.data(), garbage.size());
            return 0;
        }
        if (!Write(&reply, sizeof reply)) return 0;
    }
}

}  // namespace

int main(int argc, char** argv) {
#if !defined(_WIN32)
    signal(SIGPIPE, SIG_IGN);
#endif
    if (argc == 3 && std::strcmp(argv[1], "--linger") == 0) return Linger(argv[2]);
    helper::Arguments<char> arguments = {};
    if (!helper::ParseArguments(argc, argv, &arguments)) return 2;
#if defined(_WIN32)
    channel = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(arguments.channel));
    SetHandleInformation(channel, HANDLE_FLAG_INHERIT, 0);
#else
    channel = static_cast<int>(arguments.channel);
#endif
    return Impersonate(arguments);
}
