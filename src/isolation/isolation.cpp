// Conversion in helper processes: the isolated instances, the helpers they keep, and what a call
// through a helper answers.
#include "isolation/isolation.h"

#include <string.h>

#include "contained/number_text.h"
#include "isolation/helper.h"
#include "isolation/line.h"
#include "isolation/settings.h"
#include "isolation/wire.h"
#include "isolation/workspace.h"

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
    bool ending;  // taken out to be ended: the slot is neither free nor usable
    DWORD since;
    Helper helper;
    Workspace workspace;  // the helper's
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
    kHelloCutShort,       // the channel closed within the Hello
    kNoHello,             // the helper ended before its Hello
    kStrangeHello,        // not a Hello of any helper of ours
    kStrangeReply,        // not a reply of any helper of ours
    kOtherKind,           // a reply of another kind than the request's
    kOtherNumber,         // a reply to another request
    kUnasked,             // bytes after the reply, or while no request was made
    kChannelClosed,       // the helper closed its channel but did not end
    kStrangeConfinement,  // its report of its confinement is not one a helper of ours sends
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
        case Breach::kStrangeConfinement:
            return "its report of how it is confined is not one this add-in's helper sends";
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
    uint32_t layer;     // for ADDIN_ERROR_HELPER_CONFINEMENT_REFUSED: the wire::Layer refused
};

// A layer of a helper's confinement, for what is told.
const char* LayerText(uint32_t layer) {
    switch (layer) {
        case wire::kLayerRestrictedToken: return "a restricted token";
        case wire::kLayerLowIntegrity: return "a low integrity level";
        case wire::kLayerJob: return "its job's limits";
        case wire::kLayerFileAccess: return "file access (Landlock)";
        case wire::kLayerSystemCalls: return "a system call filter (seccomp)";
        case wire::kLayerMemoryLimit: return "its memory limit";
        case wire::kLayerNoNewPrivileges: return "no new privileges";
        case wire::kLayerNotDumpable: return "not dumpable";
        default: return "an unknown layer";
    }
}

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
        case ADDIN_ERROR_HELPER_CONFINEMENT_REFUSED:
            line.Text("the system refused to confine the helper process QELALTF-convert (id ")
                .Decimal(failure.id);
            line.Text(") by ").Text(LayerText(failure.layer)).Text(" (system error ").Decimal(failure.detail);
            line.Text(
                "), so the document was not converted; ConfineHelper set to 0 converts unconfined on "
                "purpose");
            break;
        case ADDIN_ERROR_HELPER_OUT_OF_MEMORY:
            line.Text("the conversion library took all the memory its helper process (id ")
                .Decimal(failure.id);
            line.Text(") may take, ").Decimal(failure.detail).Text(" MiB (HelperMemoryMiB), ").Text(doing);
            line.Text("; the helper was ended, and the host goes on");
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
    return Failed({reason, detail, 0, Breach::kNone, false, 0}, kind, 0);
}

// Ends a helper that broke the protocol, and says so.
DWORD Broke(Helper* helper, Breach breach, uint32_t kind) {
    const DWORD id = helper->id;
    End(helper, 0);
    return Failed({ADDIN_ERROR_HELPER_BROKE_PROTOCOL, 0, id, breach, false, 0}, kind, 0);
}

// Whether a helper that ended by itself (a crash, an exit) had its library run out of the memory it
// may take. Windows: its job's word that it asked past its cap. Natively: the system's word on the
// most it held resident, taken with its end, within a quarter of its cap (its code, its stacks and
// its libraries take address space that is never all resident). A library that asks natively for
// more than is left in one request and is refused at once is not told so: its own answer to that
// refusal (a crash, an abort, a refused document) is.
bool RanOutOfMemory(const Helper& helper, const Ending& ending) {
#if defined(_WIN32)
    return helper.memoryMiB != 0 && ending.overMemory;
#else
    (void)ending;
    return helper.memoryMiB != 0 && helper.peakKiB / 3 >= helper.memoryMiB * 1024u / 4;
#endif
}

