// Isolation's settings as the add-in reads them (src/isolation/settings.h): every source read
// alike, a number of any length held to the same bounds wherever it is written, the value that is
// passed over described for a person, and told once per process with what the add-in did instead.
// The environment natively and under Wine; the registry's keys under Wine, which this suite writes
// (the tree's Wine prefix is shared: no suite that reads the settings runs beside it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "isolation/settings.h"

#if defined(_WIN32)
#include "wide_text.h"
#else
#include <stdlib.h>
#endif

namespace isolation {
// The add-in's Tell, for this suite: the lines told, in their order.
std::vector<std::string> toldLines;
void Tell(const char* text) {
    toldLines.push_back(text);
}
}  // namespace isolation

namespace {

using isolation::Setting;
using isolation::Settings;
using isolation::Source;
using isolation::detail::Found;

const Setting kSettings[] = {Setting::kIsolate, Setting::kTimeout, Setting::kHelperDocuments,
                             Setting::kMemory, Setting::kConfine};

// One value as a test writes it: in the environment (`type` 0, `text` its UTF-8), or in a key of
// the registry's 64-bit view (`type` REG_..., `bytes` its data).
struct Value {
    Source source;
    Setting setting;
    unsigned long type;
    std::string text;
    std::vector<unsigned char> bytes;
};

Value Environment(Setting setting, const std::string& text) {
    return {Source::kEnvironment, setting, 0, text, {}};
}

#if defined(_WIN32)
const wchar_t* SubKey(Source source) {
    return source == Source::kPolicy ? L"SOFTWARE\\Policies\\QELALTF" : L"SOFTWARE\\QELALTF";
}

// A string value in UTF-16 from UTF-8, with its zero unless `terminated` is false.
Value String(Source source, Setting setting, const std::string& text, DWORD type = REG_SZ,
             bool terminated = true) {
    const std::wstring wide = hostkit::Widen(text);
    const auto* first = reinterpret_cast<const unsigned char*>(wide.c_str());
    return {
        source, setting, type, text,
        std::vector<unsigned char>(first, first + (wide.size() + (terminated ? 1 : 0)) * sizeof(wchar_t))};
}

Value Dword(Source source, Setting setting, DWORD number) {
    const auto* first = reinterpret_cast<const unsigned char*>(&number);
    return {source, setting, REG_DWORD, "", std::vector<unsigned char>(first, first + sizeof number)};
}

Value Data(Source source, Setting setting, DWORD type, std::vector<unsigned char> bytes) {
    return {source, setting, type, "", bytes};
}

void DeleteKeys(REGSAM view) {
    for (const Source source : {Source::kPolicy, Source::kMachine})
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, SubKey(source), view, 0);
}

void WriteRegistry(const Value& value, REGSAM view) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, SubKey(value.source), 0, nullptr, 0, KEY_SET_VALUE | view,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring name = hostkit::Widen(isolation::ValueName(value.setting));
    const LONG status = RegSetValueExW(key, name.c_str(), 0, value.type, value.bytes.data(),
                                       static_cast<DWORD>(value.bytes.size()));
    RegCloseKey(key);
    ASSERT_EQ(status, ERROR_SUCCESS) << isolation::ValueName(value.setting);
}
#endif

void SetVariable(Setting setting, const std::string* text) {
    const char* name = isolation::VariableName(setting);
#if defined(_WIN32)
    const std::wstring wideName = hostkit::Widen(name);
    SetEnvironmentVariableW(wideName.c_str(), text == nullptr ? nullptr : hostkit::Widen(*text).c_str());
#else
    if (text == nullptr) {
        unsetenv(name);
    } else {
        setenv(name, text->c_str(), 1);
    }
#endif
}

// The values of a case in their sources, every other source cleared; cleared again at the end.
class Written {
public:
    explicit Written(const std::vector<Value>& values) {
        Clear();
        for (const Value& value : values) {
            if (value.source == Source::kEnvironment) {
                SetVariable(value.setting, &value.text);
            } else {
#if defined(_WIN32)
                WriteRegistry(value, KEY_WOW64_64KEY);
#endif
            }
        }
    }
    ~Written() {
        Clear();
    }
    Written(const Written&) = delete;
    Written& operator=(const Written&) = delete;

