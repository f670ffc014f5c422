// The confined helper's identity, workspace security, token, job limits and environment on
// Windows (confinement_windows.h).
//
// Why the token is made as it is. Windows grants a restricted token an access only when two checks
// both grant it: the usual one over the token's enabled SIDs (a deny-only SID counts only for the
// DACL's denials), and a second one over its restricting SIDs alone. So what the helper may open
// is what the restricting SIDs are granted, narrowed by what its enabled SIDs are; as Chromium's
// sandbox does, the restricting SIDs decide, and everything else is taken away:
//  - privileges: all but SeChangeNotifyPrivilege (DISABLE_MAX_PRIVILEGE), so none that passes a
//    check by itself (debugging a process, taking ownership, backing files up);
//  - the user's groups deny-only (Administrators, Authenticated Users, Interactive, Local, the
//    logon session's SID, the domain's groups...), except Everyone and Users, whose grants on the
//    system's files and on the add-in's folder the loader needs in the first check; the user's own
//    SID stays, for the first check of the helper's own workspace;
//  - restricting SIDs: the helper's identity, which only its own workspace and its own process
//    and token grant (the token's default DACL below), and Everyone and Users, for reading the
//    system's and the add-in's files. The user's files and registry, the host's process and every
//    other helper's process and workspace grant the user (or the logon session), never these: the
//    second check closes them. RESTRICTED (S-1-5-12) is left out: the user's registry hive grants
//    it reading.
//  - a low integrity level where the system has one: a process of low integrity writes nothing
//    labelled higher (every file and key without a label of its own counts as medium), and opens no
//    process of a higher level to read or write, whatever a DACL grants; the workspace carries a
//    low label so that the helper may write there.
// Its default DACL, which the objects it makes and its own process and token are given, grants the
// user, the system and its identity: the helper can open its own token to read it back, and no
// other helper can open it.
#include "contained/confinement_windows.h"

#include <string.h>

// After windows.h, whose types it uses: RtlGenRandom, which is SystemFunction036.
#include <ntsecapi.h>

namespace contained {
namespace {

// The mark in every helper identity: "QELH".
constexpr DWORD kIdentityMark = 0x484C4551u;
LONG identityCount = 0;

// A well-known SID in `sid` (at least SECURITY_MAX_SID_SIZE bytes): false with the system's code.
bool WellKnown(WELL_KNOWN_SID_TYPE type, void* sid) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    return CreateWellKnownSid(type, nullptr, sid, &size) != FALSE;
}

// Adds an allowed ACE for `sid` that files and folders made inside inherit.
bool AllowInherited(ACL* acl, PSID sid) {
    return AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, GENERIC_ALL,
                                 sid) != FALSE;
}

// The host's user's SID, read from its process token into `user` (a TOKEN_USER and its SID).
bool ReadUser(HANDLE token, void* user, DWORD size) {
    DWORD needed = 0;
    return GetTokenInformation(token, TokenUser, user, size, &needed) != FALSE;
}

// A buffer of the caller's cut into aligned pieces, front to back.
class Carve {
public:
    Carve(void* buffer, size_t size) : at_(static_cast<unsigned char*>(buffer)), left_(size) {}
    void* Take(size_t size) {
        const size_t skip = (8 - reinterpret_cast<uintptr_t>(at_) % 8) % 8;
        if (skip + size > left_) return nullptr;
        void* piece = at_ + skip;
        at_ += skip + size;
        left_ -= skip + size;
        return piece;
    }
    size_t left() const { return left_ > 8 ? left_ - 8 : 0; }

private:
    unsigned char* at_;
    size_t left_;
};

// A process token of the host's, for what is read of it and made from it.
class HostToken {
public:
    HostToken() = default;
    ~HostToken() {
        if (handle_ != nullptr) CloseHandle(handle_);
    }
    HostToken(const HostToken&) = delete;
    HostToken& operator=(const HostToken&) = delete;
    bool Open(DWORD access) { return OpenProcessToken(GetCurrentProcess(), access, &handle_) != FALSE; }
    HANDLE handle() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
};