// A helper that ended by itself: its library crashed, ended it, or ran out of memory.
DWORD EndedByItself(const Helper& helper, const Ending& ending, DWORD id, uint32_t kind, bool whileLoading,
                    DWORD limitMilliseconds) {
    if (RanOutOfMemory(helper, ending))
        return Failed(
            {ADDIN_ERROR_HELPER_OUT_OF_MEMORY, helper.memoryMiB, id, Breach::kNone, whileLoading, 0}, kind,
            limitMilliseconds);
    return Failed({ending.crashed ? ADDIN_ERROR_LIBRARY_CRASHED : ADDIN_ERROR_LIBRARY_ENDED_PROCESS,
                   ending.code, id, Breach::kNone, whileLoading, 0},
                  kind, limitMilliseconds);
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
        return Failed({ADDIN_ERROR_HELPER_CHANNEL_FAILED, code, id, Breach::kNone, whileLoading, 0}, kind,
                      limitMilliseconds);
    }
    if (transfer == Transfer::kTimedOut) {
        End(helper, 0);
        return Failed({ADDIN_ERROR_LIBRARY_TIMED_OUT, 0, id, Breach::kNone, whileLoading, 0}, kind,
                      limitMilliseconds);
    }
    const Ending ending = End(helper, kGraceMilliseconds);
    if (ending.endedByUs)
        return Failed({ADDIN_ERROR_HELPER_BROKE_PROTOCOL, 0, id, cutShort, whileLoading, 0}, kind,
                      limitMilliseconds);
    return EndedByItself(*helper, ending, id, kind, whileLoading, limitMilliseconds);
}

// The platform's characters of an ASCII text (at most 15 characters).
void PlatformText(const char* text, PathChar* out) {
    int i = 0;
    for (; text[i] != '\0' && i < 15; ++i) out[i] = static_cast<PathChar>(text[i]);
    out[i] = 0;
}

// Starts a conversion helper that may write `workspace` alone (none: nothing), confined and capped
// as the settings say: it sends its Confinement, then its Hello once it has loaded the library.
DWORD Start(const Paths& paths, const Settings& settings, const Workspace* workspace, Helper* helper,
            DWORD* detail) {
    PathChar switches[5][16];
    PathChar idle[contained::kMostDigits + 1];
    PathChar memory[contained::kMostDigits + 1];
    contained::NumberText(idle, kIdleSeconds);
    contained::NumberText(memory, settings.memoryMiB);
    PlatformText(wire::kChannelSwitch, switches[0]);
    PlatformText(wire::kLibrarySwitch, switches[1]);
    PlatformText(wire::kIdleSwitch, switches[2]);
    PlatformText(wire::kMemorySwitch, switches[3]);
    PlatformText(wire::kWorkspaceSwitch, switches[4]);
    PathChar confineSwitch[16];
    PathChar on[2] = {'1', 0};
    PlatformText(wire::kConfineSwitch, confineSwitch);
    const PathChar* arguments[12] = {switches[0], kChannelMark, switches[1], paths.library,
                                     switches[2], idle,         switches[3], memory};
    int count = 8;
    if (settings.confine) {
        arguments[count++] = confineSwitch;
        arguments[count++] = on;
    }
    if (workspace != nullptr) {
        arguments[count++] = switches[4];
        arguments[count++] = PlatformName(*workspace);
    }
    Program program = {paths.helper, arguments, count, nullptr, false};
    // Its standard handles and environment are the confinement's too: an administrator who turned
    // confinement off gets the helper of before, with the host's.
    program.confined = settings.confine;
    program.workspace = workspace != nullptr ? PlatformName(*workspace) : nullptr;
    program.memoryMiB = settings.memoryMiB;
#if defined(_WIN32)
    if (workspace != nullptr) program.identity = &workspace->identity;
#endif
    const DWORD started = StartProcess(program, helper, detail);
    helper->served = 0;
    helper->number = 0;
    helper->greeted = false;
    helper->memoryMiB = settings.memoryMiB;
    return started;
}

