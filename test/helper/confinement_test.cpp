// The confined helper on Windows, started by the add-in's own mechanism: what it reads of its own
// token, integrity level and job before its library loads, what Confinement it makes of that, the
// environment and handles it is given, and that a document in its workspace still converts to its
// exact text. Wine keeps none of these layers; where it answers otherwise than Windows does, the
// table says what each answers, and the run under Wine is held to Wine's answers, so that a change
// in either is seen.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "confinement_probe.h"
#include "helper_process.h"
#include "qel_document.h"
#include "temp_folder.h"
#include "wide_text.h"

namespace {

constexpr int kPatience = 30000;
constexpr DWORD kMemoryMiB = 64;

bool UnderWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

const char* StateName(uint32_t state) {
    switch (state) {
        case wire::kApplied: return "applied";
        case wire::kAbsent: return "absent";
        case wire::kRefused: return "refused";
        case wire::kTurnedOff: return "turned off";
        default: return "no state";
    }
}

TEST(ConfinedHelper, ReadsItsTokenIntegrityLevelAndJobAsTheSystemGivesThem) {
    hostkit::TempFolder folder;
    std::string error;
    ASSERT_TRUE(folder.Create("confined", &error)) << error;
    // A variable of the host's that the helper must not see.
    SetEnvironmentVariableW(L"QEL_HOST_SECRET", L"not for the helper");
    HelperProcess probe;
    ASSERT_TRUE(probe.StartConfined("qel_confinement_probe.exe", {"--channel", "{channel}"}, folder.path(),
                                    kMemoryMiB, &error))
        << error;
    SetEnvironmentVariableW(L"QEL_HOST_SECRET", nullptr);
    static ProbeReport report;
    ASSERT_TRUE(probe.Receive(&report, sizeof report, kPatience))
        << "no report came; the probe " << Describe(probe.Wait(kPatience));
    const helper::WindowsConfinement& facts = report.facts;
    const bool wine = UnderWine();
    EXPECT_EQ(facts.wine != 0, wine) << "the probe and the suite disagree on whether this is Wine";

    // What Windows gives a confined helper, and what Wine 8 answers instead (it filters the groups
    // to deny-only and keeps nothing else: no restricting SIDs, every privilege, the host's high
    // integrity level, and a job without limits).
    const struct {
        const char* fact;
        uint64_t read;
        uint64_t windows;
        uint64_t wine;
    } facts_table[] = {
        {"the token is restricted", facts.restricted, 1, 0},
        {"its restricting SIDs (its own, Everyone, Users)", facts.restrictingSids, 3, 0},
        {"the code of reading them", facts.tokenError, 0, ERROR_INVALID_FUNCTION},
        {"groups enabled beside Everyone and Users", facts.enabledGroups, 0, 0},
        {"groups left deny-only (any)", facts.denyOnlyGroups != 0, 1, 1},
        {"privileges beside SeChangeNotifyPrivilege (any)", facts.privileges != 0, 0, 1},
        {"its integrity level's RID", facts.integrityRid,
         facts.integrityLevels != 0 ? uint64_t{SECURITY_MANDATORY_LOW_RID} : 0,
         uint64_t{SECURITY_MANDATORY_HIGH_RID}},
        {"in a job", facts.inJob, 1, 1},
        {"the job's active process limit is set", (facts.limitFlags & JOB_OBJECT_LIMIT_ACTIVE_PROCESS) != 0,
         1, 0},
        {"the job's active process limit", facts.activeProcessLimit, 1, 0},
        {"the job's process memory limit is set", (facts.limitFlags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0,
         1, 0},
        {"the job's process memory limit", facts.processMemoryLimit, uint64_t{kMemoryMiB} << 20, 0},
        {"the job's UI restrictions", facts.uiRestrictions, JOB_OBJECT_UILIMIT_ALL, 0},
        {"the code of reading them", facts.uiError, 0, ERROR_INVALID_FUNCTION},
        {"it could start a process", report.childStarted, 0, 1},
        {"standard handles it was given (bits)", report.standardHandles, 0, report.standardHandles},
    };
    for (const auto& row : facts_table)
        EXPECT_EQ(row.read, wine ? row.wine : row.windows)
            << row.fact << (wine ? ", as Wine answers it" : ", as Windows answers it");

    // What the helper would send: each layer applied on Windows (its integrity level absent before
    // Vista); under Wine, which keeps none of them, absent.
    const struct {
        wire::Layer layer;
        uint32_t windows;
    } layers[] = {
        {wire::kLayerRestrictedToken, wire::kApplied},
        {wire::kLayerLowIntegrity, facts.integrityLevels != 0 ? wire::kApplied : wire::kAbsent},
        {wire::kLayerJob, wire::kApplied},
    };
    EXPECT_EQ(report.confinement.magic, wire::kMagic);
    EXPECT_EQ(report.confinement.version, wire::kVersion);
    for (int i = 0; i < 3; ++i) {
        const wire::LayerReport& told = report.confinement.layers[i];
        EXPECT_EQ(told.layer, layers[i].layer) << "layer " << i;
        EXPECT_STREQ(StateName(told.state), StateName(wine ? wire::kAbsent : layers[i].windows))
            << "layer " << told.layer << ", code " << told.code;
    }

    // Its environment: the system's variables and its workspace, nothing of the host's (Wine adds
    // its own WINE* variables).
    const std::set<std::string> allowed = {"COMSPEC",
                                           "NUMBER_OF_PROCESSORS",
                                           "OS",
                                           "PATH",
                                           "PATHEXT",
                                           "PROCESSOR_ARCHITECTURE",
                                           "PROCESSOR_ARCHITEW6432",
                                           "PROCESSOR_IDENTIFIER",
                                           "PROCESSOR_LEVEL",
                                           "PROCESSOR_REVISION",
                                           "SYSTEMDRIVE",
                                           "SYSTEMROOT",
                                           "TEMP",
                                           "TMP",
                                           "WINDIR"};
    std::set<std::string> seen;
    for (const wchar_t* at = report.environment; *at != 0; at += wcslen(at) + 1) {
        const std::string variable = hostkit::Narrow(at);
        const std::string name = variable.substr(0, variable.find('='));
        std::string upper = name;
        for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        if (wine && upper.rfind("WINE", 0) == 0) continue;
        EXPECT_TRUE(allowed.count(upper) != 0) << "the helper was given " << variable;
        seen.insert(upper);
        if (upper == "TEMP" || upper == "TMP")
            EXPECT_EQ(variable.substr(name.size() + 1), probe.workspace()) << name;
    }
    for (const char* needed : {"SYSTEMROOT", "PATH", "TEMP", "TMP", "COMSPEC"})
        EXPECT_TRUE(seen.count(needed) != 0) << "no " << needed << " in the helper's environment";
    EXPECT_EQ(Describe(probe.Wait(kPatience)), Describe(Ending::Exited(0)));
}

TEST(ConfinedHelper, ConvertsADocumentInItsWorkspaceToItsExactText) {
    hostkit::TempFolder folder;
    std::string error;
    ASSERT_TRUE(folder.Create("confined", &error)) << error;
    HelperProcess helper;
    ASSERT_TRUE(helper.StartConfined(
        "QELALTF-convert.exe",
        {wire::kChannelSwitch, "{channel}", wire::kLibrarySwitch, ProgramFolder() + "QELTEXT.dll",
         wire::kIdleSwitch, "60", wire::kConfineSwitch, "1"},
        folder.path(), 256, &error))
        << error;
    // First its report, each Windows layer applied (under Wine, which keeps none, absent), then its
    // Hello.
    wire::Confinement confinement = {};
    ASSERT_TRUE(helper.Receive(&confinement, sizeof confinement, kPatience))
        << "no Confinement came; the helper " << Describe(helper.Wait(kPatience));
    EXPECT_EQ(confinement.magic, wire::kMagic);
    EXPECT_EQ(confinement.version, wire::kVersion);
    const uint32_t expected = UnderWine() ? wire::kAbsent : wire::kApplied;
    for (const uint32_t layer : {wire::kLayerRestrictedToken, wire::kLayerLowIntegrity, wire::kLayerJob}) {
        bool told = false;
        for (const wire::LayerReport& report : confinement.layers) {
            if (report.layer != layer) continue;
            told = true;
            EXPECT_EQ(report.state, expected) << "layer " << layer << ", code " << report.code;
        }
        EXPECT_TRUE(told) << "layer " << layer << " not told";
    }
    wire::Hello hello = {};
    ASSERT_TRUE(helper.Receive(&hello, sizeof hello, kPatience))
        << "no Hello came; the helper " << Describe(helper.Wait(kPatience));
    EXPECT_EQ(hello.start, wire::kStarted) << "load error " << hello.detail;

    const std::string payload = "Plain text of a confined conversion.\nLine two.\n";
    const std::string document = helper.workspace() + "\\document.qel";
    const std::string text = helper.workspace() + "\\document.txt";
    {
        std::ofstream out(std::filesystem::u8path(document), std::ios::binary);
        out << QEL_MAGIC "\n" << payload;
    }
    wire::Request request = {};
    request.magic = wire::kMagic;
    request.kind = wire::kConvert;
    request.number = 0x43000001u;
    memcpy(request.documentPath, document.c_str(), document.size() + 1);
    memcpy(request.textPath, text.c_str(), text.size() + 1);
    wire::Reply reply = {};
    ASSERT_TRUE(helper.Send(&request, sizeof request) && helper.Receive(&reply, sizeof reply, kPatience))
        << "no reply came; the helper " << Describe(helper.Wait(kPatience));
    EXPECT_EQ(reply.number, request.number);
    EXPECT_EQ(reply.result, 0);
    std::ifstream in(std::filesystem::u8path(text), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str(), payload) << "the text the confined helper's library wrote";
    helper.CloseChannel();
    EXPECT_EQ(Describe(helper.Wait(kPatience)), Describe(Ending::Exited(wire::kExitChannelClosed)));
}

}  // namespace
