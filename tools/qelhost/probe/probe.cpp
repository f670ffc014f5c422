#include "probe.h"

#include <chrono>
#include <memory>
#include <thread>

#include "addin_interface.h"
#include "channel.h"
#include "file_source.h"
#include "host_side.h"
#include "isolation/settings.h"
#include "module_loader.h"
#include "protocol.h"
#include "reading.h"
#include "road.h"
#include "scripted_source.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "wide_text.h"
#endif

namespace qelhost {
namespace probe {
namespace {

using protocol::Field;
using protocol::Step;
namespace message = protocol::message;

// The surroundings last told: a call that changes any of them is followed by the new ones.
Surroundings told;

void SaySurroundings(Surroundings now) {
    std::vector<std::string> fields = {message::kSurroundings};
    for (const auto& value : now) {
        fields.push_back(value.first);
        fields.push_back(value.second);
    }
    Say(fields);
    told = std::move(now);
}

void SaySurroundingsIfChanged() {
    Surroundings now = CurrentSurroundings();
    if (now != told) SaySurroundings(std::move(now));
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

int64_t AnswerOf(const void* pointer) {
    return pointer != nullptr ? 1 : 0;
}
int64_t AnswerOf(int32_t answer) {
    return answer;
}

// Tells the supervisor the call before it is made, and after it what it answered, the last error
// it left, its time and what it changed around the process; the last error is kept across the
// telling.
template <typename Call>
auto Told(Step step, Call call) {
    Say({message::kCall, Field(step)});
    const auto started = std::chrono::steady_clock::now();
    auto result = call();
    const auto took = std::chrono::steady_clock::now() - started;
    const uint32_t reason = loaded->LastError();
    Say({message::kReturn, Field(step), Field(AnswerOf(result)), Field(static_cast<int64_t>(reason)),
         Field(static_cast<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()))});
    SaySurroundingsIfChanged();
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

// A step that is no call of the table's (the load, the unload), told as one.
template <typename Work>
void AsStep(Step step, Work work) {
    Say({message::kCall, Field(step)});
    const auto started = std::chrono::steady_clock::now();
    work();
    const auto took = std::chrono::steady_clock::now() - started;
    Say({message::kReturn, Field(step), "0", "0",
         Field(static_cast<int64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()))});
    SaySurroundingsIfChanged();
}

// Where the conversion library's image lies in the process, from its module's address: its base
// and size, or zeros.
void LibraryImage(const std::string& path, uint64_t* base, uint64_t* size) {
    *base = 0;
    *size = 0;
#if defined(_WIN32)
    const HMODULE module = GetModuleHandleW(hostkit::Widen(path).c_str());
    if (module == nullptr) return;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    const auto* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const char*>(module) + dos->e_lfanew);
    *base = reinterpret_cast<uintptr_t>(module);
    *size = nt->OptionalHeader.SizeOfImage;
#else
    (void)path;
#endif
}

// The add-in as the probe holds it: loaded as the task says, called through kWrapped, unloaded as
// a step of its own.
class ProbedAddin {
public:
    bool Load(const protocol::Task& task) {
        module_ = std::make_unique<hostkit::AddinModule>();
        std::string error;
        bool ok = false;
        AsStep(Step::kLoad, [&] { ok = module_->Load(task.addin, &error, task.mode, task.hostFolder); });
        if (!ok || module_->entry() == nullptr) {
            // The loader does not say whose DllMain failed: each suspect loaded alone does, here,
            // where foreign code may run.
            std::string whose;
            if (hostkit::IsInitializationFailure(module_->loadError()) && !task.suspects.empty())
                AsStep(Step::kLoad, [&] { whose = hostkit::WhoseInitializationFailed(task.suspects); });
            Say({message::kNotLoaded, error, Field(static_cast<int64_t>(module_->loadError())), whose});
            return false;
        }
        loaded = module_.get();
        const std::string library = hostkit::AddinModule::LoadedModulePath(hostkit::kConversionLibraryName);
        uint64_t base = 0;
        uint64_t size = 0;
        LibraryImage(library, &base, &size);
        Say({message::kLoaded, Field(static_cast<int64_t>(module_->modeUsed())), library,
             Field(static_cast<int64_t>(base)), Field(static_cast<int64_t>(size))});
        return true;
    }
    // Unloads the add-in, and with it the conversion library, as its own step.
    void Unload() {
        if (module_ == nullptr) return;
        AsStep(Step::kUnload, [&] {
            module_.reset();
            loaded = nullptr;
        });
    }
    const AddinInterface& table() const { return kWrapped; }
    const hostkit::AddinModule& module() const { return *module_; }

private:
    std::unique_ptr<hostkit::AddinModule> module_;
};

// What a source served a call.
void SaySource(Step step, const hostkit::FileSource& source) {
    Say({message::kSource, Field(step), Field(source.delivered), Field(static_cast<int64_t>(source.reads)),
         Field(static_cast<int64_t>(source.largestCapacity)), source.ended ? "1" : "0",
         source.failed ? "1" : "0", source.error});
}

// The add-in asked once whether the file begins a document, from a source of its own: whether it
// said yes from a file that could be read.
bool AskRecognize(const ProbedAddin& addin, HostServices* instance, const std::string& path) {
    hostkit::FileSource source;
    std::string error;
    if (!source.Open(path, &error)) {
        source.failed = true;
        source.error = error;
        SaySource(Step::kRecognize, source);
        return false;
    }
    const int32_t answer = addin.table().Recognize(instance, &source.record, nullptr);
    SaySource(Step::kRecognize, source);
    return answer != 0 && !source.failed;
}

void ProbeRecognize(const ProbedAddin& addin, const protocol::Task& task) {
    HostServices services = PlainServices();
    HostServices* instance = addin.table().CreateInstance(&services, nullptr);
    if (instance == nullptr) return;
    AskRecognize(addin, instance, task.document);
    addin.table().DestroyInstance(instance);
}

// The text, chunk by chunk, to the supervisor, which writes it: the time it takes to write is not
// the add-in's.
void ReadOut(const ProbedAddin& addin, HostServices* instance, DocumentState* state) {
    hostkit::ReadOptions reading;
    reading.lastError = [&addin] { return addin.module().LastError(); };
    int64_t smallest = 0;
    int64_t largest = 0;
    const hostkit::ReadResult read =
        hostkit::ReadToEnd(addin.table(), instance, state, reading, [&](const TextChunk& chunk) {
            Say({message::kText,
                 std::string(static_cast<const char*>(chunk.data), static_cast<size_t>(chunk.length))});
            if (smallest == 0 || chunk.length < smallest) smallest = chunk.length;
            if (chunk.length > largest) largest = chunk.length;
            FreeChunk(chunk.data);
            return true;
        });
    if (read.untaken != nullptr) FreeChunk(read.untaken);
    for (const std::string& problem : read.problems) Say({message::kRule, problem});
    Say({message::kReading, Field(static_cast<int64_t>(read.end)), Field(static_cast<int64_t>(read.bytes)),
         Field(static_cast<int64_t>(read.chunks)), Field(smallest), Field(largest), Field(read.splits),
         Field(static_cast<int64_t>(read.last.reason)), Field(static_cast<int64_t>(read.calls))});
}

void ProbeExtract(const ProbedAddin& addin, const protocol::Task& task) {
    HostServices services = PlainServices();
    HostServices* instance = addin.table().CreateInstance(&services, nullptr);
    if (instance == nullptr) return;
    // Like a host, it opens only a document the add-in recognized.
    if (!AskRecognize(addin, instance, task.document)) {
        addin.table().DestroyInstance(instance);
        return;
    }
    hostkit::FileSource source;
    std::string error;
    if (!source.Open(task.document, &error)) {
        source.failed = true;
        source.error = error;
        SaySource(Step::kOpen, source);
        addin.table().DestroyInstance(instance);
        return;
    }
    DocumentState* state = addin.table().OpenDocument(instance, &source.record, nullptr, nullptr);
    SaySource(Step::kOpen, source);
    if (state != nullptr && !source.failed) ReadOut(addin, instance, state);
    if (state != nullptr) addin.table().CloseDocument(instance, state);
    addin.table().DestroyInstance(instance);
}

// A few bytes that begin no document, for the library to say no to.
constexpr char kProbeBytes[] =
    "qelhost doctor: a few bytes that begin no document, to see the library answer";

// How long DestroyInstance's helpers are given at most to be gone from the system's list.
constexpr uint32_t kHelpersGoneMilliseconds = 5000;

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
void ProbeDoctor(const ProbedAddin& addin, const protocol::Task& task) {
    HostServices services = PlainServices();
    HostServices* instance = addin.table().CreateInstance(&services, nullptr);
    if (instance == nullptr) return;
    hostkit::ScriptedSource bytes(std::string(kProbeBytes, sizeof kProbeBytes - 1));
    const int32_t answer = addin.table().Recognize(instance, bytes.source(), nullptr);
    const uint32_t reason = addin.module().LastError();
    const std::string helper = protocol::HelperFileName();
    SayHelpers("recognized", ChildProcessesNamed(helper));
    const int32_t destroyed = addin.table().DestroyInstance(instance);
    // Within half the time limit, which holds this wait as it holds a call.
    const uint32_t most = task.limitMilliseconds / 2 < kHelpersGoneMilliseconds ? task.limitMilliseconds / 2
                                                                                : kHelpersGoneMilliseconds;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(most);
    std::vector<int> left = ChildProcessesNamed(helper);
    while (!left.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        left = ChildProcessesNamed(helper);
    }
    SayHelpers("destroyed", left);
    // A document goes down the road only where the calls so far went through: otherwise no
    // document would give its text.
    if (!task.document.empty() && !protocol::RecognizeCouldNotAsk(answer, reason) && destroyed == 1)
        RunRoad(addin.table(), addin.module(), task.document);
}

}  // namespace

int RunProbe(const std::vector<std::string>& arguments) {
    protocol::Task task;
    if (arguments.size() < 3 || arguments.size() > 4 || arguments[1] != protocol::kProbeSwitch ||
        !OpenChannel(arguments[2]) || !ReadTask(&task))
        return 2;
    WatchSupervisor();
    ArmLastChance();
#if defined(_WIN32)
    AddVectoredExceptionHandler(1, DebugOutput);
#endif
    SaySurroundings(CurrentSurroundings());
    {
        ProbedAddin addin;
        if (addin.Load(task)) {
            // Isolation as the add-in will read it when it makes an instance, in this process.
            std::vector<std::string> settings = {message::kSettings};
            for (const std::string& field : protocol::SettingsFields(isolation::ReadSettings()))
                settings.push_back(field);
            Say(settings);
            if (task.command == "recognize") ProbeRecognize(addin, task);
            if (task.command == "extract") ProbeExtract(addin, task);
            if (task.command == "check") RunRoad(addin.table(), addin.module(), task.document);
            if (task.command == "doctor") ProbeDoctor(addin, task);
            // "load": the load alone, for where a host's load finds the conversion library.
        }
        addin.Unload();
    }
    Say({message::kFinished});
    // Nothing of the add-in's or its library's runs after this: no handler at exit, no unloading
    // again.
    EndNow(0);
}

}  // namespace probe
}  // namespace qelhost