// A helper that ended before its first messages were whole: what ended it is the system's answer.
// A helper that ended by itself without a Hello may be the library's doing while it loaded, or no
// helper of ours: the protocol's breach is told, never an exit code taken for a reason.
DWORD EndedBeforeHello(Helper* helper, uint32_t kind) {
    const DWORD id = helper->id;
    const Ending ending = End(helper, kGraceMilliseconds);
    if (ending.crashed) return EndedByItself(*helper, ending, id, kind, true, 0);
    return Failed({ADDIN_ERROR_HELPER_BROKE_PROTOCOL, 0, id,
                   ending.endedByUs ? Breach::kHelloCutShort : Breach::kNoHello, true, 0},
                  kind, 0);
}

// Whether each layer of each state has been told in this process, by Layer and LayerState; and
// whether confinement turned off has been.
int toldLayers[wire::kLayerNotDumpable + 1][wire::kTurnedOff + 1] = {};
int toldTurnedOff = 0;

// What a helper's Confinement says, as the add-in judges it.
enum class Judged { kConfined, kMalformed, kRefused };

// Judges a Confinement whose magic and version have been read: kRefused with the first layer
// refused in `refused`. A layer the system lacks, or that the administrator turned off, is told
// once per process and the document converts.
Judged Judge(const wire::Confinement& confinement, wire::LayerReport* refused) {
    bool seen[wire::kLayerNotDumpable + 1] = {};
    const wire::LayerReport* first = nullptr;
    for (const wire::LayerReport& report : confinement.layers) {
        if (report.layer == wire::kLayerNone) {
            if (report.state != 0 || report.code != 0) return Judged::kMalformed;
            continue;
        }
        if (report.layer > wire::kLayerNotDumpable || seen[report.layer] || report.state < wire::kApplied ||
            report.state > wire::kTurnedOff)
            return Judged::kMalformed;
        seen[report.layer] = true;
        if (report.state == wire::kRefused && first == nullptr) first = &report;
    }
    if (first != nullptr) {
        *refused = *first;
        return Judged::kRefused;
    }
    for (const wire::LayerReport& report : confinement.layers) {
        if (report.state == wire::kAbsent) {
            if (__atomic_exchange_n(&toldLayers[report.layer][report.state], 1, __ATOMIC_ACQ_REL) != 0)
                continue;
            Line line;
            line.Text("QELALTF: conversion helpers run without ").Text(LayerText(report.layer));
            line.Text(": this system has no such layer (code ").Decimal(report.code);
            line.Text("); documents still convert, confined by the other layers");
            Tell(line.c_str());
        } else if (report.state == wire::kTurnedOff) {
            if (__atomic_exchange_n(&toldTurnedOff, 1, __ATOMIC_ACQ_REL) != 0) continue;
            Tell(
                "QELALTF: conversion helpers are not confined: ConfineHelper is 0, so a library that a "
                "document takes over reaches whatever the host's user reaches; set it to 1, or remove it, "
                "to confine them");
        }
    }
    return Judged::kConfined;
}

