#include "probe.h"

#include <cstdlib>
#include <memory>

#include "addin_interface.h"
#include "child_process.h"
#include "host_platform.h"
#include "host_services.h"
#include "isolation_report.h"
#include "module_loader.h"
#include "probe_protocol.h"
#include "reading.h"
#include "road.h"
#include "scripted_source.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace qelhost {
namespace {

constexpr const char* kProbeMark = "--qelhost-probe";

void Say(const std::vector<std::string>& fields) {
    hostkit::child::Send(EncodeMessage(fields));
}

#if defined(_WIN32)
// What the add-in tells on the debugger output, passed to the supervisor: its own lines, which
// begin "QELALTF: " (a helper's crash, with the exception's code). OutputDebugString raises these
// codes for a debugger to see the text; after this handler they go on to the system's own
// handling, as they would without it.
constexpr DWORD kDebugPrint = 0x40010006;      // DBG_PRINTEXCEPTION_C: length, ANSI text
constexpr DWORD kDebugPrintWide = 0x4001000A;  // DBG_PRINTEXCEPTION_WIDE_C: length, UTF-16 text
constexpr char kAddinMark[] = "QELALTF: ";

LONG CALLBACK DebugOutput(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD& record = *pointers->ExceptionRecord;
    const bool wide = record.ExceptionCode == kDebugPrintWide;
    if ((!wide && record.ExceptionCode != kDebugPrint) || record.NumberParameters < 2 ||
        record.ExceptionInformation[1] == 0) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const size_t length = static_cast<size_t>(record.ExceptionInformation[0]);
    std::string text;
    if (wide) {
        const auto* chars = reinterpret_cast<const wchar_t*>(record.ExceptionInformation[1]);
        for (size_t i = 0; i < length && i < 1024 && chars[i] != L'\0'; ++i)
            text += chars[i] < 0x80 ? static_cast<char>(chars[i]) : '?';
    } else {
        const auto* chars = reinterpret_cast<const char*>(record.ExceptionInformation[1]);
        for (size_t i = 0; i < length && i < 1024 && chars[i] != '\0'; ++i) text += chars[i];
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // A wide line is raised again as ANSI where no debugger took it: told once.
    static std::string last;
    if (text.compare(0, sizeof kAddinMark - 1, kAddinMark) == 0 && text != last) {
        last = text;
        Say({message::kTold, text});
    }
    return EXCEPTION_CONTINUE_SEARCH;
}
#endif

// The loaded add-in, whose table the probe calls only through the wrapped one. One probe loads one
// add-in on one thread, so the wrappers find it here.
const hostkit::AddinModule* loaded = nullptr;

// Tells the supervisor the call before it is made and that it returned after, keeping the last
// error the add-in left across the telling.
template <typename Call>
auto Told(Step step, Call call) {
    Say({message::kCall, Field(step)});
    auto result = call();
    const uint32_t reason = loaded->LastError();
    Say({message::kReturn, Field(step)});
    loaded->SetLastError(reason);
    return result;
}

HostServices* ADDIN_CALL WrappedCreateInstance(HostServices* services, void* reserved) {
    return Told(Step::kCreateInstance, [&] { return loaded->table().CreateInstance(services, reserved); });
}
int32_t ADDIN_CALL WrappedRecognize(void* instance, HostSource* source, void* reserved) {
    return Told(Step::kRecognize, [&] { return loaded->table().Recognize(instance, source, reserved); });
}
DocumentState* ADDIN_CALL WrappedOpenDocument(HostServices* instance, HostSource* source, void* reserved1,
                                              void* reserved2) {
    return Told(Step::kOpen,
                [&] { return loaded->table().OpenDocument(instance, source, reserved1, reserved2); });
}
int32_t ADDIN_CALL WrappedCloseDocument(HostServices* instance, DocumentState* document) {
    return Told(Step::kClose, [&] { return loaded->table().CloseDocument(instance, document); });
}
int32_t ADDIN_CALL WrappedReadText(HostServices* instance, DocumentState* document, TextChunk* chunk) {
    return Told(Step::kRead, [&] { return loaded->table().ReadText(instance, document, chunk); });
}
int32_t ADDIN_CALL WrappedDestroyInstance(HostServices* instance) {
    return Told(Step::kDestroy, [&] { return loaded->table().DestroyInstance(instance); });
}
int32_t ADDIN_CALL WrappedNoop(void* reserved) {
    return loaded->table().Noop(reserved);
}

constexpr AddinInterface kWrapped = {
    WrappedCreateInstance, WrappedRecognize,       WrappedOpenDocument, WrappedCloseDocument,
    WrappedReadText,       WrappedDestroyInstance, WrappedNoop};

// The add-in as the probe holds it: loaded as the task says, called through kWrapped, unloaded as
// a step of its own.
class ProbedAddin {
public:
    bool Load(const ProbeTask& task) {
        module_ = std::make_unique<hostkit::AddinModule>();
        std::string error;
        Say({message::kCall, Field(Step::kLoad)});
        const bool ok = module_->Load(task.load.addinPath, &error, task.load.mode, task.load.hostFolder);
        Say({message::kReturn, Field(Step::kLoad)});
        if (!ok || module_->entry() == nullptr) {
            // The loader does not say whose DllMain failed: each suspect loaded alone does, here,
            // where foreign code may run.
            std::string whose;
            if (hostkit::IsInitializationFailure(module_->loadError()) && !task.suspects.empty()) {
                Say({message::kCall, Field(Step::kLoad)});
                whose = hostkit::WhoseInitializationFailed(task.suspects);
                Say({message::kReturn, Field(Step::kLoad)});
            }
            Say({message::kNotLoaded, error, Field(module_->loadError()), whose});
            return false;
        }
        loaded = module_.get();
        Say({message::kLoaded, Field(static_cast<int64_t>(module_->modeUsed())),
             hostkit::AddinModule::LoadedModulePath(kConversionLibraryName)});
        return true;
    }
    // Unloads the add-in, and with it the conversion library, as its own step.
    void Unload() {
        if (module_ == nullptr) return;
        Say({message::kCall, Field(Step::kUnload)});
        module_.reset();
        loaded = nullptr;
        Say({message::kReturn, Field(Step::kUnload)});
    }
    const AddinInterface& table() const { return kWrapped; }
    const hostkit::AddinModule& module() const { return *module_; }

private:
    std::unique_ptr<hostkit::AddinModule> module_;
};

// The add-in asked once whether the file begins a document, from a source of its own; answers
// whether it said yes.
bool AskRecognize(const ProbedAddin& addin, HostServices* instance, const std::string& path) {
    FileSource source;
    std::string error;
    if (!source.Open(path, &error)) {
        Say({message::kRecognized, "0", "0", "1", error});
        return false;
    }
    const int32_t answer = addin.table().Recognize(instance, &source.record, nullptr);
    const uint32_t reason = addin.module().LastError();
    Say({message::kRecognized, Field(answer), Field(reason), source.failed ? "1" : "0",
         source.failed ? "cannot read " + path + ": " + source.error : ""});
    return answer != 0 && !source.failed;
}

// An instance over malloc and free.
HostServices* MakeInstance(const ProbedAddin& addin, HostServices* services) {
    HostServices* instance = addin.table().CreateInstance(services, nullptr);
    Say({message::kInstance, instance != nullptr ? "1" : "0", Field(addin.module().LastError())});
    return instance;
}

void Destroy(const ProbedAddin& addin, HostServices* instance) {
    const int32_t destroyed = addin.table().DestroyInstance(instance);
    Say({message::kDestroyed, Field(destroyed), Field(addin.module().LastError())});
}

void ProbeRecognize(const ProbedAddin& addin, const ProbeTask& task) {
    HostServices services = PlainServices();
    HostServices* instance = MakeInstance(addin, &services);
    if (instance == nullptr) return;
    AskRecognize(addin, instance, task.file);
    Destroy(addin, instance);
}

// The text, chunk by chunk, to the supervisor, which writes it: the time it takes to write is not
// the add-in's.
void ReadOut(const ProbedAddin& addin, HostServices* instance, DocumentState* state) {
    hostkit::ReadOptions reading;
    reading.lastError = [&addin] { return addin.module().LastError(); };
    const hostkit::ReadResult read =
        hostkit::ReadToEnd(addin.table(), instance, state, reading, [&](const TextChunk& chunk) {
            Say({message::kText,
                 std::string(static_cast<const char*>(chunk.data), static_cast<size_t>(chunk.length))});
            FreeChunk(chunk.data);
            return true;
        });
    if (read.untaken != nullptr) FreeChunk(read.untaken);
    Say({message::kReadEnd, Field(static_cast<int64_t>(read.end)), Field(static_cast<int64_t>(read.bytes)),
         Field(static_cast<int64_t>(read.chunks)), Field(read.last.reason),
         read.problems.empty() ? "" : read.problems.front()});
}

void ProbeExtract(const ProbedAddin& addin, const ProbeTask& task) {
    HostServices services = PlainServices();
    HostServices* instance = MakeInstance(addin, &services);
    if (instance == nullptr) return;
    // Like a host, it opens only a document the add-in recognized.
    if (!AskRecognize(addin, instance, task.file)) {
        Destroy(addin, instance);
        return;
    }
    FileSource source;
    std::string error;
    if (!source.Open(task.file, &error)) {
        Say({message::kOpened, "0", "0", "1", error});
        Destroy(addin, instance);
        return;
    }
    DocumentState* state = addin.table().OpenDocument(instance, &source.record, nullptr, nullptr);
    const uint32_t reason = addin.module().LastError();
    Say({message::kOpened, state != nullptr ? "1" : "0", Field(reason), source.failed ? "1" : "0",
         source.failed ? "cannot read " + task.file + ": " + source.error : ""});
    if (state != nullptr && !source.failed) ReadOut(addin, instance, state);
    if (state != nullptr) {
        const int32_t closed = addin.table().CloseDocument(instance, state);
        Say({message::kClosed, closed == 1 ? "1" : "0", Field(addin.module().LastError())});
    }
    Destroy(addin, instance);
}

// A few bytes that begin no document, for the library to say no to.
constexpr char kProbeBytes[] =
    "qelhost doctor: a few bytes that begin no document, to see the library answer";

// How long DestroyInstance's helpers are given to be gone from the system's list.
constexpr double kHelpersGoneMilliseconds = 5000;

// The add-in's helpers that run now, as children of this process.
void SayHelpers(const char* after, const std::vector<int>& helpers) {
    std::string ids;
    for (const int id : helpers) ids += (ids.empty() ? "" : " ") + std::to_string(id);
    Say({message::kHelpers, after, ids});
}

// Doctor's calls: an instance, the library asked once to recognize a few bytes, the instance
// destroyed; with a document, its whole road. Which helper processes run after the recognition
// and after the instance is gone tells whether the library was called in one, and whether the
// instance ended it.
void ProbeDoctor(const ProbedAddin& addin, const ProbeTask& task) {
    HostServices services = PlainServices();
    HostServices* instance = MakeInstance(addin, &services);
    if (instance == nullptr) return;
    hostkit::ScriptedSource bytes(std::string(kProbeBytes, sizeof kProbeBytes - 1));
    const int32_t answer = addin.table().Recognize(instance, bytes.source(), nullptr);
    const uint32_t reason = addin.module().LastError();
    Say({message::kRecognized, Field(answer), Field(reason), "0", ""});
    const std::string helper = HelperFileName();
    SayHelpers("recognized", ChildProcessesNamed(helper));
    const int32_t destroyed = addin.table().DestroyInstance(instance);
    Say({message::kDestroyed, Field(destroyed), Field(addin.module().LastError())});
    std::vector<int> left = ChildProcessesNamed(helper);
    for (const double until = NowMilliseconds() + kHelpersGoneMilliseconds;
         !left.empty() && NowMilliseconds() < until; left = ChildProcessesNamed(helper)) {
#if defined(_WIN32)
        Sleep(50);
#else
        usleep(50000);
#endif
    }
    SayHelpers("destroyed", left);
    // A document goes down the road only where the calls so far went through: otherwise no
    // document would give its text, and the supervisor says so.
    const bool couldAsk = !RecognizeCouldNotAsk(answer, reason);
    if (!task.file.empty() && couldAsk && destroyed == 1) RunRoad(addin.table(), addin.module(), task.file);
}

}  // namespace

std::vector<std::string> ProbeArguments(const ProbeTask& task) {
    std::vector<std::string> arguments = {kProbeMark,
                                          task.command,
                                          task.file,
                                          task.load.addinPath,
                                          task.load.addinNamed ? "1" : "0",
                                          hostkit::LoadModeName(task.load.mode),
                                          task.load.hostFolder};
    arguments.insert(arguments.end(), task.suspects.begin(), task.suspects.end());
    return arguments;
}

bool TakeProbeArguments(const std::vector<std::string>& arguments, ProbeTask* task) {
    if (arguments.size() < 8 || arguments[1] != kProbeMark) return false;
    task->command = arguments[2];
    task->file = arguments[3];
    task->load.addinPath = arguments[4];
    task->load.addinNamed = arguments[5] == "1";
    const std::string& mode = arguments[6];
    task->load.mode = mode == "plain"     ? hostkit::LoadMode::kPlain
                      : mode == "altered" ? hostkit::LoadMode::kAltered
                                          : hostkit::LoadMode::kSafe;
    task->load.hostFolder = arguments[7];
    task->suspects.assign(arguments.begin() + 8, arguments.end());
    return true;
}

int RunProbe(const ProbeTask& task) {
#if defined(_WIN32)
    AddVectoredExceptionHandler(1, DebugOutput);
#endif
    {
        ProbedAddin addin;
        if (addin.Load(task)) {
            // Isolation as the add-in will read it when it makes an instance, in this process.
            std::vector<std::string> isolation = {message::kIsolation};
            for (const std::string& field : SettingsFields(isolation::ReadSettings()))
                isolation.push_back(field);
            Say(isolation);
            if (task.command == "recognize") ProbeRecognize(addin, task);
            if (task.command == "extract") ProbeExtract(addin, task);
            if (task.command == "check") RunRoad(addin.table(), addin.module(), task.file);
            if (task.command == "doctor") ProbeDoctor(addin, task);
            // "load": the load alone, for where a host's load finds QELTEXT.dll.
        }
        addin.Unload();
    }
    Say({message::kFinished});
    // Nothing of the add-in's or its library's runs after this: no handler at exit, no unloading
    // again.
#if defined(_WIN32)
    TerminateProcess(GetCurrentProcess(), 0);
#endif
    _exit(0);
}

}  // namespace qelhost
