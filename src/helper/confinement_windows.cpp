// The helper's reading of its own confinement on Windows (confinement_windows.h), before any code
// of the library has run in it.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "helper/confinement_windows.h"

#include <string.h>

#include "contained/confinement_windows.h"
#include "helper.h"

namespace helper {
namespace {

// What the token's groups and privileges are read into: a user in some hundred groups.
alignas(8) unsigned char tokenBytes[16384];

// Wine is told apart by the wine_get_version export in NTDLL; the answer later turns every layer
// the facts do not show held into absent rather than refused.
bool IsWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The token's groups, privileges and restricting SIDs; `tokenError` the first reading that failed.
void ReadToken(HANDLE token, WindowsConfinement* facts) {
    // All three token readings share tokenBytes, so each count is taken from it before the next
    // reading overwrites it.
    facts->restricted = IsTokenRestricted(token) ? 1 : 0;
    DWORD needed = 0;
    // Read on when this one fails: Wine answers it with ERROR_INVALID_FUNCTION, and the groups
    // still tell what it did apply.
    if (GetTokenInformation(token, TokenRestrictedSids, tokenBytes, sizeof tokenBytes, &needed))
        facts->restrictingSids = reinterpret_cast<TOKEN_GROUPS*>(tokenBytes)->GroupCount;
    else
        facts->tokenError = GetLastError();

    unsigned char everyone[SECURITY_MAX_SID_SIZE];
    unsigned char users[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof everyone;
    DWORD usersSize = sizeof users;
    if (!CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size) ||
        !CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &usersSize) ||
        !GetTokenInformation(token, TokenGroups, tokenBytes, sizeof tokenBytes, &needed)) {
        // Only the first failure is kept: if the restricting SIDs could not be read, that code
        // stays and this one is dropped.
        if (facts->tokenError == 0) facts->tokenError = GetLastError();
        return;
    }
    const auto* groups = reinterpret_cast<TOKEN_GROUPS*>(tokenBytes);
    // A group counts either as deny-only or, unless it is the integrity label, Everyone or Users,
    // as enabled; e.g. Everyone, Users, a low label and a deny-only Administrators give
    // denyOnlyGroups 1 and enabledGroups 0.
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        const SID_AND_ATTRIBUTES& group = groups->Groups[i];
        if ((group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0) {
            ++facts->denyOnlyGroups;
        } else if ((group.Attributes & SE_GROUP_INTEGRITY) == 0 && !EqualSid(group.Sid, everyone) &&
                   !EqualSid(group.Sid, users)) {
            ++facts->enabledGroups;
        }
    }

    LUID changeNotify = {};
    if (!LookupPrivilegeValueW(nullptr, L"SeChangeNotifyPrivilege", &changeNotify) ||
        !GetTokenInformation(token, TokenPrivileges, tokenBytes, sizeof tokenBytes, &needed)) {
        if (facts->tokenError == 0) facts->tokenError = GetLastError();
        return;
    }
    const auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(tokenBytes);
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
        // A LUID is a struct, so it is compared half by half; any privilege but
        // SeChangeNotifyPrivilege counts.
        const LUID& luid = privileges->Privileges[i].Luid;
        if (luid.LowPart != changeNotify.LowPart || luid.HighPart != changeNotify.HighPart)
            ++facts->privileges;
    }
}

void ReadIntegrity(HANDLE token, WindowsConfinement* facts) {
    // Where the system has no integrity levels nothing is read, and integrityRid stays at the 0
    // that ReadWindowsConfinement set.
    facts->integrityLevels = contained::SystemHasIntegrityLevels() ? 1 : 0;
    if (facts->integrityLevels == 0) return;
    // Sized for the label and the largest SID at once, so that one reading suffices.
    alignas(8) unsigned char label[sizeof(TOKEN_MANDATORY_LABEL) + SECURITY_MAX_SID_SIZE];
    DWORD needed = 0;
    if (!GetTokenInformation(token, TokenIntegrityLevel, label, sizeof label, &needed)) {
        facts->integrityError = GetLastError();
        return;
    }
    const PSID sid = reinterpret_cast<TOKEN_MANDATORY_LABEL*>(label)->Label.Sid;
    // The level is the SID's last subauthority: a low label, S-1-16-4096, has one subauthority,
    // whose index 0 gives 0x1000.
    facts->integrityRid = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1u);
}