    static void Clear() {
        for (const Setting setting : kSettings) SetVariable(setting, nullptr);
#if defined(_WIN32)
        DeleteKeys(KEY_WOW64_64KEY);
#endif
    }
};

unsigned Bit(Source source) {
    return isolation::SourceBit(source);
}

std::string SourceName(Source source) {
    switch (source) {
        case Source::kDefault: return "default";
        case Source::kPolicy: return "policy";
        case Source::kEnvironment: return "environment";
        case Source::kMachine: return "machine";
    }
    return "?";
}

// What a case expects of the settings read.
struct Expected {
    bool isolate;
    Source isolateSource;
    DWORD baseSeconds;
    Source timeoutSource;
    DWORD helperDocuments;
    Source helperDocumentsSource;
    unsigned malformedIsolate, malformedTimeout, malformedHelperDocuments;
};

constexpr DWORD kDefaultDocuments = isolation::kDefaultHelperDocuments;
constexpr DWORD kLongest = isolation::kLongestBaseSeconds;
constexpr Source kNone = Source::kDefault;

struct Case {
    const char* name;
    std::vector<Value> values;
    Expected expected;
};

void ExpectSettings(const Case& c) {
    Written written(c.values);
    const Settings got = isolation::ReadSettings();
    const Expected& want = c.expected;
    EXPECT_EQ(got.isolate, want.isolate) << c.name;
    EXPECT_EQ(SourceName(got.isolateSource), SourceName(want.isolateSource)) << c.name << ": isolation";
    EXPECT_EQ(got.baseSeconds, want.baseSeconds) << c.name;
    EXPECT_EQ(SourceName(got.timeoutSource), SourceName(want.timeoutSource)) << c.name << ": time limit";
    EXPECT_EQ(got.helperDocuments, want.helperDocuments) << c.name;
    EXPECT_EQ(SourceName(got.helperDocumentsSource), SourceName(want.helperDocumentsSource))
        << c.name << ": helper documents";
    EXPECT_EQ(got.malformedIsolate, want.malformedIsolate) << c.name << ": isolation passed over";
    EXPECT_EQ(got.malformedTimeout, want.malformedTimeout) << c.name << ": time limit passed over";
    EXPECT_EQ(got.malformedHelperDocuments, want.malformedHelperDocuments)
        << c.name << ": documents passed over";
}

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override { Written::Clear(); }
};