// Reads a started helper's Confinement and Hello before the deadline: ERROR_SUCCESS with the
// helper running, confined as the add-in asked, and its library loaded, or why not (the helper
// then ended). Loading the library runs the library's code; the Confinement comes before it.
DWORD Greet(Helper* helper, uint32_t kind, const Deadline& deadline) {
    // The magic and the version first: a helper of another build may say anything after them.
    wire::Confinement confinement = {};
    constexpr size_t kHeader = 2 * sizeof(uint32_t);
    Transfer transfer = Receive(helper, &confinement, kHeader, deadline);
    if (transfer == Transfer::kEnded) return EndedBeforeHello(helper, kind);
    if (transfer != Transfer::kDone) return Lost(helper, transfer, kind, deadline.limit, true, Breach::kNone);
    if (confinement.magic != wire::kMagic) return Broke(helper, Breach::kStrangeHello, kind);
    const DWORD id = helper->id;
    if (confinement.version != wire::kVersion) {
        End(helper, 0);
        return Failed({ADDIN_ERROR_HELPER_MISMATCHED, 0, id, Breach::kNone, true, 0}, kind, 0);
    }
    transfer = Receive(helper, reinterpret_cast<char*>(&confinement) + kHeader, sizeof confinement - kHeader,
                       deadline);
    if (transfer == Transfer::kEnded) return EndedBeforeHello(helper, kind);
    if (transfer != Transfer::kDone) return Lost(helper, transfer, kind, deadline.limit, true, Breach::kNone);
    wire::LayerReport refused = {};
    const Judged judged = Judge(confinement, &refused);
    if (judged == Judged::kMalformed) return Broke(helper, Breach::kStrangeConfinement, kind);
    if (judged == Judged::kRefused) {
        End(helper, 0);
        return Failed(
            {ADDIN_ERROR_HELPER_CONFINEMENT_REFUSED, refused.code, id, Breach::kNone, true, refused.layer},
            kind, 0);
    }

    wire::Hello hello = {};
    transfer = Receive(helper, &hello, sizeof hello, deadline);
    if (transfer == Transfer::kEnded) return EndedBeforeHello(helper, kind);
    if (transfer != Transfer::kDone) return Lost(helper, transfer, kind, deadline.limit, true, Breach::kNone);
    if (hello.magic != wire::kMagic) return Broke(helper, Breach::kStrangeHello, kind);
    if (hello.version != wire::kVersion || hello.pointerBits != sizeof(void*) * 8 ||
        hello.start == wire::kUsage) {
        End(helper, 0);
        return Failed({ADDIN_ERROR_HELPER_MISMATCHED, 0, id, Breach::kNone, true, 0}, kind, 0);
    }
    if (hello.start == wire::kLibraryNotLoaded) {
        End(helper, 0);
        return Failed({ADDIN_ERROR_HELPER_LIBRARY_NOT_LOADED, hello.detail, id, Breach::kNone, true, 0}, kind,
                      0);
    }
    if (hello.start != wire::kStarted || hello.reserved != 0)
        return Broke(helper, Breach::kStrangeHello, kind);
    helper->greeted = true;
    return ERROR_SUCCESS;
}

// Starts a helper and reads its Hello before the deadline.
DWORD StartHelper(const Paths& paths, const Settings& settings, const Workspace* workspace, uint32_t kind,
                  const Deadline& deadline, Helper* helper) {
    DWORD detail = 0;
    const DWORD reason = Start(paths, settings, workspace, helper, &detail);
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
        return EndedByItself(*helper, ending, id, request->kind, false, deadline.limit);
    }
    ++helper->served;
    *result = reply.result;
    return ERROR_SUCCESS;
}

// Takes an idle helper of the instance with its workspace, ending those that have been idle too
// long, have ended, or hold on their channel what nobody asked for (their workspaces go with them):
// true with one in `taken`, false when none is left.
bool TakeIdle(Instance* instance, IdleHelper* taken) {
    int stale[kIdleHelpers];
    int staleCount = 0;
    bool found = false;
    {
        Locked locked;
        const DWORD now = Now();
        for (int i = 0; i < kIdleHelpers; ++i) {
            IdleHelper& idle = instance->idle[i];
            if (!idle.held) continue;
            // One started ahead of need has its Hello, and nothing else, still to come.
            const bool usable = now - idle.since <= kLongestIdleMilliseconds && Running(idle.helper) &&
                                (!idle.helper.greeted || !Unasked(idle.helper));
            if (usable && !found) {
                *taken = idle;
                found = true;
            } else if (!usable) {
                stale[staleCount++] = i;
                idle.ending = true;
            } else {
                continue;
            }
            idle.held = false;
        }
    }
    // Ended in their slots, which no other thread takes or fills while they are ending.
    for (int i = 0; i < staleCount; ++i) {
        IdleHelper& idle = instance->idle[stale[i]];
        End(&idle.helper, 0);
        RemoveWorkspace(&idle.workspace);
        Locked locked;
        idle.ending = false;
    }
    return found;
}