void ReadJob(WindowsConfinement* facts) {
    BOOL inJob = FALSE;
    // With a null job handle the question is whether the process is in any job at all.
    if (!IsProcessInJob(GetCurrentProcess(), nullptr, &inJob)) {
        facts->jobError = GetLastError();
        return;
    }
    facts->inJob = inJob ? 1 : 0;
    if (!inJob) return;
    // A null job: the one this process is in.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    memset(&limits, 0, sizeof limits);
    DWORD size = 0;
    if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &limits, sizeof limits,
                                   &size)) {
        facts->jobError = GetLastError();
        return;
    }
    facts->limitFlags = limits.BasicLimitInformation.LimitFlags;
    facts->activeProcessLimit = limits.BasicLimitInformation.ActiveProcessLimit;
    facts->processMemoryLimit = limits.ProcessMemoryLimit;
    JOBOBJECT_BASIC_UI_RESTRICTIONS restrictions = {};
    // A failure here is kept apart in uiError; the limits already read stay recorded.
    if (!QueryInformationJobObject(nullptr, JobObjectBasicUIRestrictions, &restrictions, sizeof restrictions,
                                   &size)) {
        facts->uiError = GetLastError();
        return;
    }
    facts->uiRestrictions = restrictions.UIRestrictionsClass;
}

// One layer's report: applied when `held`; otherwise absent under Wine, else refused with `error`
// (ERROR_NOT_SUPPORTED where the reading succeeded and found the layer missing).
wire::LayerReport Layer(const WindowsConfinement& facts, wire::Layer layer, bool held, uint32_t error) {
    // Held is checked first, so a layer that reads as held is reported applied even under Wine.
    if (held) return {layer, wire::kApplied, 0};
    if (facts.wine != 0) return {layer, wire::kAbsent, 0};
    // A refusal never carries 0: a reading that succeeded but found the layer missing gives
    // ERROR_NOT_SUPPORTED.
    return {layer, wire::kRefused, error != 0 ? error : static_cast<uint32_t>(ERROR_NOT_SUPPORTED)};
}

}  // namespace

void ReadWindowsConfinement(WindowsConfinement* facts) {
    // The counters are only incremented by ReadToken, so they must start at 0 here.
    memset(facts, 0, sizeof *facts);
    facts->wine = IsWine() ? 1 : 0;
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        facts->tokenError = GetLastError();
        // The integrity reading needs the token too, so it fails with the same code;
        // integrityLevels stays 0, though, so the judge reports that layer absent.
        facts->integrityError = facts->tokenError;
    } else {
        ReadToken(token, facts);
        ReadIntegrity(token, facts);
        CloseHandle(token);
    }
    // The job is read from the process, not the token, so it is read whether or not the token
    // opened.
    ReadJob(facts);
}

void JudgeWindowsConfinement(const WindowsConfinement& facts, wire::Confinement* report) {
    memset(report, 0, sizeof *report);
    report->magic = wire::kMagic;
    report->version = wire::kVersion;
    // Each condition must hold: a restricted token with two restricting SIDs but one extra enabled
    // group, and no error, is refused with ERROR_NOT_SUPPORTED.
    const bool token = facts.tokenError == 0 && facts.restricted != 0 && facts.restrictingSids != 0 &&
                       facts.enabledGroups == 0 && facts.privileges == 0;
    report->layers[0] = Layer(facts, wire::kLayerRestrictedToken, token, facts.tokenError);
    if (facts.integrityLevels == 0) {
        report->layers[1] = {wire::kLayerLowIntegrity, wire::kAbsent, 0};
    } else {
        // Any RID at or below the low level counts, so untrusted (0) is held too.
        const bool low = facts.integrityError == 0 && facts.integrityRid <= SECURITY_MANDATORY_LOW_RID;
        report->layers[1] = Layer(facts, wire::kLayerLowIntegrity, low, facts.integrityError);
    }
    const bool job = facts.jobError == 0 && facts.uiError == 0 && facts.inJob != 0 &&
                     (facts.limitFlags & JOB_OBJECT_LIMIT_ACTIVE_PROCESS) != 0 &&
                     facts.activeProcessLimit == 1 &&
                     (facts.uiRestrictions & JOB_OBJECT_UILIMIT_ALL) == JOB_OBJECT_UILIMIT_ALL;
    // When both job readings failed, the job's own error is the one reported.
    report->layers[2] =
        Layer(facts, wire::kLayerJob, job, facts.jobError != 0 ? facts.jobError : facts.uiError);
}

// Reading and judging are split so that a test program can send the facts themselves and judge
// them apart.
void ReadConfinement(wire::Confinement* report) {
    WindowsConfinement facts;
    ReadWindowsConfinement(&facts);
    JudgeWindowsConfinement(facts, report);
}

}  // namespace helper
