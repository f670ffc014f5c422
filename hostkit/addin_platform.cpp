#include "addin_platform.h"

#include <memory>

#include "extract/temp_folder.h"

#if defined(_WIN32)
#include "wide_text.h"
#else
#include "platform/posix/code_page.h"
#endif

namespace hostkit {
namespace {

#if defined(_WIN32)
unsigned AnsiCodePageNumber() {
    return GetACP();
}

std::string CodePageName() {
    CPINFOEXW info = {};
    return GetCPInfoExW(CP_ACP, 0, &info) ? Narrow(info.CodePageName) : std::string();
}
#else
unsigned AnsiCodePageNumber() {
    return posix_layer::AnsiCodePage();
}

std::string CodePageName() {
    return std::string();
}
#endif

}  // namespace

CodePage AnsiCodePage() {
    CodePage page;
    page.number = AnsiCodePageNumber();
    page.name = CodePageName();
    CPINFO info = {};
    page.described = GetCPInfo(CP_ACP, &info) != 0;
    page.doubleByte = page.described && info.MaxCharSize == 2;
    for (int i = 0;
         page.doubleByte && i + 1 < MAX_LEADBYTES && (info.LeadByte[i] != 0 || info.LeadByte[i + 1] != 0);
         i += 2) {
        page.leadRanges.emplace_back(info.LeadByte[i], info.LeadByte[i + 1]);
    }
    return page;
}

const LeadBytes& AnsiLeadBytes() {
    static const LeadBytes lead = [] {
        LeadBytes table{};
        for (int b = 0; b < 256; ++b) table[b] = IsDBCSLeadByte(static_cast<BYTE>(b)) != 0;
        return table;
    }();
    return lead;
}

#if defined(_WIN32)
std::string PathText(const WCHAR* path) {
    return Narrow(path);
}
#else
std::string PathText(const WCHAR* path) {
    std::string text;
    for (; *path != 0; ++path) text.push_back(static_cast<char>(*path));
    return text;
}
#endif

std::string AddinTempFolder() {
    struct Names {
        WCHAR folder[MAX_PATH + 1];
        WCHAR shortFolder[MAX_PATH + 1];
        char ansiName[MAX_PATH];
    };
    auto names = std::make_unique<Names>();
    temp_folder::Resolution resolution;
    temp_folder::Resolve(names->folder, names->shortFolder, names->ansiName, &resolution);
    if (resolution.form == temp_folder::Form::kShort) return PathText(names->shortFolder);
    if (resolution.form == temp_folder::Form::kLong) return PathText(names->folder);
    return "";
}

}  // namespace hostkit