// Puts a helper and its workspace among the instance's idle ones: false when they are full.
bool Keep(Instance* instance, const Helper& helper, const Workspace& workspace) {
    Locked locked;
    for (IdleHelper& idle : instance->idle) {
        if (idle.held || idle.ending) continue;
        idle.held = true;
        idle.since = Now();
        idle.helper = helper;
        idle.workspace = workspace;
        return true;
    }
    return false;
}

// Ends a helper and removes its workspace.
void EndWithWorkspace(Helper* helper, Workspace* workspace) {
    End(helper, 0);
    RemoveWorkspace(workspace);
}

// Starts a helper ahead of need with a fresh workspace, among the instance's idle ones. One that
// cannot start is not told now: the call that takes it is told why.
void StartAhead(Instance* instance) {
    Workspace workspace;
    if (MakeWorkspace(&workspace) != ERROR_SUCCESS) return;
    Helper next;
    DWORD detail = 0;
    if (Start(instance->paths, instance->settings, &workspace, &next, &detail) != ERROR_SUCCESS) {
        RemoveWorkspace(&workspace);
        return;
    }
    if (!Keep(instance, next, workspace)) EndWithWorkspace(&next, &workspace);
}

// Gives a helper that answered cleanly back to the instance's idle ones, with its workspace; ends
// both when they are full or when it has served its documents, and then starts the next one ahead
// of need, so that its start and its library's load happen while the host does other work. Either
// way `workspace` is no longer the caller's: it is left empty.
void GiveBack(Instance* instance, Helper* helper, Workspace* workspace) {
    const DWORD most = instance->settings.helperDocuments;
    const bool spent = most != 0 && helper->served >= most;
    if (!spent && Keep(instance, *helper, *workspace)) {
        workspace->path[0] = '\0';
        return;
    }
    EndWithWorkspace(helper, workspace);
    if (spent) StartAhead(instance);
}

// Takes a helper of the instance for a call, idle or started now with a fresh workspace:
// ERROR_SUCCESS, or why none could be had (told).
DWORD TakeHelper(Instance* instance, uint32_t kind, Helper* helper, Workspace* workspace) {
    workspace->path[0] = '\0';
    if (instance->unusable != ERROR_SUCCESS)
        return Refused(instance->unusable, instance->unusableDetail, kind);
    IdleHelper idle;
    if (TakeIdle(instance, &idle)) {
        *helper = idle.helper;
        *workspace = idle.workspace;
        return ERROR_SUCCESS;
    }
    DWORD reason = MakeWorkspace(workspace);
    if (reason != ERROR_SUCCESS) return reason;
    DWORD detail = 0;
    reason = Start(instance->paths, instance->settings, workspace, helper, &detail);
    if (reason == ERROR_SUCCESS) return ERROR_SUCCESS;
    RemoveWorkspace(workspace);
    return Refused(reason, detail, kind);
}

// One call of the library through a helper taken for it, within the call's limit and the grace
// for ending a helper: ERROR_SUCCESS with the helper clean and running, or why not, the helper
// then ended (its workspace kept: the call's files may be in it). A helper that answered an
// earlier request of its own is ended, and the call is made again in a new one with the same
// workspace.
DWORD CallIn(Instance* instance, Helper* helper, const Workspace& workspace, wire::Request* request,
             const Deadline& deadline, int32_t* result) {
    DWORD answered = helper->greeted ? ERROR_SUCCESS : Greet(helper, request->kind, deadline);
    if (answered == ERROR_SUCCESS) answered = Call(helper, request, deadline, result);
    if (answered != kStale) return answered;
    Line line;
    line.Text("QELALTF: a helper process QELALTF-convert (id ").Decimal(helper->id);
    line.Text(") answered a request twice; the add-in ended it and asked a new helper");
    Tell(line.c_str());
    answered = StartHelper(instance->paths, instance->settings,
                           workspace.path[0] != '\0' ? &workspace : nullptr, request->kind, deadline, helper);
    if (answered == ERROR_SUCCESS) answered = Call(helper, request, deadline, result);
    // A second stale answer in a helper of its own is no answer to this call.
    if (answered == kStale)
        return Failed({ADDIN_ERROR_HELPER_BROKE_PROTOCOL, 0, helper->id, Breach::kOtherNumber, false, 0},
                      request->kind, deadline.limit);
    return answered;
}

