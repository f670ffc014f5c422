// The conversion helper alone, driven over its channel as the add-in drives it: it serves the
// library's two calls, tells why a library did not load, refuses a command line and a request it
// does not understand, ends when its channel closes or stays idle, and when the library faults
// ends so that the fault can be read from how it ended. Natively and under Wine in both widths.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helper_process.h"
#include "isolation/wire.h"
#include "qel_document.h"
#include "temp_folder.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <cerrno>
#endif

namespace {

// Long enough for a loaded machine under Wine; a helper that works answers in milliseconds.
constexpr int kPatience = 30000;

#if defined(_WIN32)
const char kStandIn[] = "QELTEXT.dll";
const char kOtherLibrary[] = "QELRT99.dll";
// The exceptions and codes Windows ends a faulting helper with, as its last-chance handler passes
// them on.
const Ending kAccessViolation = Ending::Exited(0xC0000005u);
const Ending kStackOverflow = Ending::Exited(0xC00000FDu);
const Ending kAbort = Ending::Exited(0x40000015u);
const uint32_t kNoSuchLibrary = ERROR_MOD_NOT_FOUND;
#else
const char kStandIn[] = "libQELTEXT.so";
const char kOtherLibrary[] = "libQELRT99.so";
const Ending kAccessViolation = Ending::Signaled(SIGSEGV);
const Ending kStackOverflow = Ending::Signaled(SIGSEGV);
const Ending kAbort = Ending::Signaled(SIGABRT);
const uint32_t kNoSuchLibrary = ENOENT;
#endif
constexpr uint32_t kProcedureNotFound = 127;

// A library of the suite's faulty ones (test/tool), each with one fault compiled in; beside them
// (QEL_FAULTY_LINK_ONLY) a library of one function of another name, which they may import.
std::string FaultyLibrary(const std::string& fault) {
    return ProgramFolder() + QEL_FAULTY_LIBRARIES + "/" + fault + "/" + kStandIn;
}

std::vector<std::string> CommandLine(const std::string& library, const std::string& idleSeconds = "60") {
    return {wire::kChannelSwitch, "{channel}", wire::kLibrarySwitch, library, wire::kIdleSwitch, idleSeconds};
}

// A number of its own for every request, as the add-in gives them, for the reply to echo.
uint32_t NextNumber() {
    static uint32_t number = 0x51000000u;
    return ++number;
}

wire::Request Recognition(const std::string& bytes) {
    wire::Request request = {};
    request.number = NextNumber();
    request.magic = wire::kMagic;
    request.kind = wire::kRecognize;
    request.count = static_cast<int32_t>(bytes.size());
    memcpy(request.bytes, bytes.data(), bytes.size());
    return request;
}

wire::Request Conversion(const std::string& document, const std::string& text) {
    wire::Request request = {};
    request.number = NextNumber();
    request.magic = wire::kMagic;
    request.kind = wire::kConvert;
    memcpy(request.documentPath, document.c_str(), document.size() + 1);
    memcpy(request.textPath, text.c_str(), text.size() + 1);
    return request;
}

// A helper started with `arguments`, its Confinement and its Hello read.
class Helper {
public:
    explicit Helper(const std::vector<std::string>& arguments, const std::string& workingFolder = "") {
        std::string error;
        started_ = process_.Start(arguments, &error, workingFolder);
        EXPECT_TRUE(started_) << "cannot start the helper: " << error;
    }

    // Reads the Confinement and the Hello; false with a test failure when either does not come
    // whole.
    bool Greeted(wire::Hello* hello) {
        if (!started_) return false;
        const bool confinement = process_.Receive(&confinement_, sizeof confinement_, kPatience);
        EXPECT_TRUE(confinement) << "no Confinement came; the helper " << Describe(process_.Wait(kPatience));
        if (!confinement) return false;
        EXPECT_EQ(confinement_.magic, wire::kMagic);
        EXPECT_EQ(confinement_.version, wire::kVersion);
        const bool whole = process_.Receive(hello, sizeof *hello, kPatience);
        EXPECT_TRUE(whole) << "no Hello came; the helper " << Describe(process_.Wait(kPatience));
        return whole;
    }