// The low mandatory label, inherited by what is made inside, as an ACE in `acl`: Windows XP has no
// AddMandatoryAce, so it is laid out here, as SYSTEM_MANDATORY_LABEL_ACE is.
bool AddLowLabel(ACL* acl) {
    unsigned char low[SECURITY_MAX_SID_SIZE];
    if (!WellKnown(WinLowLabelSid, low)) return false;
    const DWORD sidLength = GetLengthSid(low);
    alignas(4) unsigned char ace[sizeof(ACE_HEADER) + sizeof(ACCESS_MASK) + SECURITY_MAX_SID_SIZE];
    ACE_HEADER header;
    header.AceType = SYSTEM_MANDATORY_LABEL_ACE_TYPE;
    header.AceFlags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    header.AceSize = static_cast<WORD>(sizeof header + sizeof(ACCESS_MASK) + sidLength);
    const ACCESS_MASK mask = SYSTEM_MANDATORY_LABEL_NO_WRITE_UP;
    memcpy(ace, &header, sizeof header);
    memcpy(ace + sizeof header, &mask, sizeof mask);
    memcpy(ace + sizeof header + sizeof mask, low, sidLength);
    return AddAce(acl, ACL_REVISION, MAXDWORD, ace, header.AceSize) != FALSE;
}

// An environment block written into a buffer of the caller's, each variable whole or not at all,
// with room kept for the block's final zero.
class Block {
public:
    Block(WCHAR* block, size_t characters) : block_(block), characters_(characters) {}
    // NAME=PARTS..., the parts one after the other.
    template <typename... Parts>
    void Put(const WCHAR* name, Parts... parts) {
        const size_t start = used_;
        const WCHAR* const texts[] = {name, L"=", parts...};
        for (const WCHAR* text : texts) Text(text);
        Close(start);
    }
    // NAME=the host's value, when the host has one.
    void Host(const WCHAR* name) {
        const size_t start = used_;
        Text(name);
        Text(L"=");
        const size_t room = fits_ && characters_ - used_ > 2 ? characters_ - used_ - 2 : 0;
        const DWORD length =
            room == 0 ? 0 : GetEnvironmentVariableW(name, block_ + used_, static_cast<DWORD>(room));
        if (length == 0 || length >= room) {
            if (length >= room && room != 0) fits_ = false;
            used_ = start;  // not set: left out
            return;
        }
        used_ += length;
        Close(start);
    }
    // Ends the block: false when something did not fit.
    bool End() {
        if (!fits_) return false;
        block_[used_] = 0;
        return true;
    }

private:
    void Text(const WCHAR* text) {
        size_t length = 0;
        while (text[length] != 0) ++length;
        if (!fits_ || used_ + length + 2 > characters_) {
            fits_ = false;
            return;
        }
        memcpy(block_ + used_, text, length * sizeof(WCHAR));
        used_ += length;
    }
    void Close(size_t start) {
        if (!fits_) {
            used_ = start;
            return;
        }
        block_[used_++] = 0;
    }

    WCHAR* block_;
    size_t characters_;
    size_t used_ = 0;
    bool fits_ = true;
};

}  // namespace

DWORD MakeHelperIdentity(HelperIdentity* identity) {
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_RESOURCE_MANAGER_AUTHORITY;
    if (!InitializeSid(identity->sid, &authority, 4)) return GetLastError();
    DWORD random = 0;
    if (!RtlGenRandom(&random, sizeof random)) return GetLastError();
    *GetSidSubAuthority(identity->sid, 0) = kIdentityMark;
    *GetSidSubAuthority(identity->sid, 1) = GetCurrentProcessId();
    *GetSidSubAuthority(identity->sid, 2) = static_cast<DWORD>(InterlockedIncrement(&identityCount));
    *GetSidSubAuthority(identity->sid, 3) = random;
    return ERROR_SUCCESS;
}