// A recognition given no isolated instance, in a helper of the call's own, which may write nowhere.
// Kept whole, so that its frame, which holds the paths, is held to a bound of its own.
__attribute__((noinline)) DWORD RecognizeAlone(const Settings& settings, wire::Request* request,
                                               int32_t* result) {
    const Deadline deadline = {Now(), TimeLimitMilliseconds(settings, 0)};
    DWORD detail = 0;
    Paths paths;
    const DWORD reason = FindPaths(&paths, &detail);
    if (reason != ERROR_SUCCESS) return Refused(reason, detail, request->kind);
    Helper helper;
    DWORD answered = StartHelper(paths, settings, nullptr, request->kind, deadline, &helper);
    if (answered == ERROR_SUCCESS) answered = Call(&helper, request, deadline, result);
    if (answered == ERROR_SUCCESS) End(&helper, 0);
    return answered;
}

// A recognition through a helper of the instance.
DWORD RecognizeThrough(Instance* instance, wire::Request* request, int32_t* result) {
    const Deadline deadline = {Now(), TimeLimitMilliseconds(instance->settings, 0)};
    Helper helper;
    Workspace workspace;
    DWORD answered = TakeHelper(instance, request->kind, &helper, &workspace);
    if (answered != ERROR_SUCCESS) return answered;
    answered = CallIn(instance, &helper, workspace, request, deadline, result);
    if (answered == ERROR_SUCCESS) {
        GiveBack(instance, &helper, &workspace);
    } else {
        RemoveWorkspace(&workspace);
    }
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
        if (idle.held) EndWithWorkspace(&idle.helper, &idle.workspace);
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
    return instance != nullptr ? RecognizeThrough(instance, &request, answer)
                               : RecognizeAlone(settings, &request, answer);
}

DWORD TakeConversionHelper(HostServices* pointer, Lease* lease) {
    lease->running = false;
    lease->workspace.path[0] = '\0';
    Instance* instance = FindInstance(pointer);
    if (instance == nullptr) return kInHostProcess;
    const DWORD taken = TakeHelper(instance, wire::kConvert, &lease->helper, &lease->workspace);
    lease->running = taken == ERROR_SUCCESS;
    return taken;
}

DWORD ConvertIsolated(HostServices* pointer, Lease* lease, const char* documentPath, const char* textPath,
                      uint64_t bytes, int32_t* status) {
    Instance* instance = FindInstance(pointer);
    if (instance == nullptr || !lease->running) return ERROR_INVALID_PARAMETER;
    wire::Request request;
    memset(&request, 0, sizeof request);
    request.magic = wire::kMagic;
    request.kind = wire::kConvert;
    // The temporary paths are MAX_PATH at most, as the fields are.
    if (!CopyPath(request.documentPath, documentPath) || !CopyPath(request.textPath, textPath))
        return ADDIN_ERROR_TEMP_FOLDER_TOO_LONG;
    const Deadline deadline = {Now(), TimeLimitMilliseconds(instance->settings, bytes)};
    const DWORD answered = CallIn(instance, &lease->helper, lease->workspace, &request, deadline, status);
    lease->running = answered == ERROR_SUCCESS;
    return answered;
}

void GiveBackConversionHelper(HostServices* pointer, Lease* lease) {
    Instance* instance = FindInstance(pointer);
    if (lease->running && instance != nullptr) {
        GiveBack(instance, &lease->helper, &lease->workspace);
    } else if (lease->running) {
        EndWithWorkspace(&lease->helper, &lease->workspace);
    }
    lease->running = false;
    // A helper lost in its call has ended: its workspace goes now.
    RemoveWorkspace(&lease->workspace);
}

}  // namespace isolation
