// Conversion in helper processes: the isolated instances, the helpers they keep, and what a call
// through a helper answers.
#include "isolation/isolation.h"

#include <string.h>

#include "isolation/helper_process.h"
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
// How long a helper whose channel closed is given to end by itself, so that its own ending (an
// exception's code, say) is the one told rather than ours.
constexpr DWORD kLateMilliseconds = 5000;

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
    DWORD unusable;  // why no helper can be started (no helper file, no job): ERROR_SUCCESS if one can
    DWORD unusableDetail;
    Containment containment;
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

// The text told for a failure, written without the C runtime's formatting.
class Line {
public:
    Line& Text(const char* text) {
        while (*text != '\0' && used_ + 1 < sizeof text_) text_[used_++] = *text++;
        text_[used_] = '\0';
        return *this;
    }
    Line& Decimal(DWORD value) {
        char digits[11];
        DecimalText(digits, value);
        return Text(digits);
    }
    Line& Hex(DWORD value) {
        char digits[11] = "0x";
        for (int i = 0; i < 8; ++i) digits[2 + i] = "0123456789ABCDEF"[(value >> (28 - 4 * i)) & 0xF];
        digits[10] = '\0';
        return Text(digits);
    }
    const char* c_str() const { return text_; }

private:
    char text_[512] = {};
    size_t used_ = 0;
};

// What a call was doing, for what is told.
const char* Doing(uint32_t kind) {
    return kind == wire::kRecognize ? "while recognizing a document" : "while converting a document";
}

// A helper's failure: tells it, and answers its reason.
DWORD Failed(DWORD reason, DWORD detail, uint32_t kind, DWORD id, DWORD limitMilliseconds) {
    Line line;
    line.Text("QELALTF: ");
    switch (reason) {
        case ADDIN_ERROR_LIBRARY_CRASHED:
            line.Text("the conversion library crashed with ").Text(kCrashWord).Text(" ");
            if (kCrashCodeInHex) {
                line.Hex(detail);
            } else {
                line.Decimal(detail);
            }
            line.Text(" ").Text(Doing(kind));
            line.Text(", in its helper process (id ").Decimal(id).Text("); the host goes on");
            break;
        case ADDIN_ERROR_LIBRARY_ENDED_PROCESS:
            line.Text("the conversion library ended its helper process (id ").Decimal(id);
            line.Text(") with exit code ")
                .Decimal(detail)
                .Text(" ")
                .Text(Doing(kind))
                .Text("; the host goes on");
            break;
        case ADDIN_ERROR_LIBRARY_TIMED_OUT:
            line.Text("the conversion library did not answer within ").Decimal(limitMilliseconds / 1000);
            line.Text(" s ").Text(Doing(kind)).Text("; its helper process (id ").Decimal(id);
            line.Text(") was ended, and the host goes on");
            break;
        case ADDIN_ERROR_HELPER_MISSING:
            line.Text(
                    "conversion is isolated, but the helper process QELALTF-convert cannot be found beside "
                    "the "
                    "add-in (system error ")
                .Decimal(detail)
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
                .Decimal(detail)
                .Text(")");
            break;
        default:
            line.Text(
                    "the system refused to start the helper process QELALTF-convert, or to contain it "
                    "(system "
                    "error ")
                .Decimal(detail)
                .Text(")");
            break;
    }
    Tell(line.c_str());
    return reason;
}

// Why a helper's call failed, from how it ended, the helper ended.
DWORD Lost(Helper* helper, Transfer transfer, uint32_t kind, DWORD limitMilliseconds) {
    const DWORD id = helper->id;
    if (transfer == Transfer::kTimedOut) {
        End(helper, 0);
        return Failed(ADDIN_ERROR_LIBRARY_TIMED_OUT, 0, kind, id, limitMilliseconds);
    }
    const Ending ending = End(helper, kLateMilliseconds);
    return Failed(ending.crashed ? ADDIN_ERROR_LIBRARY_CRASHED : ADDIN_ERROR_LIBRARY_ENDED_PROCESS,
                  ending.code, kind, id, limitMilliseconds);
}

// Starts a helper and reads its Hello: ERROR_SUCCESS with the helper running, or why not (the
// helper then ended). Loading the library runs the library's code, and gets the call's limit.
DWORD StartHelper(const Paths& paths, const Containment& containment, uint32_t kind, DWORD limitMilliseconds,
                  Helper* helper) {
    DWORD detail = 0;
    const DWORD reason = Start(paths, containment, kIdleSeconds, helper, &detail);
    if (reason != ERROR_SUCCESS) return Failed(reason, detail, kind, 0, 0);
    wire::Hello hello = {};
    const Transfer transfer = Receive(helper, &hello, sizeof hello, limitMilliseconds);
    if (transfer == Transfer::kEnded) {
        // A helper of another build may end at once on a command line it does not take.
        const DWORD id = helper->id;
        const Ending ending = End(helper, kLateMilliseconds);
        if (!ending.crashed && ending.code == wire::kExitUsage)
            return Failed(ADDIN_ERROR_HELPER_MISMATCHED, 0, kind, id, 0);
#if !defined(_WIN32)
        if (!ending.crashed && ending.code == 127)
            return Failed(ADDIN_ERROR_HELPER_REFUSED, 127, kind, id, 0);
#endif
        return Failed(ending.crashed ? ADDIN_ERROR_LIBRARY_CRASHED : ADDIN_ERROR_LIBRARY_ENDED_PROCESS,
                      ending.code, kind, id, 0);
    }
    if (transfer != Transfer::kDone) return Lost(helper, transfer, kind, limitMilliseconds);
    if (hello.magic != wire::kMagic || hello.version != wire::kVersion ||
        hello.pointerBits != sizeof(void*) * 8) {
        End(helper, 0);
        return Failed(ADDIN_ERROR_HELPER_MISMATCHED, 0, kind, helper->id, 0);
    }
    if (hello.loadError != 0) {
        const DWORD id = helper->id;
        End(helper, kLateMilliseconds);
        return Failed(ADDIN_ERROR_HELPER_LIBRARY_NOT_LOADED, hello.loadError, kind, id, 0);
    }
    return ERROR_SUCCESS;
}