bool WorkspaceSecurity(const HelperIdentity& identity, SECURITY_ATTRIBUTES* attributes, void* buffer,
                       size_t size) {
    HostToken host;
    alignas(8) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    if (!host.Open(TOKEN_QUERY) || !ReadUser(host.handle(), user, sizeof user)) return false;
    const PSID userSid = reinterpret_cast<TOKEN_USER*>(user)->User.Sid;
    const PSID helperSid = const_cast<unsigned char*>(identity.sid);
    Carve carve(buffer, size);
    auto* descriptor = static_cast<SECURITY_DESCRIPTOR*>(carve.Take(sizeof(SECURITY_DESCRIPTOR)));
    const DWORD daclSize =
        static_cast<DWORD>(sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE));
    auto* dacl = static_cast<ACL*>(carve.Take(daclSize));
    const DWORD saclSize =
        static_cast<DWORD>(sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) + SECURITY_MAX_SID_SIZE);
    auto* sacl = static_cast<ACL*>(carve.Take(saclSize));
    if (descriptor == nullptr || dacl == nullptr || sacl == nullptr) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    if (!InitializeSecurityDescriptor(descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !InitializeAcl(dacl, daclSize, ACL_REVISION) || !AllowInherited(dacl, userSid) ||
        !AllowInherited(dacl, helperSid) || !SetSecurityDescriptorDacl(descriptor, TRUE, dacl, FALSE) ||
        !SetSecurityDescriptorControl(descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return false;
    if (SystemHasIntegrityLevels()) {
        if (!InitializeAcl(sacl, saclSize, ACL_REVISION) || !AddLowLabel(sacl) ||
            !SetSecurityDescriptorSacl(descriptor, TRUE, sacl, FALSE))
            return false;
    }
    attributes->nLength = sizeof *attributes;
    attributes->lpSecurityDescriptor = descriptor;
    attributes->bInheritHandle = FALSE;
    return true;
}

DWORD MakeHelperToken(const HelperIdentity& identity, void* scratch, size_t scratchSize, HANDLE* token) {
    *token = nullptr;
    HostToken host;
    if (!host.Open(TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT))
        return GetLastError();
    alignas(8) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    if (!ReadUser(host.handle(), user, sizeof user)) return GetLastError();
    unsigned char everyone[SECURITY_MAX_SID_SIZE];
    unsigned char users[SECURITY_MAX_SID_SIZE];
    unsigned char system[SECURITY_MAX_SID_SIZE];
    if (!WellKnown(WinWorldSid, everyone) || !WellKnown(WinBuiltinUsersSid, users) ||
        !WellKnown(WinLocalSystemSid, system))
        return GetLastError();

    // The host's groups, and after them the list of those made deny-only.
    Carve carve(scratch, scratchSize);
    const DWORD groupsSize = static_cast<DWORD>(carve.left() / 2);
    auto* groups = static_cast<TOKEN_GROUPS*>(carve.Take(groupsSize));
    DWORD needed = 0;
    if (groups == nullptr || !GetTokenInformation(host.handle(), TokenGroups, groups, groupsSize, &needed))
        return groups == nullptr ? ERROR_INSUFFICIENT_BUFFER : GetLastError();
    auto* denyOnly =
        static_cast<SID_AND_ATTRIBUTES*>(carve.Take(groups->GroupCount * sizeof(SID_AND_ATTRIBUTES)));
    if (denyOnly == nullptr && groups->GroupCount != 0) return ERROR_INSUFFICIENT_BUFFER;
    DWORD denyCount = 0;
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
        const SID_AND_ATTRIBUTES& group = groups->Groups[i];
        if ((group.Attributes & SE_GROUP_INTEGRITY) != 0 || EqualSid(group.Sid, everyone) ||
            EqualSid(group.Sid, users))
            continue;
        denyOnly[denyCount++] = {group.Sid, 0};
    }
    SID_AND_ATTRIBUTES restricting[3] = {
        {const_cast<unsigned char*>(identity.sid), 0}, {everyone, 0}, {users, 0}};
    HANDLE made = nullptr;
    if (!CreateRestrictedToken(host.handle(), DISABLE_MAX_PRIVILEGE, denyCount, denyOnly, 0, nullptr, 3,
                               restricting, &made))
        return GetLastError();

    // The default DACL: the user, the system and the helper itself.
    alignas(
        8) unsigned char daclBytes[sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
    auto* dacl = reinterpret_cast<ACL*>(daclBytes);
    TOKEN_DEFAULT_DACL defaultDacl = {dacl};
    bool set =
        InitializeAcl(dacl, sizeof daclBytes, ACL_REVISION) &&
        AddAccessAllowedAce(dacl, ACL_REVISION, GENERIC_ALL, reinterpret_cast<TOKEN_USER*>(user)->User.Sid) &&
        AddAccessAllowedAce(dacl, ACL_REVISION, GENERIC_ALL, system) &&
        AddAccessAllowedAce(dacl, ACL_REVISION, GENERIC_ALL, const_cast<unsigned char*>(identity.sid)) &&
        SetTokenInformation(made, TokenDefaultDacl, &defaultDacl, sizeof defaultDacl);
    if (set && SystemHasIntegrityLevels()) {
        unsigned char low[SECURITY_MAX_SID_SIZE];
        TOKEN_MANDATORY_LABEL label = {{low, SE_GROUP_INTEGRITY}};
        set = WellKnown(WinLowLabelSid, low) &&
              SetTokenInformation(made, TokenIntegrityLevel, &label, sizeof label + GetLengthSid(low));
    }
    if (!set) {
        const DWORD error = GetLastError();
        CloseHandle(made);
        return error;
    }
    *token = made;
    return ERROR_SUCCESS;
}

DWORD ConfineJob(HANDLE job, DWORD flags, DWORD memoryMiB) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = flags | JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
    limits.BasicLimitInformation.ActiveProcessLimit = 1;
    if (memoryMiB != 0) {
        limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        limits.ProcessMemoryLimit = static_cast<SIZE_T>(memoryMiB) << 20;
    }
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return GetLastError();
    // Every one: no other desktop, no clipboard either way, no global atoms, no USER handles of
    // other processes, no system parameters or display settings, no logging off.
    JOBOBJECT_BASIC_UI_RESTRICTIONS interface = {JOB_OBJECT_UILIMIT_ALL};
    if (!SetInformationJobObject(job, JobObjectBasicUIRestrictions, &interface, sizeof interface))
        return GetLastError();
    return ERROR_SUCCESS;
}

DWORD HelperEnvironment(const WCHAR* workspace, WCHAR* block, size_t characters) {
    WCHAR windows[MAX_PATH];
    WCHAR system[MAX_PATH];
    const UINT windowsLength = GetSystemWindowsDirectoryW(windows, MAX_PATH);
    const UINT systemLength = GetSystemDirectoryW(system, MAX_PATH);
    if (windowsLength == 0 || systemLength == 0) return GetLastError();
    if (windowsLength >= MAX_PATH || systemLength >= MAX_PATH || windowsLength < 2)
        return ERROR_INSUFFICIENT_BUFFER;
    const WCHAR drive[3] = {windows[0], windows[1], 0};
    // In the order Windows keeps a block, names compared without case.
    Block out(block, characters);
    out.Put(L"ComSpec", system, L"\\cmd.exe");
    out.Host(L"NUMBER_OF_PROCESSORS");
    out.Host(L"OS");
    out.Put(L"Path", system, L";", windows);
    out.Host(L"PATHEXT");
    out.Host(L"PROCESSOR_ARCHITECTURE");
    out.Host(L"PROCESSOR_ARCHITEW6432");
    out.Host(L"PROCESSOR_IDENTIFIER");
    out.Host(L"PROCESSOR_LEVEL");
    out.Host(L"PROCESSOR_REVISION");
    out.Put(L"SystemDrive", drive);
    out.Put(L"SystemRoot", windows);
    if (workspace != nullptr) {
        out.Put(L"TEMP", workspace);
        out.Put(L"TMP", workspace);
    }
    out.Put(L"windir", windows);
    return out.End() ? ERROR_SUCCESS : ERROR_INSUFFICIENT_BUFFER;
}

}  // namespace contained
