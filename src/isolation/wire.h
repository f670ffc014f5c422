// What the add-in and its conversion helper, QELALTF-convert, say to each other over the helper's
// channel: fixed-size records, so that each side reads exactly the bytes of one message and a
// short read is a broken channel. Both sides are built from the same tree, so the records are
// the same width on both; the magic and version tell a helper of another build, and `pointerBits`
// one of the other width.
//
// The helper starts, confines itself where the platform lets a process do so, and sends its
// Confinement, the report of each layer, before any code of the library has run in it: so what it
// says there is the helper's own word, which a library cannot forge. Then it loads the conversion
// library by the full path it is given and sends a Hello that says how its start went; then it
// answers each Request with one Reply that echoes the request's kind and number, in order, until
// its channel closes or it has been idle for the seconds it was given. It never decides anything
// about the document: the add-in keeps every temporary name and every cleanup.
//
// The channel is read as untrusted input: the library runs in the helper's process and can write
// into the channel itself. A reply of another kind or number, a byte after a reply, or anything
// written while the add-in asked nothing ends that helper.
//
// The command line:
//   QELALTF-convert --channel N --library PATH --idle-seconds S
//                   [--workspace FOLDER] [--memory-mib M] [--confine 1]
// N: on Windows the value of the inherited handle of the channel (one end of a duplex named pipe,
// opened for overlapped I/O); natively the descriptor of a connected stream socket. PATH: the
// library file the add-in's own import resolved to. S: seconds without a request after which the
// helper ends itself. FOLDER: the workspace the add-in made for the documents this helper serves,
// the one folder it may write. M: the most memory it may take, in MiB (0 or none: no cap). With
// --confine 1 the helper confines itself natively before it loads the library (file access,
// system calls, no new privileges, not dumpable); without, it reports those layers turned off. Natively a
// helper ends as soon as its channel closes, also while the library converts; on Windows the add-in ends it
// with its job object, which a host's end closes too.
#ifndef QELALTF_ISOLATION_WIRE_H
#define QELALTF_ISOLATION_WIRE_H

#include <stdint.h>

namespace wire {

constexpr uint32_t kMagic = 0x484C4551u;  // "QELH" in the byte order of both widths
constexpr uint32_t kVersion = 3;

// The helper's file name beside the add-in's module.
#if defined(_WIN32)
constexpr wchar_t kHelperName[] = L"QELALTF-convert.exe";
#else
constexpr char kHelperName[] = "QELALTF-convert";
#endif

// The helper's command-line switches.
constexpr char kChannelSwitch[] = "--channel";
constexpr char kLibrarySwitch[] = "--library";
constexpr char kIdleSwitch[] = "--idle-seconds";
constexpr char kWorkspaceSwitch[] = "--workspace";
constexpr char kMemorySwitch[] = "--memory-mib";
constexpr char kConfineSwitch[] = "--confine";

// The exit codes of a helper that ends by its own decision, for whoever reads them by hand. The
// add-in never takes an exit code for what a helper says: a library can end its process with any
// of them. What a start came to is said in the Hello.
constexpr uint32_t kExitChannelClosed = 0;       // the add-in closed the channel, or it broke
constexpr uint32_t kExitIdle = 0;                // no request for the idle seconds
constexpr uint32_t kExitUsage = 2;               // a command line it does not understand
constexpr uint32_t kExitLibraryNotLoaded = 3;    // after a Hello that says why
constexpr uint32_t kExitProtocol = 4;            // a request it does not understand
constexpr uint32_t kExitConfinementRefused = 5;  // after a Confinement with a layer refused

// How a helper's start went, in its Hello.
enum Start : uint32_t {
    kStarted = 1,           // the library is loaded with both calls
    kLibraryNotLoaded = 2,  // `detail`: why (a Win32 code, natively errno; ERROR_PROC_NOT_FOUND
                            // (127) for a library without both calls)
    kUsage = 3,             // the command line is not one this helper takes
};

// The second message, helper to add-in, once the library is loaded.
struct Hello {
    uint32_t magic;
    uint32_t version;
    uint32_t pointerBits;  // 32 or 64: the helper's width
    uint32_t start;        // a Start
    uint32_t detail;
    uint32_t reserved;  // 0
};

// The layers that confine a helper, each told in its Confinement. Windows: the token, its integrity
// level and the job, which the add-in gives the helper and the helper reads back; natively what
// the helper sets up itself before it loads the library.
enum Layer : uint32_t {
    kLayerNone = 0,             // an unused entry
    kLayerRestrictedToken = 1,  // Windows: a restricted token, the user's groups deny-only
    kLayerLowIntegrity = 2,     // Windows: a low integrity level
    kLayerJob = 3,              // Windows: no child process, the memory cap, the UI restrictions
    kLayerFileAccess = 4,       // natively Landlock: its library and the system's read, its workspace
    kLayerSystemCalls = 5,      // natively seccomp: no other process, no new process, no socket
    kLayerMemoryLimit = 6,      // natively the address space's limit
    kLayerNoNewPrivileges = 7,  // natively
    kLayerNotDumpable = 8,      // natively: no other process of the user's may attach or read it
};

// What became of a layer.
enum LayerState : uint32_t {
    kApplied = 1,    // the system applied it
    kAbsent = 2,     // the system has no such layer (integrity levels on XP, Landlock on an old kernel)
    kRefused = 3,    // the system has it and refused it: `code` is the system's answer
    kTurnedOff = 4,  // the administrator turned confinement off
};

struct LayerReport {
    uint32_t layer;  // a Layer, or kLayerNone
    uint32_t state;  // a LayerState
    uint32_t code;   // the system's code (a Win32 code, natively errno) when refused, else 0
};

constexpr int kMostLayers = 8;

// The first message, helper to add-in, sent before the library is loaded: also by a helper that
// refuses its command line (no layer, then a Hello that says kUsage). A helper that was refused a
// layer sends it and ends without loading the library (kExitConfinementRefused).
struct Confinement {
    uint32_t magic;
    uint32_t version;
    LayerReport layers[kMostLayers];  // in any order, the unused ones kLayerNone
};

enum Kind : uint32_t { kRecognize = 1, kConvert = 2 };

constexpr int32_t kRecognitionBytes = 100;
constexpr int kPathBytes = 260;

// One call of the library, add-in to helper. `number`: never 0, never the same twice in a
// process of the add-in; its reply echoes it. kRecognize: `count` bytes of `bytes` (0 to 100).
// kConvert: the zero-terminated ANSI paths of the document and of the text file.
struct Request {
    uint32_t magic;
    uint32_t kind;
    uint32_t number;
    int32_t count;
    uint8_t bytes[kRecognitionBytes];
    char documentPath[kPathBytes];
    char textPath[kPathBytes];
};

// The library's answer, helper to add-in: recognition's answer, or conversion's status.
struct Reply {
    uint32_t magic;
    uint32_t kind;
    uint32_t number;
    int32_t result;
};

static_assert(sizeof(Hello) == 24, "Hello is six words");
static_assert(sizeof(Reply) == 16, "Reply is four words");
static_assert(sizeof(Confinement) == 8 + 12 * kMostLayers, "Confinement has no padding");
static_assert(sizeof(Request) == 16 + kRecognitionBytes + 2 * kPathBytes, "Request has no padding");

}  // namespace wire

#endif
