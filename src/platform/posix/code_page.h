// The ANSI code page the POSIX layer reports, derived from the locale's character set.
#ifndef QELALTF_PLATFORM_POSIX_CODE_PAGE_H
#define QELALTF_PLATFORM_POSIX_CODE_PAGE_H

#include "platform/posix/win32_services.h"

namespace posix_layer {

constexpr unsigned kSingleByteCodePage = 1252;

// The code page of a locale name such as "ja_JP.SJIS" or "zh_CN.GBK@modifier": 932, 936, 949 or
// 950 for the double-byte character sets, kSingleByteCodePage for anything else or null.
unsigned CodePageOfLocale(const char* locale);

// The ANSI code page the layer answers for: the code page of the locale in LC_ALL, LC_CTYPE or LANG,
// the first of them set, as the process found them when it first asked; fixed from then on, like
// Windows' ANSI code page. Not setlocale's answer: the locale need not be installed.
unsigned AnsiCodePage();

// Whether `byte` is a lead byte of `codePage`; never for a single-byte page.
bool IsLeadByteOf(unsigned codePage, unsigned char byte);

// Fills `info` as GetCPInfo does for a code page whose lead bytes are those set in `lead` (256
// entries): each run of lead bytes a pair of first and last, the pairs ended by a pair of zeros
// where there is room. False when the runs do not fit the six pairs of CPINFO, or when byte 0 is
// one: no code page has it, and a pair beginning with it could read as the end of the pairs.
bool DescribeLeadBytes(const bool* lead, CPINFO* info);

}  // namespace posix_layer

#endif