    // Sends the request and reads its reply's result; false with a test failure when no reply
    // comes whole, or one that is not the request's.
    bool Ask(const wire::Request& request, int32_t* result) {
        wire::Reply reply = {};
        if (!process_.Send(&request, sizeof request) || !process_.Receive(&reply, sizeof reply, kPatience)) {
            ADD_FAILURE() << "no reply came; the helper " << Describe(process_.Wait(kPatience));
            return false;
        }
        EXPECT_EQ(reply.magic, wire::kMagic);
        EXPECT_EQ(reply.kind, request.kind);
        EXPECT_EQ(reply.number, request.number);
        *result = reply.result;
        return reply.magic == wire::kMagic && reply.kind == request.kind && reply.number == request.number;
    }

    HelperProcess& process() { return process_; }
    Ending Ended() { return process_.Wait(kPatience); }
    const wire::Confinement& confinement() const { return confinement_; }

private:
    HelperProcess process_;
    wire::Confinement confinement_ = {};
    bool started_ = false;
};

// The Hello of a helper of this build and width, with the load error it gives (0: loaded).
void ExpectHello(const wire::Hello& hello, uint32_t loadError) {
    EXPECT_EQ(hello.magic, wire::kMagic);
    EXPECT_EQ(hello.version, wire::kVersion);
    EXPECT_EQ(hello.pointerBits, sizeof(void*) * 8);
    EXPECT_EQ(hello.start, loadError == 0 ? wire::kStarted : wire::kLibraryNotLoaded);
    EXPECT_EQ(hello.detail, loadError);
    EXPECT_EQ(hello.reserved, 0u);
}

std::string ReadFile(const std::string& path) {
    std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

TEST(Helper, ServesTheLibrarysTwoCallsUntilItsChannelCloses) {
    hostkit::TempFolder folder;
    std::string error;
    ASSERT_TRUE(folder.Create("helper", &error)) << error;
    const std::string payload = "Plain text of a document, line one.\nLine two.\n";
    const std::string document = folder.WriteFile("document.qel", QEL_MAGIC "\n" + payload);
    const std::string refused = folder.WriteFile("refused.qel", QEL_MAGIC ";status=-7\n" + payload);
    const std::string text = folder.path() + "/document.txt";

    Helper helper(CommandLine(ProgramFolder() + kStandIn));
    wire::Hello hello = {};
    ASSERT_TRUE(helper.Greeted(&hello));
    ExpectHello(hello, 0);
    const struct {
        const char* name;
        wire::Request request;
        int32_t result;
    } calls[] = {
        {"a document's first bytes", Recognition(QEL_MAGIC "\nPlain"), 1},
        {"a document that asks for answer 5", Recognition(QEL_MAGIC ";answer=5\n"), 5},
        {"bytes of no document", Recognition("%PDF-1.7"), 0},
        {"no bytes at all", Recognition(""), 0},
        {"a full 100 bytes", Recognition(QEL_MAGIC "\n" + std::string(95, 'x')), 1},
        {"a conversion", Conversion(document, text), 0},
        {"a conversion the library fails", Conversion(refused, folder.path() + "/refused.txt"), -7},
        {"a conversion of no file",
         Conversion(folder.path() + "/missing.qel", folder.path() + "/missing.txt"),
         QEL_STATUS_UNREADABLE_DOCUMENT},
    };
    for (const auto& call : calls) {
        int32_t result = 0;
        ASSERT_TRUE(helper.Ask(call.request, &result)) << call.name;
        EXPECT_EQ(result, call.result) << call.name;
    }
    EXPECT_EQ(ReadFile(text), payload) << "the text the library wrote through the helper";
    helper.process().CloseChannel();
    EXPECT_EQ(Describe(helper.Ended()), Describe(Ending::Exited(wire::kExitChannelClosed)));
}

// The helper confines itself before it loads the library, and says how, layer by layer: natively
// each layer applied (the memory cap absent under a sanitizer, whose shadow takes terabytes of
// address space), or each turned off without --confine; on Windows, where the add-in gives the
// helper its confinement, it reports none of its own. Confined, the library writes its workspace
// and nothing else.
TEST(Helper, SaysHowItIsConfinedBeforeItLoadsTheLibrary) {
    hostkit::TempFolder folder;
    std::string error;
    ASSERT_TRUE(folder.Create("helper", &error)) << error;
    const std::string workspace = folder.path() + "/workspace";
    std::filesystem::create_directory(std::filesystem::u8path(workspace));
    const std::string payload = "Text of a confined conversion.\n";
    const std::string document = folder.WriteFile("workspace/document.qel", QEL_MAGIC "\n" + payload);
#if defined(_WIN32)
    // This start gives the helper no restricted token, low level or job of the add-in's: it reads
    // back each layer as missing, refused on Windows and absent under Wine, which keeps none.
    const bool wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
    const uint32_t missing = wine ? wire::kAbsent : wire::kRefused;
    const std::map<uint32_t, uint32_t> confined = {{wire::kLayerRestrictedToken, missing},
                                                   {wire::kLayerLowIntegrity, missing},
                                                   {wire::kLayerJob, missing}};
    const std::map<uint32_t, uint32_t> unconfined = {{wire::kLayerRestrictedToken, wire::kTurnedOff},
                                                     {wire::kLayerLowIntegrity, wire::kTurnedOff},
                                                     {wire::kLayerJob, wire::kTurnedOff}};
#else
    // A sanitizer's shadow memory takes terabytes of address space: no cap holds it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEL_HELPER_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QEL_HELPER_TEST_SANITIZED 1
#endif
#endif
#if defined(QEL_HELPER_TEST_SANITIZED)
    constexpr uint32_t kMemory = wire::kAbsent;
#else
    constexpr uint32_t kMemory = wire::kApplied;
#endif
    const std::map<uint32_t, uint32_t> confined = {{wire::kLayerMemoryLimit, kMemory},
                                                   {wire::kLayerNoNewPrivileges, wire::kApplied},
                                                   {wire::kLayerNotDumpable, wire::kApplied},
                                                   {wire::kLayerFileAccess, wire::kApplied},
                                                   {wire::kLayerSystemCalls, wire::kApplied}};
    const std::map<uint32_t, uint32_t> unconfined = {{wire::kLayerMemoryLimit, kMemory},
                                                     {wire::kLayerNoNewPrivileges, wire::kTurnedOff},
                                                     {wire::kLayerNotDumpable, wire::kTurnedOff},
                                                     {wire::kLayerFileAccess, wire::kTurnedOff},
                                                     {wire::kLayerSystemCalls, wire::kTurnedOff}};
#endif
    for (const bool confine : {true, false}) {
        std::vector<std::string> arguments = CommandLine(ProgramFolder() + kStandIn);
        arguments.insert(arguments.end(), {wire::kWorkspaceSwitch, workspace, wire::kMemorySwitch, "512"});
        if (confine) arguments.insert(arguments.end(), {wire::kConfineSwitch, "1"});
        Helper helper(arguments);
        wire::Hello hello = {};
        ASSERT_TRUE(helper.Greeted(&hello));
        ExpectHello(hello, 0);
        std::map<uint32_t, uint32_t> reported;
        for (const wire::LayerReport& layer : helper.confinement().layers) {
            if (layer.layer == wire::kLayerNone) continue;
            EXPECT_EQ(reported.count(layer.layer), 0u) << "layer " << layer.layer << " told twice";
            reported[layer.layer] = layer.state;
            if (layer.state != wire::kRefused) {
                EXPECT_EQ(layer.code, 0u) << "layer " << layer.layer;
            }
        }
        EXPECT_EQ(reported, confine ? confined : unconfined) << (confine ? "confined" : "unconfined");
        int32_t result = 0;
        ASSERT_TRUE(helper.Ask(Conversion(document, workspace + "/document.txt"), &result));
        EXPECT_EQ(result, 0);
        EXPECT_EQ(ReadFile(workspace + "/document.txt"), payload);
        std::filesystem::remove(std::filesystem::u8path(workspace + "/document.txt"));
        // Beside the workspace: refused to a confined helper natively, as to a library that may not
        // write there.
        ASSERT_TRUE(helper.Ask(Conversion(document, folder.path() + "/outside.txt"), &result));
#if defined(_WIN32)
        EXPECT_EQ(result, 0);
#else
        EXPECT_EQ(result, confine ? QEL_STATUS_UNWRITABLE_TEXT : 0) << (confine ? "confined" : "unconfined");
#endif
        std::filesystem::remove(std::filesystem::u8path(folder.path() + "/outside.txt"));
        helper.process().CloseChannel();
        EXPECT_EQ(Describe(helper.Ended()), Describe(Ending::Exited(wire::kExitChannelClosed)));
    }
}

// An administrator's folder may be named in any script and hold spaces: the helper is given the
// library's path as it is, and loads it.
TEST(Helper, LoadsALibraryWhosePathIsInAnyScript) {
    hostkit::TempFolder folder;
    std::string error;
    ASSERT_TRUE(folder.Create("helper", &error)) << error;
    const auto library = std::filesystem::u8path(folder.path() + "/Bibliothèque ΚΕΙΜΕΝΟ 変換/" + kStandIn);
    std::filesystem::create_directories(library.parent_path());
    std::filesystem::copy_file(std::filesystem::u8path(ProgramFolder() + kStandIn), library);

    Helper helper(CommandLine(library.u8string()));
    wire::Hello hello = {};
    ASSERT_TRUE(helper.Greeted(&hello));
    ExpectHello(hello, 0);
    int32_t result = 0;
    ASSERT_TRUE(helper.Ask(Recognition(QEL_MAGIC "\n"), &result));
    EXPECT_EQ(result, 1);
    helper.process().CloseChannel();
    EXPECT_EQ(Describe(helper.Ended()), Describe(Ending::Exited(wire::kExitChannelClosed)));
}

TEST(Helper, SaysWhyALibraryDidNotLoadAndEnds) {
    const std::string linkOnly = ProgramFolder() + QEL_FAULTY_LINK_ONLY;
    const struct {
        const char* name;
        std::string library;
        uint32_t loadError;         // 0: any but 0
        std::string workingFolder;  // the helper's; empty: this program's
    } cases[] = {
        {"no file at the path", ProgramFolder() + "no-such-folder/" + kStandIn, kNoSuchLibrary, ""},
        {"a library without the two calls", linkOnly + "/" + kOtherLibrary, kProcedureNotFound, ""},
#if defined(_WIN32)
        {"a library that imports a DLL that is not there", FaultyLibrary("missing-import"),
         ERROR_MOD_NOT_FOUND, ""},
        // The host's working folder may be a user's download folder: what lies there is never
        // loaded. Windows takes the working folder out of the search (SetDllDirectoryW(L"")); Wine 8
        // does not, so the case is told as skipped there.
        {"a library whose DLL lies only in the working folder", FaultyLibrary("missing-import"),
         ERROR_MOD_NOT_FOUND, linkOnly},
        {"a library whose DllMain fails", FaultyLibrary("dllmain-fails"), ERROR_DLL_INIT_FAILED, ""},
#else
        {"a library that needs a library that is not there", FaultyLibrary("missing-import"), 0, ""},
#endif
    };
    for (const auto& c : cases) {
#if defined(_WIN32)
        if (!c.workingFolder.empty() &&
            GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
            std::printf(
                "[  SKIPPED ] %s: Wine searches the working folder whatever SetDllDirectoryW was told\n",
                c.name);
            continue;
        }
#endif
        Helper helper(CommandLine(c.library), c.workingFolder);
        wire::Hello hello = {};
        if (!helper.Greeted(&hello)) continue;
        if (c.loadError == 0) {
            // A reason of the system's choosing: only that there is one.
            EXPECT_EQ(hello.start, wire::kLibraryNotLoaded) << c.name;
            EXPECT_NE(hello.detail, 0u) << c.name;
            hello.detail = 1;
            ExpectHello(hello, 1);
        } else {
            ExpectHello(hello, c.loadError);
        }
        EXPECT_EQ(Describe(helper.Ended()), Describe(Ending::Exited(wire::kExitLibraryNotLoaded))) << c.name;
    }
}

TEST(Helper, RefusesACommandLineItDoesNotTake) {
    const std::string library = ProgramFolder() + kStandIn;
    const std::vector<std::string> cases[] = {
        {},
        {wire::kChannelSwitch, "{channel}", wire::kLibrarySwitch, library},
        {wire::kChannelSwitch, "{channel}", wire::kIdleSwitch, "60"},
        {wire::kLibrarySwitch, library, wire::kIdleSwitch, "60"},
        {wire::kChannelSwitch, "{channel}", wire::kLibrarySwitch, library, wire::kIdleSwitch},
        {wire::kChannelSwitch, "x{channel}", wire::kLibrarySwitch, library, wire::kIdleSwitch, "60"},
        {wire::kChannelSwitch, "0", wire::kLibrarySwitch, library, wire::kIdleSwitch, "60"},
        {wire::kChannelSwitch, "{channel}", wire::kLibrarySwitch, "", wire::kIdleSwitch, "60"},
        {wire::kChannelSwitch, "{channel}", wire::kLibrarySwitch, library, wire::kIdleSwitch, "-1"},
        {wire::kChannelSwitch, "{channel}", wire::kLibrarySwitch, library, wire::kIdleSwitch, "99999999999"},
        {wire::kChannelSwitch, "{channel}", wire::kLibrarySwitch, library, wire::kIdleSwitch, "60",
         "--verbose", "1"},
        {wire::kChannelSwitch, "{channel}", wire::kChannelSwitch, "{channel}", wire::kLibrarySwitch, library,
         wire::kIdleSwitch, "60"},
        {wire::kChannelSwitch, "{channel}", wire::kLibrarySwitch, library, wire::kIdleSwitch, "60",
         wire::kConfineSwitch, "2"},
        {wire::kChannelSwitch, "{channel}", wire::kLibrarySwitch, library, wire::kIdleSwitch, "60",
         wire::kWorkspaceSwitch, ""},
        {wire::kChannelSwitch, "{channel}", wire::kLibrarySwitch, library, wire::kIdleSwitch, "60",
         wire::kMemorySwitch, "many"},
        // A value that is no channel this process was given.
        {wire::kChannelSwitch, "{channel}0", wire::kLibrarySwitch, library, wire::kIdleSwitch, "60"},
    };
    for (const auto& arguments : cases) {
        std::string line;
        for (const std::string& argument : arguments) line += " [" + argument + "]";
        HelperProcess process;
        std::string error;
        ASSERT_TRUE(process.Start(arguments, &error)) << error;
        // Given a channel it can use, it says so there too.
        bool namesChannel = false;
        for (size_t i = 0; i + 1 < arguments.size(); ++i)
            namesChannel =
                namesChannel || (arguments[i] == wire::kChannelSwitch && arguments[i + 1] == "{channel}");
        // A Confinement of no layer first, then a Hello that says so.
        wire::Confinement confinement = {};
        wire::Hello hello = {};
        const bool greeted = process.Receive(&confinement, sizeof confinement, kPatience) &&
                             process.Receive(&hello, sizeof hello, kPatience);
        EXPECT_EQ(greeted, namesChannel) << "command line:" << line;
        for (const wire::LayerReport& layer : confinement.layers)
            EXPECT_EQ(layer.layer, wire::kLayerNone) << "command line:" << line;
        if (greeted) {
            EXPECT_EQ(hello.magic, wire::kMagic) << "command line:" << line;
            EXPECT_EQ(hello.start, wire::kUsage) << "command line:" << line;
        }
        EXPECT_EQ(Describe(process.Wait(kPatience)), Describe(Ending::Exited(wire::kExitUsage)))
            << "command line:" << line;
    }
}

TEST(Helper, EndsByItsOwnDecision) {
    wire::Request badMagic = Recognition(QEL_MAGIC);
    badMagic.magic = 0x51454C48u;
    wire::Request unknownKind = Recognition(QEL_MAGIC);
    unknownKind.kind = 3;
    wire::Request tooManyBytes = Recognition(QEL_MAGIC);
    tooManyBytes.count = wire::kRecognitionBytes + 1;
    wire::Request negativeCount = Recognition(QEL_MAGIC);
    negativeCount.count = -1;
    wire::Request unendedDocument = Conversion("a.qel", "a.txt");
    memset(unendedDocument.documentPath, 'a', sizeof unendedDocument.documentPath);
    wire::Request unendedText = Conversion("a.qel", "a.txt");
    memset(unendedText.textPath, 'a', sizeof unendedText.textPath);
    const struct {
        const char* name;
        const char* idleSeconds;
        const wire::Request* request;  // null: none is sent
        size_t bytes;                  // of the request sent
        bool close;                    // the channel is closed after the request
        uint32_t code;
        int runsAtLeast = 0;  // milliseconds it must still run after its Hello
    } cases[] = {
        {"its channel closed", "60", nullptr, 0, true, wire::kExitChannelClosed},
        {"no request within its idle second", "1", nullptr, 0, false, wire::kExitIdle, 500},
        {"a request cut short by a closed channel", "60", &badMagic, sizeof badMagic / 2, true,
         wire::kExitChannelClosed},
        {"a request of another magic", "60", &badMagic, sizeof badMagic, false, wire::kExitProtocol},
        {"a request of no kind it knows", "60", &unknownKind, sizeof unknownKind, false, wire::kExitProtocol},
        {"a recognition of more than 100 bytes", "60", &tooManyBytes, sizeof tooManyBytes, false,
         wire::kExitProtocol},
        {"a recognition of fewer than 0 bytes", "60", &negativeCount, sizeof negativeCount, false,
         wire::kExitProtocol},
        {"a document path that does not end in its field", "60", &unendedDocument, sizeof unendedDocument,
         false, wire::kExitProtocol},
        {"a text path that does not end in its field", "60", &unendedText, sizeof unendedText, false,
         wire::kExitProtocol},
    };
    for (const auto& c : cases) {
        Helper helper(CommandLine(ProgramFolder() + kStandIn, c.idleSeconds));
        wire::Hello hello = {};
        if (!helper.Greeted(&hello)) continue;
        if (c.request != nullptr) {
            EXPECT_TRUE(helper.process().Send(c.request, c.bytes)) << c.name;
        }
        if (c.close) helper.process().CloseChannel();
        if (c.runsAtLeast > 0) {
            EXPECT_EQ(Describe(helper.process().Wait(c.runsAtLeast)), "still running")
                << c.name << ", too early";
        }
        EXPECT_EQ(Describe(helper.Ended()), Describe(Ending::Exited(c.code))) << c.name;
    }
}

#if defined(_WIN32)
// The channel's event may be signalled by a transfer that ended late, after the next one began: a
// transfer ends when its own status says so, never at its event alone.
TEST(Helper, ATransferEndsByItsOwnStatusNotByAnEventSignalledLate) {
    Helper helper(CommandLine(ProgramFolder() + kStandIn));
    wire::Hello hello = {};
    if (!helper.Greeted(&hello)) return;
    contained::Process* record = helper.process().record();
    std::atomic<bool> stop{false};
    std::thread signaller([&] {
        while (!stop.load()) {
            SetEvent(record->event);
            Sleep(1);
        }
    });
    // No request was sent: no reply can come before the deadline.
    wire::Reply reply = {};
    const contained::Transfer transfer =
        contained::Receive(record, &reply, sizeof reply, {contained::Now(), 300});
    stop = true;
    signaller.join();
    EXPECT_EQ(static_cast<int>(transfer), static_cast<int>(contained::Transfer::kTimedOut))
        << "a read with nothing to read, its event signalled all along (kDone 0, kEnded 1, kTimedOut 2)";
}
#endif

// A library that faults ends the helper so that the add-in can tell the fault from the helper's
// own decisions: by the exception's code on Windows (the helper's last-chance handler, for a stack
// overflow too; abort() as the system's fatal-application-exit code, not the C runtime's exit
// code 3), natively by the signal.
TEST(Helper, EndsAsTheLibrarysFaultEndsIt) {
    const struct {
        const char* fault;
        wire::Request request;
        Ending ending;
    } cases[] = {
        {"crash-convert", Conversion("a.qel", "a.txt"), kAccessViolation},
        {"stackoverflow-convert", Conversion("a.qel", "a.txt"), kStackOverflow},
        {"abort-recognize", Recognition(QEL_MAGIC "\n"), kAbort},
    };
    for (const auto& c : cases) {
        Helper helper(CommandLine(FaultyLibrary(c.fault)));
        wire::Hello hello = {};
        if (!helper.Greeted(&hello)) continue;
        ExpectHello(hello, 0);
        EXPECT_TRUE(helper.process().Send(&c.request, sizeof c.request)) << c.fault;
        wire::Reply reply = {};
        EXPECT_FALSE(helper.process().Receive(&reply, sizeof reply, kPatience))
            << c.fault << ": a reply came";
        EXPECT_EQ(Describe(helper.Ended()), Describe(c.ending)) << c.fault;
    }
}

#if defined(_WIN32)
// What Explorer shows of the helper: a program of the project's version that says what it is, so
// that an administrator who finds it in a folder or a process list knows it for the add-in's.
TEST(Helper, CarriesAVersionResourceThatSaysWhatItIs) {
#define STRINGIZE_(x) #x
#define STRINGIZE(x) STRINGIZE_(x)
    const std::string version = STRINGIZE(EXPECTED_VERSION_MAJOR) "." STRINGIZE(EXPECTED_VERSION_MINOR) "." STRINGIZE(
        EXPECTED_VERSION_PATCH) ".0";
    const std::string path = ProgramFolder() + "QELALTF-convert.exe";
    DWORD ignored = 0;
    std::vector<char> info(GetFileVersionInfoSizeA(path.c_str(), &ignored));
    ASSERT_FALSE(info.empty()) << path << " has no version resource (error " << GetLastError() << ")";
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));
    void* value = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", &value, &length));
    const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    EXPECT_EQ(std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                  std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                  std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
                  std::to_string(LOWORD(fixed->dwFileVersionLS)),
              version);
    const struct {
        const char* name;
        std::string value;
    } strings[] = {
        {"FileDescription",
         "QEL document add-in filter: conversion helper (runs QELTEXT.dll for QELALTF.dll)"},
        {"FileVersion", version},
        {"ProductVersion", version},
        {"OriginalFilename", "QELALTF-convert.exe"},
        {"InternalName", "QELALTF-convert"},
        {"ProductName", "QELALTF"},
    };
    for (const auto& s : strings) {
        const std::string query = std::string("\\StringFileInfo\\040904E4\\") + s.name;
        ASSERT_TRUE(VerQueryValueA(info.data(), query.c_str(), &value, &length)) << s.name;
        EXPECT_EQ(std::string(static_cast<const char*>(value)), s.value) << s.name;
    }
}
#endif

}  // namespace
