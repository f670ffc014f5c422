// What the add-in's platform answers, asked the way the add-in asks it: on Windows the system's;
// natively the add-in's own POSIX layer, which a program that uses this file links beside the kit
// (qelhost does; nothing else of the kit needs it). The ANSI code page and its lead bytes, and the
// temporary folder by the name the add-in takes.
#ifndef QELALTF_HOSTKIT_ADDIN_PLATFORM_H
#define QELALTF_HOSTKIT_ADDIN_PLATFORM_H

#include <string>
#include <utility>
#include <vector>

#include "platform/win32.h"
#include "text.h"

namespace hostkit {

// The ANSI code page, from the calls the add-in makes: GetCPInfo and IsDBCSLeadByte (and GetACP
// for its number).
struct CodePage {
    unsigned number = 0;
    std::string name;                                       // the system's name for it; "" natively
    bool described = false;                                 // GetCPInfo answered
    bool doubleByte = false;                                // whether it has lead bytes at all
    std::vector<std::pair<unsigned, unsigned>> leadRanges;  // first and last of each run
};
CodePage AnsiCodePage();
// Its lead bytes as IsDBCSLeadByte tells them.
const LeadBytes& AnsiLeadBytes();

// A path as the add-in's services give it (GetTempPathW and its kin), as UTF-8: on Windows from its
// UTF-16; natively its bytes, one to a WCHAR.
std::string PathText(const WCHAR* path);

// The temporary folder the add-in makes a document's files in, with its trailing separator: the
// name its own resolution takes (src/extract/temp_folder.h), the long one or the short; "" when it
// takes none.
std::string AddinTempFolder();

}  // namespace hostkit

#endif
