// The Group Policy template (release/PolicyDefinitions: QELALTF.admx and en-US/QELALTF.adml) held
// to the settings' code: a policy for every value the add-in reads from its policy key, in that key,
// with the bounds and the default the code has, found by asking the code (ReadSettings of an unset
// value, and of the largest number a value may hold), and a text that names where else the value
// may come from. A setting added to the code fails here until the template has it; a bound or a
// default changed in the code alone fails too.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "isolation/settings.h"

namespace {

using isolation::Setting;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string kFolder = QEL_SOURCE_DIR "/release/PolicyDefinitions/";

// What the add-in goes by for `setting`.
DWORD Effective(const isolation::Settings& settings, Setting setting) {
    switch (setting) {
        case Setting::kIsolate: return settings.isolate ? 1 : 0;
        case Setting::kTimeout: return settings.baseSeconds;
        case Setting::kHelperDocuments: return settings.helperDocuments;
        case Setting::kMemory: return settings.memoryMiB;
        case Setting::kConfine: return settings.confine ? 1 : 0;
    }
    ADD_FAILURE() << isolation::ValueName(setting) << " is a setting this test cannot read yet: teach it, "
                  << "and give the template its policy";
    return 0;
}

void UnsetAll() {
    for (const Setting setting : isolation::kAllSettings) unsetenv(isolation::VariableName(setting));
}

// What the add-in goes by when the host's environment sets `setting` to `text` (nothing else is set
// natively).
DWORD EffectiveWith(Setting setting, const char* text) {
    UnsetAll();
    if (text != nullptr) setenv(isolation::VariableName(setting), text, 1);
    const DWORD value = Effective(isolation::ReadSettings(), setting);
    UnsetAll();
    return value;
}

std::string Attribute(const std::string& element, const std::string& name) {
    std::smatch match;
    if (!std::regex_search(element, match, std::regex("\\b" + name + "=\"([^\"]*)\""))) return "";
    return match[1];
}

// The text of the ADML's string `id`, or "" when it has none.
std::string StringOf(const std::string& adml, const std::string& id) {
    std::smatch match;
    if (!std::regex_search(adml, match, std::regex("<string id=\"" + id + "\">([^<]*)</string>"))) return "";
    return match[1];
}

bool NamesNumber(const std::string& text, DWORD number) {
    return std::regex_search(text, std::regex("(^|[^0-9])" + std::to_string(number) + "([^0-9]|$)"));
}

TEST(PolicyTemplate, HasEveryValueOfThePolicyKeyWithTheCodesBoundsAndDefault) {
    const std::string admx = ReadFile(kFolder + "QELALTF.admx");
    const std::string adml = ReadFile(kFolder + "en-US/QELALTF.adml");
    const std::string key = isolation::kPolicyKeyName + (sizeof "HKLM\\" - 1);
    const std::regex policyPattern("<policy [^>]*>[\\s\\S]*?</policy>");
    const auto policies =
        std::distance(std::sregex_iterator(admx.begin(), admx.end(), policyPattern), std::sregex_iterator());
    EXPECT_EQ(static_cast<size_t>(policies), std::size(isolation::kAllSettings))
        << "the template's policies are not one for each value the add-in reads";

    for (const Setting setting : isolation::kAllSettings) {
        const std::string name = isolation::ValueName(setting);
        SCOPED_TRACE(name);
        std::smatch match;
        ASSERT_TRUE(std::regex_search(admx, match,
                                      std::regex("<policy name=\"" + name + "\"[^>]*>[\\s\\S]*?</policy>")))
            << "QELALTF.admx has no policy " << name;
        const std::string policy = match[0];
        const std::string head = policy.substr(0, policy.find('>'));
        EXPECT_EQ(Attribute(head, "key"), key);
        EXPECT_EQ(Attribute(head, "class"), "Machine");

        const DWORD byDefault = EffectiveWith(setting, nullptr);
        const DWORD largest = EffectiveWith(setting, "4294967295");
        const bool onOff = largest == 1 && EffectiveWith(setting, "0") == 0;
        if (onOff) {
            EXPECT_EQ(Attribute(head, "valueName"), name);
            EXPECT_NE(policy.find("<enabledValue>\n        <decimal value=\"1\" />"), std::string::npos)
                << "enabled is not 1";
            EXPECT_NE(policy.find("<disabledValue>\n        <decimal value=\"0\" />"), std::string::npos)
                << "disabled is not 0";
        } else {
            ASSERT_TRUE(std::regex_search(policy, match, std::regex("<decimal id=\"" + name + "\"[^>]*/>")))
                << "the policy has no number " << name;
            const std::string decimal = match[0];
            EXPECT_EQ(Attribute(decimal, "valueName"), name);
            EXPECT_EQ(Attribute(decimal, "minValue"), "0") << "0, the default, may be written";
            EXPECT_EQ(Attribute(decimal, "maxValue"), std::to_string(largest))
                << "the largest the add-in takes";
            ASSERT_TRUE(
                std::regex_search(adml, match, std::regex("<decimalTextBox refId=\"" + name + "\"[^>]*>")))
                << "QELALTF.adml has no box for " << name;
            EXPECT_EQ(Attribute(match[0], "defaultValue"), std::to_string(byDefault)) << "the code's default";
        }

        const std::string explain = StringOf(adml, name + "_Explain");
        ASSERT_FALSE(explain.empty()) << "QELALTF.adml does not explain " << name;
        EXPECT_EQ(StringOf(adml, name).empty(), false) << "QELALTF.adml does not name " << name;
        for (const std::string& named :
             {name, std::string(isolation::VariableName(setting)), std::string(isolation::kPolicyKeyName),
              std::string(isolation::kMachineKeyName)}) {
            EXPECT_NE(explain.find(named), std::string::npos) << "the explanation does not name " << named;
        }
        if (!onOff) {
            EXPECT_TRUE(NamesNumber(explain, byDefault))
                << "the explanation does not give the default, " << byDefault;
            if (largest != 0xFFFFFFFFu) {
                EXPECT_TRUE(NamesNumber(explain, largest))
                    << "the explanation does not give the most, " << largest;
            }
        }
    }
}

TEST(PolicyTemplate, EveryTextTheTemplateNamesIsInItsLanguageFile) {
    const std::string admx = ReadFile(kFolder + "QELALTF.admx");
    const std::string adml = ReadFile(kFolder + "en-US/QELALTF.adml");
    const std::regex reference("\\$\\((string|presentation)\\.([A-Za-z_]+)\\)");
    for (auto it = std::sregex_iterator(admx.begin(), admx.end(), reference); it != std::sregex_iterator();
         ++it) {
        const std::string id = (*it)[2];
        const std::string element = (*it)[1] == "string" ? "<string id=\"" : "<presentation id=\"";
        EXPECT_NE(adml.find(element + id + "\""), std::string::npos) << "QELALTF.adml has no " << (*it)[0];
    }
}

}  // namespace
