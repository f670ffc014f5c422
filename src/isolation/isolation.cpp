// Conversion in helper processes: the isolated instances, the helpers they keep, and what a call
// through a helper answers.
#include "isolation/isolation.h"

#include <string.h>

#include "contained/number_text.h"
#include "isolation/helper.h"
#include "isolation/line.h"
#include "isolation/settings.h"
#include "isolation/wire.h"

namespace isolation {
namespace {

// The helpers an instance keeps idle for its next documents; more documents at once start more
// helpers, which end after their call.
constexpr int kIdleHelpers = 8;
// A helper without a request for this long ends itself; the add-in takes none that has been idle
// for half as long, so that it never hands a request to one that is just ending.
constexpr DWORD kIdleSeconds = 300;
constexpr DWORD kLongestIdleMilliseconds = kIdleSeconds * 1000 / 2;

struct IdleHelper {
    bool held;
    DWORD since;
    Helper helper;
};

// An isolated instance: the host's five words first, as every entry reads them.
struct Instance {
    HostServices services;
    Instance* next;  // the process's isolated instances
    Settings settings;
    DWORD unusable;  // why no helper can be started (no helper file): ERROR_SUCCESS if one can
    DWORD unusableDetail;
    Paths paths;
    IdleHelper idle[kIdleHelpers];
};

// One lock for the list of isolated instances and their idle helpers, held only to take or put
// one: never while a helper starts, is spoken to or ends.
int lockWord = 0;
Instance* instances = nullptr;
// Set once an instance has been made with isolation off: a Recognize given no isolated instance
// then calls the library in the host's process without reading the settings again.
int offSeen = 0;
// The number of the last request sent, by any instance: a reply to an earlier request never
// matches a later one.
uint32_t lastNumber = 0;

class Locked {
public:
    Locked() {
        while (__atomic_exchange_n(&lockWord, 1, __ATOMIC_ACQUIRE) != 0) LetOthersRun();
    }
    ~Locked() { __atomic_store_n(&lockWord, 0, __ATOMIC_RELEASE); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

Instance* FindInstance(const void* pointer) {
    // With no isolated instance, as whenever isolation is off, no lock is taken.
    if (pointer == nullptr || __atomic_load_n(&instances, __ATOMIC_ACQUIRE) == nullptr) return nullptr;
    Locked locked;
    for (Instance* instance = instances; instance != nullptr; instance = instance->next) {
        if (instance == pointer) return instance;
    }
    return nullptr;
}

uint32_t NextNumber() {
    uint32_t number;
    do {
        number = __atomic_add_fetch(&lastNumber, 1, __ATOMIC_RELAXED);
    } while (number == 0);
    return number;
}

// What a call was doing, for what is told.
const char* Doing(uint32_t kind) {
    return kind == wire::kRecognize ? "while recognizing a document" : "while converting a document";
}

// The ways a helper's channel breaks the protocol, for what is told.
enum class Breach {
    kNone,
    kHelloCutShort,  // the channel closed within the Hello
    kNoHello,        // the helper ended before its Hello
    kStrangeHello,   // not a Hello of any helper of ours
    kStrangeReply,   // not a reply of any helper of ours
    kOtherKind,      // a reply of another kind than the request's
    kOtherNumber,    // a reply to another request
    kUnasked,        // bytes after the reply, or while no request was made
    kChannelClosed,  // the helper closed its channel but did not end
};

const char* BreachText(Breach breach) {
    switch (breach) {
        case Breach::kHelloCutShort: return "its channel closed in the middle of its first message";
        case Breach::kNoHello:
            return "it ended before it said whether it had loaded the conversion library (the library ended "
                   "it "
                   "while it loaded, or the program is not this package's helper)";
        case Breach::kStrangeHello: return "its first message is not one this add-in's helper sends";
        case Breach::kStrangeReply: return "it answered with a message that is no reply";
        case Breach::kOtherKind: return "it answered a request of another kind than the one made";
        case Breach::kOtherNumber: return "it answered another request than the one made";
        case Breach::kUnasked: return "it wrote to its channel what the add-in did not ask for";
        case Breach::kChannelClosed: return "it closed its channel but did not end";
        default: return "";
    }
}

// Everything said about one failure.
struct Failure {
    DWORD reason;
    DWORD detail;       // the system's code, the exception's code or signal, or the exit code
    DWORD id;           // the helper's process id; 0 when it did not start
    Breach breach;      // for ADDIN_ERROR_HELPER_BROKE_PROTOCOL
    bool whileLoading;  // before its Hello: the library was being loaded
};

// A helper's failure: tells it, and answers its reason.
DWORD Failed(const Failure& failure, uint32_t kind, DWORD limitMilliseconds) {
    Line line;
    line.Text("QELALTF: ");
    const char* doing = failure.whileLoading ? "while it loaded in a new helper" : Doing(kind);
    switch (failure.reason) {
        case ADDIN_ERROR_LIBRARY_CRASHED:
            line.Text("the conversion library crashed with ").Text(kCrashWord).Text(" ");
            if (kCrashCodeInHex) {
                line.Hex(failure.detail);
            } else {
                line.Decimal(failure.detail);
            }
            line.Text(" ").Text(doing).Text(", in its helper process (id ").Decimal(failure.id);
            line.Text("); the host goes on");
            break;
        case ADDIN_ERROR_LIBRARY_ENDED_PROCESS:
            line.Text("the conversion library ended its helper process (id ").Decimal(failure.id);
            line.Text(") with exit code ")
                .Decimal(failure.detail)
                .Text(" ")
                .Text(doing)
                .Text("; the host goes on");
            break;
        case ADDIN_ERROR_LIBRARY_TIMED_OUT:
            line.Text("the conversion library did not answer within ").Decimal(limitMilliseconds / 1000);
            line.Text(" s ").Text(doing).Text("; its helper process (id ").Decimal(failure.id);
            line.Text(") was ended, and the host goes on");
            break;
        case ADDIN_ERROR_HELPER_CHANNEL_FAILED:
            line.Text(
                    "the system failed the add-in's own read or write on the channel to its helper process "
                    "QELALTF-convert (id ")
                .Decimal(failure.id)
                .Text(") ")
                .Text(doing)
                .Text(" (system error ")
                .Decimal(failure.detail)
                .Text("); the add-in ended the helper, and the host goes on");
            break;
        case ADDIN_ERROR_HELPER_BROKE_PROTOCOL:
            line.Text("the add-in ended its helper process QELALTF-convert (id ").Decimal(failure.id);
            line.Text(") ").Text(Doing(kind)).Text(": ").Text(BreachText(failure.breach));
            if (failure.breach != Breach::kNoHello)
                line.Text(
                    " (the conversion library in it, or a program in its place, wrote into its channel)");
            line.Text("; the host goes on");
            break;
        case ADDIN_ERROR_HELPER_MISSING:
            line.Text(
                    "conversion is isolated, but the helper process QELALTF-convert cannot be found beside "
                    "the "
                    "add-in (system error ")
                .Decimal(failure.detail)
                .Text("): install the whole package again");
            break;
        case ADDIN_ERROR_HELPER_MISMATCHED:
            line.Text(
                "the helper process QELALTF-convert beside the add-in is of another width or version: "
                "install the whole package of the host's width again");
            break;
        case ADDIN_ERROR_HELPER_LIBRARY_NOT_LOADED:
            line.Text(
                    "the helper process QELALTF-convert could not load the conversion library (system error ")
                .Decimal(failure.detail)
                .Text(")");
            break;
        default:
            line.Text(
                    "the system refused to start the helper process QELALTF-convert, or to contain it "
                    "(system "
                    "error ")
                .Decimal(failure.detail)
                .Text(")");
            break;
    }
    Tell(line.c_str());
    return failure.reason;
}

DWORD Refused(DWORD reason, DWORD detail, uint32_t kind) {
    return Failed({reason, detail, 0, Breach::kNone, false}, kind, 0);
}

// Ends a helper that broke the protocol, and says so.
DWORD Broke(Helper* helper, Breach breach, uint32_t kind) {
    const DWORD id = helper->id;
    End(helper, 0);
    return Failed({ADDIN_ERROR_HELPER_BROKE_PROTOCOL, 0, id, breach, false}, kind, 0);
}

// Why a helper's call failed once its transfer did not go through, the helper ended: the deadline
// passed, or the helper ended (by the library's doing: a crash, an exit), or it closed its channel.
DWORD Lost(Helper* helper, Transfer transfer, uint32_t kind, DWORD limitMilliseconds, bool whileLoading,
           Breach cutShort) {
    const DWORD id = helper->id;
    if (transfer == Transfer::kFailed) {
        // The add-in's own call failed: the helper may be sound, but its conversation is lost.
        const DWORD code = helper->failure;
        End(helper, 0);
        return Failed({ADDIN_ERROR_HELPER_CHANNEL_FAILED, code, id, Breach::kNone, whileLoading}, kind,
                      limitMilliseconds);
    }
    if (transfer == Transfer::kTimedOut) {
        End(helper, 0);
        return Failed({ADDIN_ERROR_LIBRARY_TIMED_OUT, 0, id, Breach::kNone, whileLoading}, kind,
                      limitMilliseconds);
    }
    const Ending ending = End(helper, kGraceMilliseconds);
    if (ending.endedByUs)
        return Failed({ADDIN_ERROR_HELPER_BROKE_PROTOCOL, 0, id, cutShort, whileLoading}, kind,
                      limitMilliseconds);
    return Failed({ending.crashed ? ADDIN_ERROR_LIBRARY_CRASHED : ADDIN_ERROR_LIBRARY_ENDED_PROCESS,
                   ending.code, id, Breach::kNone, whileLoading},
                  kind, limitMilliseconds);
}

// The platform's characters of an ASCII text (at most 15 characters).
void PlatformText(const char* text, PathChar* out) {
    int i = 0;
    for (; text[i] != '\0' && i < 15; ++i) out[i] = static_cast<PathChar>(text[i]);
    out[i] = 0;
}

}  // namespace

DWORD Start(const Paths& paths, DWORD idleSeconds, Helper* helper, DWORD* detail) {
    PathChar channelSwitch[16];
    PathChar librarySwitch[16];
    PathChar idleSwitch[16];
    PathChar idle[contained::kMostDigits + 1];
    contained::NumberText(idle, idleSeconds);
    PlatformText(wire::kChannelSwitch, channelSwitch);
    PlatformText(wire::kLibrarySwitch, librarySwitch);
    PlatformText(wire::kIdleSwitch, idleSwitch);
    const PathChar* arguments[] = {channelSwitch, kChannelMark, librarySwitch,
                                   paths.library, idleSwitch,   idle};
    const Program program = {paths.helper, arguments, 6, nullptr, false};
    helper->served = 0;
    helper->number = 0;
    helper->greeted = false;
    return StartProcess(program, helper, detail);
}

namespace {

// Reads a started helper's Hello before the deadline: ERROR_SUCCESS with the helper running and
// its library loaded, or why not (the helper then ended). Loading the library runs the library's
// code.
DWORD Greet(Helper* helper, uint32_t kind, const Deadline& deadline) {
    wire::Hello hello = {};
    const Transfer transfer = Receive(helper, &hello, sizeof hello, deadline);
    if (transfer == Transfer::kEnded) {
        // Ended before its Hello, or within it: what ended it is the system's answer. A helper
        // that ended by itself without a Hello may be the library's doing while it loaded, or no
        // helper of ours: the protocol's breach is told, never an exit code taken for a reason.
        const DWORD id = helper->id;
        const Ending ending = End(helper, kGraceMilliseconds);
        if (ending.crashed)
            return Failed({ADDIN_ERROR_LIBRARY_CRASHED, ending.code, id, Breach::kNone, true}, kind, 0);
        return Failed({ADDIN_ERROR_HELPER_BROKE_PROTOCOL, 0, id,
                       ending.endedByUs ? Breach::kHelloCutShort : Breach::kNoHello, true},
                      kind, 0);
    }
    if (transfer != Transfer::kDone) return Lost(helper, transfer, kind, deadline.limit, true, Breach::kNone);
    if (hello.magic != wire::kMagic) return Broke(helper, Breach::kStrangeHello, kind);
    const DWORD id = helper->id;
    if (hello.version != wire::kVersion || hello.pointerBits != sizeof(void*) * 8 ||
        hello.start == wire::kUsage) {
        End(helper, 0);
        return Failed({ADDIN_ERROR_HELPER_MISMATCHED, 0, id, Breach::kNone, true}, kind, 0);
    }
    if (hello.start == wire::kLibraryNotLoaded) {
        End(helper, 0);
        return Failed({ADDIN_ERROR_HELPER_LIBRARY_NOT_LOADED, hello.detail, id, Breach::kNone, true}, kind,
                      0);
    }
    if (hello.start != wire::kStarted || hello.reserved != 0)
        return Broke(helper, Breach::kStrangeHello, kind);
    helper->greeted = true;
    return ERROR_SUCCESS;
}

// Starts a helper and reads its Hello before the deadline.
DWORD StartHelper(const Paths& paths, uint32_t kind, const Deadline& deadline, Helper* helper) {
    DWORD detail = 0;
    const DWORD reason = Start(paths, kIdleSeconds, helper, &detail);
    if (reason != ERROR_SUCCESS) return Refused(reason, detail, kind);
    return Greet(helper, kind, deadline);
}

// What a call in a helper came to: the library's answer (ERROR_SUCCESS), a failure's reason, or
// kStale: the helper answered an earlier request of its own, so that the call itself was never
// answered (the helper is then ended, and the call may be made again in a new one).
constexpr DWORD kStale = 0xFFFFFFFEu;

// Makes one call of the library in `helper` before the deadline: ERROR_SUCCESS with its answer in
// `*result`, or why not (the helper then ended). The helper is clean when it returns ERROR_SUCCESS:
// it still runs, and nothing is on its channel but what the next request will ask for.
DWORD Call(Helper* helper, wire::Request* request, const Deadline& deadline, int32_t* result) {
    const DWORD earlier = helper->number;
    request->number = NextNumber();
    helper->number = request->number;
    Transfer transfer = Send(helper, request, sizeof *request, deadline);
    wire::Reply reply = {};
    if (transfer == Transfer::kDone) transfer = Receive(helper, &reply, sizeof reply, deadline);
    if (transfer != Transfer::kDone)
        return Lost(helper, transfer, request->kind, deadline.limit, false, Breach::kChannelClosed);
    if (reply.magic != wire::kMagic) return Broke(helper, Breach::kStrangeReply, request->kind);
    if (reply.number != request->number) {
        if (earlier != 0 && reply.number == earlier && reply.kind <= wire::kConvert) {
            End(helper, 0);
            return kStale;
        }
        return Broke(helper, Breach::kOtherNumber, request->kind);
    }
    if (reply.kind != request->kind) return Broke(helper, Breach::kOtherKind, request->kind);
    if (Unasked(*helper)) return Broke(helper, Breach::kUnasked, request->kind);
    if (!Running(*helper)) {
        // Ended right after its reply: the answer is not to be trusted.
        const DWORD id = helper->id;
        const Ending ending = End(helper, kGraceMilliseconds);
        return Failed({ending.crashed ? ADDIN_ERROR_LIBRARY_CRASHED : ADDIN_ERROR_LIBRARY_ENDED_PROCESS,
                       ending.code, id, Breach::kNone, false},
                      request->kind, deadline.limit);
    }
    ++helper->served;
    *result = reply.result;
    return ERROR_SUCCESS;
}

// Takes an idle helper of the instance, ending those that have been idle too long, have ended, or
// hold on their channel what nobody asked for: true with one in `helper`, false when none is left.
bool TakeIdle(Instance* instance, Helper* helper) {
    Helper stale[kIdleHelpers];
    int staleCount = 0;
    bool taken = false;
    {
        Locked locked;
        const DWORD now = Now();
        for (IdleHelper& idle : instance->idle) {
            if (!idle.held) continue;
            // One started ahead of need has its Hello, and nothing else, still to come.
            const bool usable = now - idle.since <= kLongestIdleMilliseconds && Running(idle.helper) &&
                                (!idle.helper.greeted || !Unasked(idle.helper));
            if (usable && !taken) {
                *helper = idle.helper;
                taken = true;
            } else if (!usable) {
                stale[staleCount++] = idle.helper;
            } else {
                continue;
            }
            idle.held = false;
        }
    }
    for (int i = 0; i < staleCount; ++i) End(&stale[i], 0);
    return taken;
}

// Puts a helper among the instance's idle ones: false when they are full.
bool Keep(Instance* instance, const Helper& helper) {
    Locked locked;
    for (IdleHelper& idle : instance->idle) {
        if (idle.held) continue;
        idle.held = true;
        idle.since = Now();
        idle.helper = helper;
        return true;
    }
    return false;
}

// Gives a helper that answered cleanly back to the instance's idle ones; ends it when they are full
// or when it has served its documents, and then starts the next one ahead of need, so that its
// start and its library's load happen while the host does other work. A helper started ahead that
// cannot start is not told now: the call that takes it is told why.
void GiveBack(Instance* instance, Helper* helper) {
    const DWORD most = instance->settings.helperDocuments;
    const bool spent = most != 0 && helper->served >= most;
    if (!spent && Keep(instance, *helper)) return;
    End(helper, 0);
    if (!spent) return;
    Helper next;
    DWORD detail = 0;
    if (Start(instance->paths, kIdleSeconds, &next, &detail) == ERROR_SUCCESS && !Keep(instance, next))
        End(&next, 0);
}

// One call of the library through a helper of the instance (or, without an instance, a helper of
// the call's own), within the call's limit and the grace for ending a helper.
DWORD CallThrough(Instance* instance, const Settings& settings, wire::Request* request, uint64_t bytes,
                  int32_t* result) {
    const Deadline deadline = {Now(), TimeLimitMilliseconds(settings, bytes)};
    if (instance == nullptr) {
        DWORD detail = 0;
        Paths paths;
        const DWORD reason = FindPaths(&paths, &detail);
        if (reason != ERROR_SUCCESS) return Refused(reason, detail, request->kind);
        Helper helper;
        DWORD answered = StartHelper(paths, request->kind, deadline, &helper);
        if (answered == ERROR_SUCCESS) answered = Call(&helper, request, deadline, result);
        if (answered == ERROR_SUCCESS) End(&helper, 0);
        return answered;
    }
    if (instance->unusable != ERROR_SUCCESS)
        return Refused(instance->unusable, instance->unusableDetail, request->kind);
    Helper helper;
    if (TakeIdle(instance, &helper)) {
        if (!helper.greeted) {
            const DWORD greeted = Greet(&helper, request->kind, deadline);
            if (greeted != ERROR_SUCCESS) return greeted;
        }
        const DWORD answered = Call(&helper, request, deadline, result);
        if (answered == ERROR_SUCCESS) GiveBack(instance, &helper);
        if (answered != kStale) return answered;
        // A late reply of its last call was left on its channel: this call goes to a new helper.
        Line line;
        line.Text("QELALTF: a helper process QELALTF-convert (id ").Decimal(helper.id);
        line.Text(") answered a request twice; the add-in ended it and asked a new helper");
        Tell(line.c_str());
    }
    DWORD answered = StartHelper(instance->paths, request->kind, deadline, &helper);
    if (answered == ERROR_SUCCESS) answered = Call(&helper, request, deadline, result);
    if (answered == ERROR_SUCCESS) GiveBack(instance, &helper);
    return answered;
}

// Copies a path into a request's field; false when it does not fit.
bool CopyPath(char* field, const char* path) {
    const size_t length = strlen(path);
    if (length >= static_cast<size_t>(wire::kPathBytes)) return false;
    memcpy(field, path, length + 1);
    return true;
}

}  // namespace

DWORD MakeIsolatedInstance(HostServices* services, HostServices** made) {
    const Settings settings = ReadSettings();
    TellPassedOver(settings);
    if (!settings.isolate) {
        __atomic_store_n(&offSeen, 1, __ATOMIC_RELAXED);
        return kInHostProcess;
    }
    auto* instance = static_cast<Instance*>(services->Allocate(services, sizeof(Instance)));
    if (instance == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    memset(instance, 0, sizeof *instance);
    memcpy(&instance->services, services, sizeof(HostServices));
    instance->settings = settings;
    instance->unusable = FindPaths(&instance->paths, &instance->unusableDetail);
    {
        Locked locked;
        instance->next = instances;
        __atomic_store_n(&instances, instance, __ATOMIC_RELEASE);
    }
    *made = &instance->services;
    return ERROR_SUCCESS;
}

bool EndIsolatedInstance(HostServices* pointer) {
    Instance* instance = nullptr;
    {
        Locked locked;
        for (Instance** link = &instances; *link != nullptr; link = &(*link)->next) {
            if (*link != static_cast<const void*>(pointer)) continue;
            instance = *link;
            __atomic_store_n(link, instance->next, __ATOMIC_RELEASE);
            break;
        }
    }
    if (instance == nullptr) return false;
    for (IdleHelper& idle : instance->idle) {
        if (idle.held) End(&idle.helper, 0);
        idle.held = false;
    }
    return true;
}

DWORD RecognizeIsolated(const void* pointer, const void* bytes, int32_t count, int32_t* answer) {
    Instance* instance = FindInstance(pointer);
    Settings settings;
    if (instance != nullptr) {
        settings = instance->settings;
    } else {
        // Given no isolated instance: isolation as the settings say now, unless every instance so
        // far was made with it off and none with it on is alive.
        bool anyIsolated;
        {
            Locked locked;
            anyIsolated = instances != nullptr;
        }
        if (!anyIsolated && __atomic_load_n(&offSeen, __ATOMIC_RELAXED) != 0) return kInHostProcess;
        settings = ReadSettings();
        TellPassedOver(settings);
        if (!settings.isolate) return kInHostProcess;
    }
    wire::Request request;
    memset(&request, 0, sizeof request);
    request.magic = wire::kMagic;
    request.kind = wire::kRecognize;
    request.count = count;
    memcpy(request.bytes, bytes, static_cast<size_t>(count));
    return CallThrough(instance, settings, &request, 0, answer);
}

DWORD ConvertIsolated(HostServices* pointer, const char* documentPath, const char* textPath, uint64_t bytes,
                      int32_t* status) {
    Instance* instance = FindInstance(pointer);
    if (instance == nullptr) return kInHostProcess;
    wire::Request request;
    memset(&request, 0, sizeof request);
    request.magic = wire::kMagic;
    request.kind = wire::kConvert;
    // The temporary paths are MAX_PATH at most, as the fields are.
    if (!CopyPath(request.documentPath, documentPath) || !CopyPath(request.textPath, textPath))
        return ADDIN_ERROR_TEMP_FOLDER_TOO_LONG;
    return CallThrough(instance, instance->settings, &request, bytes, status);
}

}  // namespace isolation