TEST_F(SettingsTest, TheEnvironmentIsReadAsDecimalDigitsEachValueHeldToItsBounds) {
    const Source env = Source::kEnvironment;
    const unsigned bad = Bit(env);
    const std::string manyDigits(200, '9');
    const std::string tooLong(isolation::detail::kLongestText + 1, '1');
    const Case cases[] = {
        {"nothing set", {}, {false, kNone, 30, kNone, kDefaultDocuments, kNone, 0, 0, 0}},
        {"1, 45, 1",
         {Environment(Setting::kIsolate, "1"), Environment(Setting::kTimeout, "45"),
          Environment(Setting::kHelperDocuments, "1")},
         {true, env, 45, env, 1, env, 0, 0, 0}},
        {"0 (off), 0 and 0 (the defaults, set here)",
         {Environment(Setting::kIsolate, "0"), Environment(Setting::kTimeout, "0"),
          Environment(Setting::kHelperDocuments, "0")},
         {false, env, 30, env, kDefaultDocuments, env, 0, 0, 0}},
        {"any number but 0 turns isolation on; zeros in front; spaces and tabs around",
         {Environment(Setting::kIsolate, "2"), Environment(Setting::kTimeout, "0086400"),
          Environment(Setting::kHelperDocuments, " \t7 ")},
         {true, env, 86400, env, 7, env, 0, 0, 0}},
        {"past the longest base, and past 4294967295: held, however many digits",
         {Environment(Setting::kIsolate, manyDigits), Environment(Setting::kTimeout, "99999999999"),
          Environment(Setting::kHelperDocuments, manyDigits)},
         {true, env, kLongest, env, 0xFFFFFFFFu, env, 0, 0, 0}},
        {"the longest base exactly and one past it",
         {Environment(Setting::kTimeout, "86401"), Environment(Setting::kHelperDocuments, "4294967295")},
         {false, kNone, kLongest, env, 0xFFFFFFFFu, env, 0, 0, 0}},
        {"zeros of any length are 0",
         {Environment(Setting::kIsolate, std::string(100, '0'))},
         {false, env, 30, kNone, kDefaultDocuments, kNone, 0, 0, 0}},
        {"words",
         {Environment(Setting::kIsolate, "yes"), Environment(Setting::kTimeout, "soon"),
          Environment(Setting::kHelperDocuments, "many")},
         {false, kNone, 30, kNone, kDefaultDocuments, kNone, bad, bad, bad}},
        {"empty, blanks alone, a sign",
         {Environment(Setting::kIsolate, ""), Environment(Setting::kTimeout, "  "),
          Environment(Setting::kHelperDocuments, "+1")},
         {false, kNone, 30, kNone, kDefaultDocuments, kNone, bad, bad, bad}},
        {"hexadecimal, a negative number, two numbers",
         {Environment(Setting::kIsolate, "0x1"), Environment(Setting::kTimeout, "-1"),
          Environment(Setting::kHelperDocuments, "1 2")},
         {false, kNone, 30, kNone, kDefaultDocuments, kNone, bad, bad, bad}},
        {"digits of another script, a line's end, more than the longest text",
         {Environment(Setting::kIsolate, "\xEF\xBC\x91"), Environment(Setting::kTimeout, "45\n"),
          Environment(Setting::kHelperDocuments, tooLong)},
         {false, kNone, 30, kNone, kDefaultDocuments, kNone, bad, bad, bad}},
    };
    for (const Case& c : cases) ExpectSettings(c);
}

// How a value passed over is described, written alone in its source.
std::string Described(const Value& value) {
    Written written({value});
    isolation::Line line;
    isolation::detail::WriteFound(isolation::detail::Find(value.setting, value.source), value.source, &line);
    return line.c_str();
}

TEST_F(SettingsTest, AValuePassedOverIsDescribedInAsciiCutShort) {
    const std::string longWord(100, 'x');
    struct Row {
        Value value;
        const char* expected;
    };
    const Row rows[] = {
        {Environment(Setting::kIsolate, "yes"), "is \"yes\", which is no number"},
        {Environment(Setting::kIsolate, ""), "is empty"},
        {Environment(Setting::kIsolate, "a\"b\\c"), "is \"a\\\"b\\\\c\", which is no number"},
#if defined(_WIN32)
        // UTF-16 units.
        {Environment(Setting::kTimeout, "\xE3\x81\x82\t1"), "is \"\\u3042\\u00091\", which is no number"},
#else
        // Bytes.
        {Environment(Setting::kTimeout, "\xE3\x81\x82\t1"),
         "is \"\\xE3\\x81\\x82\\x091\", which is no number"},
#endif
        {Environment(Setting::kHelperDocuments, longWord),
         "is \"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...\" (100 characters), which is no number"},
        {Environment(Setting::kHelperDocuments, std::string(300, '1')),
         "is 300 characters, longer than any number the add-in reads (255)"},
#if defined(_WIN32)
        {String(Source::kMachine, Setting::kIsolate, "yes"),
         "is the string \"yes\" (REG_SZ), which is no number"},
        {String(Source::kPolicy, Setting::kIsolate, "%ON%", REG_EXPAND_SZ),
         "is the string \"%ON%\" (REG_EXPAND_SZ), which is no number"},
        {String(Source::kMachine, Setting::kIsolate, ""), "is an empty string (REG_SZ)"},
        {String(Source::kMachine, Setting::kTimeout, std::string(300, '1')),
         "is a string of 300 characters (REG_SZ), longer than any number the add-in reads (255)"},
        {Data(Source::kMachine, Setting::kTimeout, REG_BINARY, {1, 0, 0, 0, 0, 0, 0, 0}),
         "is REG_BINARY data of 8 bytes, neither a DWORD nor a string"},
        {Data(Source::kPolicy, Setting::kHelperDocuments, REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}),
         "is REG_QWORD data of 8 bytes, neither a DWORD nor a string"},
        {Data(Source::kPolicy, Setting::kHelperDocuments, REG_MULTI_SZ, {'1', 0, 0, 0, 0, 0}),
         "is REG_MULTI_SZ data of 6 bytes, neither a DWORD nor a string"},
        {Data(Source::kMachine, Setting::kIsolate, REG_DWORD, {1, 0}), "is a REG_DWORD of 2 bytes, not 4"},
        {Data(Source::kMachine, Setting::kIsolate, 0x4242, {1}),
         "is of registry type 16962 data of 1 byte, neither a DWORD nor a string"},
#endif
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Described(row.value), row.expected)
            << SourceName(row.value.source) << " " << isolation::ValueName(row.value.setting);
    }
}