// Makes one call of the library in `helper`: ERROR_SUCCESS with its answer in `*result`, or why
// not (the helper then ended).
DWORD Call(Helper* helper, const wire::Request& request, DWORD limitMilliseconds, int32_t* result) {
    Transfer transfer = Send(helper, &request, sizeof request, limitMilliseconds);
    wire::Reply reply = {};
    if (transfer == Transfer::kDone) transfer = Receive(helper, &reply, sizeof reply, limitMilliseconds);
    if (transfer != Transfer::kDone) return Lost(helper, transfer, request.kind, limitMilliseconds);
    if (reply.magic != wire::kMagic || reply.kind != request.kind) {
        const DWORD id = helper->id;
        End(helper, 0);
        // The library wrote into the helper's channel: it is not to be trusted further.
        return Failed(ADDIN_ERROR_LIBRARY_ENDED_PROCESS, 0, request.kind, id, limitMilliseconds);
    }
    *result = reply.result;
    return ERROR_SUCCESS;
}

// Takes an idle helper of the instance, ending those that have been idle too long or have ended:
// true with one in `helper`, false when none is left.
bool TakeIdle(Instance* instance, Helper* helper) {
    Helper stale[kIdleHelpers];
    int staleCount = 0;
    bool taken = false;
    {
        Locked locked;
        const DWORD now = Now();
        for (IdleHelper& idle : instance->idle) {
            if (!idle.held) continue;
            const bool tooOld = now - idle.since > kLongestIdleMilliseconds;
            if (!tooOld && !taken && Running(idle.helper)) {
                *helper = idle.helper;
                taken = true;
            } else if (tooOld || !Running(idle.helper)) {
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

// Gives a helper that answered back to the instance's idle ones, or ends it when they are full.
void GiveBack(Instance* instance, Helper* helper) {
    {
        Locked locked;
        for (IdleHelper& idle : instance->idle) {
            if (idle.held) continue;
            idle.held = true;
            idle.since = Now();
            idle.helper = *helper;
            return;
        }
    }
    End(helper, 0);
}

// One call of the library through one of the instance's helpers (or, without an instance, a helper
// of the call's own in a containment of its own).
DWORD CallThrough(Instance* instance, const Settings& settings, const wire::Request& request, uint64_t bytes,
                  int32_t* result) {
    const DWORD limit = TimeLimitMilliseconds(settings, bytes);
    if (instance != nullptr) {
        if (instance->unusable != ERROR_SUCCESS)
            return Failed(instance->unusable, instance->unusableDetail, request.kind, 0, 0);
        Helper helper;
        if (!TakeIdle(instance, &helper)) {
            const DWORD reason =
                StartHelper(instance->paths, instance->containment, request.kind, limit, &helper);
            if (reason != ERROR_SUCCESS) return reason;
        }
        const DWORD reason = Call(&helper, request, limit, result);
        if (reason == ERROR_SUCCESS) GiveBack(instance, &helper);
        return reason;
    }
    DWORD detail = 0;
    Paths paths;
    DWORD reason = FindPaths(&paths, &detail);
    if (reason != ERROR_SUCCESS) return Failed(reason, detail, request.kind, 0, 0);
    Containment containment;
    reason = MakeContainment(&containment, &detail);
    if (reason != ERROR_SUCCESS) return Failed(reason, detail, request.kind, 0, 0);
    Helper helper;
    reason = StartHelper(paths, containment, request.kind, limit, &helper);
    if (reason == ERROR_SUCCESS) {
        reason = Call(&helper, request, limit, result);
        if (reason == ERROR_SUCCESS) End(&helper, 0);
    }
    EndContainment(&containment);
    return reason;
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
    if (instance->unusable == ERROR_SUCCESS)
        instance->unusable = MakeContainment(&instance->containment, &instance->unusableDetail);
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
    if (instance->unusable == ERROR_SUCCESS) EndContainment(&instance->containment);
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
        if (!settings.isolate) return kInHostProcess;
    }
    wire::Request request;
    memset(&request, 0, sizeof request);
    request.magic = wire::kMagic;
    request.kind = wire::kRecognize;
    request.count = count;
    memcpy(request.bytes, bytes, static_cast<size_t>(count));
    return CallThrough(instance, settings, request, 0, answer);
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
    return CallThrough(instance, instance->settings, request, bytes, status);
}

}  // namespace isolation