#if defined(_WIN32)
TEST_F(SettingsTest, TheRegistryTakesStringsAndDwordsAsTheEnvironmentIsRead) {
    const Source policy = Source::kPolicy;
    const Source env = Source::kEnvironment;
    const Source machine = Source::kMachine;
    const Case cases[] = {
        {"REG_SZ \"1\", as reg add writes without /t",
         {String(machine, Setting::kIsolate, "1"), String(machine, Setting::kTimeout, "45"),
          String(machine, Setting::kHelperDocuments, "3")},
         {true, machine, 45, machine, 3, machine, 0, 0, 0}},
        {"REG_EXPAND_SZ, and a string without its zero",
         {String(policy, Setting::kIsolate, "1", REG_EXPAND_SZ),
          String(policy, Setting::kTimeout, "60", REG_SZ, false),
          String(policy, Setting::kHelperDocuments, " 2 ")},
         {true, policy, 60, policy, 2, policy, 0, 0, 0}},
        {"DWORDs, past the longest base",
         {Dword(machine, Setting::kIsolate, 7), Dword(machine, Setting::kTimeout, 0xFFFFFFFFu),
          Dword(machine, Setting::kHelperDocuments, 1)},
         {true, machine, kLongest, machine, 1, machine, 0, 0, 0}},
        {"a long number as a string is held as the environment's is",
         {String(policy, Setting::kTimeout, "99999999999"),
          String(machine, Setting::kHelperDocuments, "99999999999")},
         {false, kNone, kLongest, policy, 0xFFFFFFFFu, machine, 0, 0, 0}},
        {"the policy's string over the environment over the machine key",
         {String(policy, Setting::kIsolate, "0"), Environment(Setting::kIsolate, "1"),
          Dword(machine, Setting::kIsolate, 1), Environment(Setting::kTimeout, "50"),
          String(machine, Setting::kTimeout, "70"), String(machine, Setting::kHelperDocuments, "0"),
          String(policy, Setting::kHelperDocuments, "0")},
         {false, policy, 50, env, kDefaultDocuments, policy, 0, 0, 0}},
        {"a value passed over, the next source taken",
         {String(policy, Setting::kIsolate, "yes"), Environment(Setting::kIsolate, "1"),
          Data(policy, Setting::kTimeout, REG_BINARY, {45, 0, 0, 0}),
          String(machine, Setting::kTimeout, "45"),
          Data(policy, Setting::kHelperDocuments, REG_QWORD, {5, 0, 0, 0, 0, 0, 0, 0}),
          String(machine, Setting::kHelperDocuments, "")},
         {true, env, 45, machine, kDefaultDocuments, kNone, Bit(policy), Bit(policy),
          Bit(policy) | Bit(machine)}},
        {"a value after the deciding one is not read",
         {Dword(policy, Setting::kIsolate, 1), String(machine, Setting::kIsolate, "yes")},
         {true, policy, 30, kNone, kDefaultDocuments, kNone, 0, 0, 0}},
        {"a string longer than the longest text, a REG_DWORD of 2 bytes, a REG_MULTI_SZ",
         {String(machine, Setting::kIsolate, std::string(300, '1')),
          Data(machine, Setting::kTimeout, REG_DWORD, {1, 0}),
          Data(machine, Setting::kHelperDocuments, REG_MULTI_SZ, {'1', 0, 0, 0, 0, 0})},
         {false, kNone, 30, kNone, kDefaultDocuments, kNone, Bit(machine), Bit(machine), Bit(machine)}},
    };
    for (const Case& c : cases) ExpectSettings(c);
}

// Only the 64-bit view counts, for a host of either width: a 32-bit host in a 64-bit Windows reads
// what a 64-bit one does, and not what the 32-bit view (WOW6432Node) holds. Shown by a 32-bit
// reader of the settings, built beside this suite in the 64-bit tree.
TEST_F(SettingsTest, AThirtyTwoBitHostReadsTheSixtyFourBitView) {
#if !defined(_WIN64)
    GTEST_SKIP() << "a 32-bit tree's prefix has one view";
#else
    wchar_t own[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, own, MAX_PATH);
    ASSERT_TRUE(length > 0 && length < MAX_PATH);
    std::wstring reader(own, length);
    reader = reader.substr(0, reader.find_last_of(L"\\/") + 1) + L"settings_reader32.exe";

    // The policy key is one for both views, as Windows shares it; the machine key is not.
    Written written({String(Source::kMachine, Setting::kIsolate, "1"),
                     String(Source::kMachine, Setting::kTimeout, "99999999999")});
    for (const Value& value :
         {Dword(Source::kMachine, Setting::kIsolate, 0), Dword(Source::kMachine, Setting::kTimeout, 5),
          Dword(Source::kMachine, Setting::kHelperDocuments, 9)})
        WriteRegistry(value, KEY_WOW64_32KEY);

    // The reader's line, through a pipe. Started here rather than by the add-in's mechanism, whose
    // isolation::Tell this suite replaces with its own.
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &inheritable, 0));
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process = {};
    std::wstring line = L"\"" + reader + L"\"";
    const bool started = CreateProcessW(reader.c_str(), &line[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                        nullptr, nullptr, &startup, &process) != 0;
    const DWORD startError = started ? 0 : GetLastError();
    CloseHandle(writeEnd);
    std::string output;
    char bytes[512];
    DWORD got = 0;
    while (started && ReadFile(readEnd, bytes, sizeof bytes, &got, nullptr) && got > 0)
        output.append(bytes, got);
    CloseHandle(readEnd);
    DWORD code = 1;
    if (started) {
        WaitForSingleObject(process.hProcess, 60000);
        GetExitCodeProcess(process.hProcess, &code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    DeleteKeys(KEY_WOW64_32KEY);
    ASSERT_TRUE(started) << "cannot start " << hostkit::Narrow(reader) << ": error " << startError;
    EXPECT_EQ(code, 0u) << output;
    EXPECT_EQ(output.substr(0, output.find_first_of("\r\n")),
              "isolate 1 from 3, base 86400 s from 3, helper documents " +
                  std::to_string(isolation::kDefaultHelperDocuments) + " from 0, passed over 0 0 0");
#endif
}
#endif

// A value that a plain reg add from a 32-bit program of a 64-bit Windows left in the 32-bit view
// alone (WOW6432Node) is told once a process, with the command that writes it where the add-in
// reads; a value in both views, or in the 64-bit one alone, is not.
TEST_F(SettingsTest, AValueOnlyInTheThirtyTwoBitViewIsToldOnceWithTheCommandThatWritesItRight) {
#if !defined(_WIN64)
    GTEST_SKIP() << "a 32-bit tree's prefix has one view";
#else
    Written written({Dword(Source::kMachine, Setting::kIsolate, 1)});
    for (const Value& value : {Dword(Source::kMachine, Setting::kIsolate, 1),
                               Dword(Source::kMachine, Setting::kHelperDocuments, 7)})
        WriteRegistry(value, KEY_WOW64_32KEY);
    isolation::toldLines.clear();
    for (int instance = 0; instance < 3; ++instance) isolation::TellPassedOver(isolation::ReadSettings());
    DeleteKeys(KEY_WOW64_32KEY);
    ASSERT_EQ(isolation::toldLines.size(), 1u) << ::testing::PrintToString(isolation::toldLines);
    const std::string& line = isolation::toldLines[0];
    EXPECT_EQ(
        line.rfind(
            "QELALTF: HelperDocuments is set only in the 32-bit registry view of HKLM\\SOFTWARE\\QELALTF", 0),
        0u)
        << line;
    EXPECT_NE(line.find("reg add HKLM\\SOFTWARE\\QELALTF /v HelperDocuments /t REG_DWORD /d 7 /reg:64 /f."),
              std::string::npos)
        << line;
#endif
}

// A helper's memory cap and its confinement, read as every other value is: from every source in
// its order, the cap held to its bounds, confinement off only for 0, and a value that is no number
// passed over for the next source or the default.
TEST_F(SettingsTest, TheMemoryCapAndConfinementAreReadLikeTheOthers) {
    const Source env = Source::kEnvironment;
    const DWORD kDefault = isolation::kDefaultMemoryMiB;
    const struct {
        const char* name;
        std::vector<Value> values;
        DWORD memoryMiB;
        Source memorySource;
        unsigned malformedMemory;
        bool confine;
        Source confineSource;
        unsigned malformedConfine;
    } cases[] = {
        {"nothing set", {}, kDefault, kNone, 0, true, kNone, 0},
        {"1024 MiB, confinement off",
         {Environment(Setting::kMemory, " 1024 "), Environment(Setting::kConfine, "0")},
         1024,
         env,
         0,
         false,
         env,
         0},
        {"0 for the default, any number but 0 on",
         {Environment(Setting::kMemory, "0"), Environment(Setting::kConfine, "7")},
         kDefault,
         env,
         0,
         true,
         env,
         0},
        {"below the least, above the most",
         {Environment(Setting::kMemory, "10")},
         isolation::kLeastMemoryMiB,
         env,
         0,
         true,
         kNone,
         0},
        {"past any DWORD",
         {Environment(Setting::kMemory, "99999999999")},
         isolation::kMostMemoryMiB,
         env,
         0,
         true,
         kNone,
         0},
        {"no numbers",
         {Environment(Setting::kMemory, "lots"), Environment(Setting::kConfine, "no")},
         kDefault,
         kNone,
         Bit(env),
         true,
         kNone,
         Bit(env)},
#if defined(_WIN32)
        {"the policy over the environment over the machine key",
         {Dword(Source::kPolicy, Setting::kMemory, 2048), Environment(Setting::kMemory, "1024"),
          String(Source::kMachine, Setting::kConfine, "0"), Environment(Setting::kConfine, "x")},
         2048,
         Source::kPolicy,
         0,
         false,
         Source::kMachine,
         Bit(env)},
#endif
    };
    for (const auto& c : cases) {
        Written written(c.values);
        const Settings got = isolation::ReadSettings();
        EXPECT_EQ(got.memoryMiB, c.memoryMiB) << c.name;
        EXPECT_EQ(SourceName(got.memorySource), SourceName(c.memorySource)) << c.name << ": memory";
        EXPECT_EQ(got.malformedMemory, c.malformedMemory) << c.name << ": memory passed over";
        EXPECT_EQ(got.confine, c.confine) << c.name;
        EXPECT_EQ(SourceName(got.confineSource), SourceName(c.confineSource)) << c.name << ": confinement";
        EXPECT_EQ(got.malformedConfine, c.malformedConfine) << c.name << ": confinement passed over";
    }
}

// Each value passed over is told once a process, whatever the number of instances that read it,
// with what the add-in did instead and what to write.
TEST_F(SettingsTest, EachValuePassedOverIsToldOnceWithWhatTheAddinDidInstead) {
#if defined(_WIN32)
    const std::vector<Value> values = {Environment(Setting::kIsolate, "yes"),
                                       Data(Source::kPolicy, Setting::kTimeout, REG_BINARY, {45, 0, 0, 0}),
                                       Environment(Setting::kTimeout, "99999999999"),
                                       String(Source::kPolicy, Setting::kHelperDocuments, "\xE3\x81\x82"),
                                       Environment(Setting::kHelperDocuments, ""),
                                       String(Source::kMachine, Setting::kHelperDocuments, "1")};
    const std::vector<std::string> expected = {
        "QELALTF: QELALTF_ISOLATE_CONVERSION in the host's environment is \"yes\", which is no number: "
        "passed over; "
        "isolation is off (the default: no other source sets it). Set it to 1 (on) or 0 (off), or remove it.",
        "QELALTF: ConversionTimeoutSeconds in HKLM\\SOFTWARE\\Policies\\QELALTF is REG_BINARY data of 4 "
        "bytes, "
        "neither a DWORD nor a string: passed over; a call may take 86400 s plus 2 s per MiB of its "
        "document, as "
        "QELALTF_CONVERSION_TIMEOUT_SECONDS in the host's environment sets it. Write it as a DWORD or a "
        "string: "
        "whole seconds, such as 120 (0 for the default).",
        "QELALTF: HelperDocuments in HKLM\\SOFTWARE\\Policies\\QELALTF is the string \"\\u3042\" (REG_SZ), "
        "which is "
        "no number: passed over; a fresh helper for every document, as HelperDocuments in "
        "HKLM\\SOFTWARE\\QELALTF "
        "sets it. Write it as a DWORD or a string: a number of documents, such as 1 for a fresh helper for "
        "every "
        "document (0 for the default).",
        "QELALTF: QELALTF_HELPER_DOCUMENTS in the host's environment is empty: passed over; a fresh helper "
        "for "
        "every document, as HelperDocuments in HKLM\\SOFTWARE\\QELALTF sets it. Set it to a number of "
        "documents, "
        "such as 1 for a fresh helper for every document (0 for the default), or remove it."};
#else
    const std::vector<Value> values = {Environment(Setting::kIsolate, "yes"),
                                       Environment(Setting::kTimeout, "soon")};
    const std::vector<std::string> expected = {
        "QELALTF: QELALTF_ISOLATE_CONVERSION in the host's environment is \"yes\", which is no number: "
        "passed over; "
        "isolation is off (the default: no other source sets it). Set it to 1 (on) or 0 (off), or remove it.",
        "QELALTF: QELALTF_CONVERSION_TIMEOUT_SECONDS in the host's environment is \"soon\", which is no "
        "number: "
        "passed over; a call may take 30 s plus 2 s per MiB of its document (the default: no other source "
        "sets "
        "it). Set it to whole seconds, such as 120 (0 for the default), or remove it."};
#endif
    Written written(values);
    isolation::toldLines.clear();
    for (int instance = 0; instance < 3; ++instance) isolation::TellPassedOver(isolation::ReadSettings());
    EXPECT_EQ(isolation::toldLines, expected);
}

}  // namespace

// A call's time limit: the base, and kSecondsPerMiB for every MiB of the document begun, so that a
// document of a byte gets the allowance a MiB gets; and never past what a wait can take.
TEST(TimeLimit, IsTheBaseAndAnAllowanceForEveryMiBBegun) {
    constexpr uint64_t kMiB = 1u << 20;
    isolation::Settings settings = {};
    const struct {
        const char* name;
        DWORD baseSeconds;
        uint64_t bytes;
        DWORD milliseconds;
    } cases[] = {
        {"recognition (no document)", 30, 0, 30000},
        {"a document of one byte", 30, 1, 32000},
        {"a document of a MiB less a byte", 30, kMiB - 1, 32000},
        {"a document of a MiB", 30, kMiB, 32000},
        {"a document of a MiB and a byte", 30, kMiB + 1, 34000},
        {"a document of 64 MiB", 5, 64 * kMiB, 133000},
        {"the longest base and a document of 4 TiB", isolation::kLongestBaseSeconds, uint64_t{1} << 42,
         0xFFFFFFFEu / 1000u * 1000u},
    };
    for (const auto& c : cases) {
        settings.baseSeconds = c.baseSeconds;
        EXPECT_EQ(isolation::TimeLimitMilliseconds(settings, c.bytes), c.milliseconds) << c.name;
    }
}
