#include "processes.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>
#include <wchar.h>
#include <winternl.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "isolation/wire.h"
#include "module_loader.h"
#include "wide_text.h"

namespace processes {
namespace {

// A system's list of every open handle, as NtQuerySystemInformation gives it
// (SystemExtendedHandleInformation), where GetProcessHandleCount cannot count them: Wine answers
// that call with 0.
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

struct HandleEntry {
    void* object;
    ULONG_PTR processId;
    ULONG_PTR handleValue;
    ULONG grantedAccess;
    USHORT creatorBackTraceIndex;
    USHORT objectTypeIndex;
    ULONG handleAttributes;
    ULONG reserved;
};

struct HandleList {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleEntry handles[1];
};

using QuerySystemInformation = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
using QueryObject = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
using QueryEvent = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
constexpr ULONG kObjectTypeInformation = 2;

template <typename Function>
Function FromNtdll(const char* name) {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(ntdll, name)))
                            : nullptr;
}

// What kind of object a handle of this process's is ("Event", "File"), by the system's name for it;
// the type's number where the system does not say.
std::string KindOf(const HandleEntry& entry) {
    static const auto query = FromNtdll<QueryObject>("NtQueryObject");
    alignas(8) unsigned char type[1024];
    ULONG length = 0;
    if (query != nullptr && query(reinterpret_cast<HANDLE>(entry.handleValue), kObjectTypeInformation, type,
                                  sizeof type, &length) >= 0) {
        // The information starts with the type's name as a UNICODE_STRING.
        const auto* name = reinterpret_cast<const UNICODE_STRING*>(type);
        std::string kind = hostkit::Narrow(std::wstring(name->Buffer, name->Length / sizeof(wchar_t)));
        // An event says whether it is reset by hand (the add-in's helpers' events) or by a wait.
        static const auto queryEvent = FromNtdll<QueryEvent>("NtQueryEvent");
        struct {
            ULONG type;  // 0: reset by hand; 1: reset by the wait it ends
            LONG state;
        } event = {};
        if (kind == "Event" && queryEvent != nullptr &&
            queryEvent(reinterpret_cast<HANDLE>(entry.handleValue), 0, &event, sizeof event, nullptr) >= 0)
            kind += event.type == 0 ? " (manual-reset)" : " (auto-reset)";
        return kind;
    }
    return "type " + std::to_string(entry.objectTypeIndex);
}

// This process's handles in the system's list of every open handle, each named by its value and
// kind; false where the list cannot be had.
bool HandlesInSystemList(std::vector<std::string>* handles) {
    static const auto query = FromNtdll<QuerySystemInformation>("NtQuerySystemInformation");
    if (query == nullptr) return false;
    std::vector<unsigned char> buffer(1 << 16);
    for (int tries = 0; tries < 16; ++tries) {
        ULONG needed = 0;
        const LONG status = query(kSystemExtendedHandleInformation, buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &needed);
        if (status == kStatusInfoLengthMismatch) {
            buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 4096));
            continue;
        }
        if (status < 0) return false;
        const auto* list = reinterpret_cast<const HandleList*>(buffer.data());
        const ULONG_PTR self = GetCurrentProcessId();
        for (ULONG_PTR i = 0; i < list->count; ++i) {
            const HandleEntry& entry = list->handles[i];
            if (entry.processId != self) continue;
            char value[32];
            std::snprintf(value, sizeof value, "0x%llX ", static_cast<unsigned long long>(entry.handleValue));
            handles->push_back(value + KindOf(entry));
        }
        return true;
    }
    return false;
}

}  // namespace

std::vector<Helper> HelpersOf(int parent) {
    std::vector<Helper> helpers;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return helpers;
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ParentProcessID == static_cast<DWORD>(parent) &&
            _wcsicmp(entry.szExeFile, wire::kHelperName) == 0)
            helpers.push_back(Helper{static_cast<int>(entry.th32ProcessID), false});
    }
    CloseHandle(snapshot);
    return helpers;
}

HandleCount OpenHandles() {
    HandleCount handles;
    const bool listed = HandlesInSystemList(&handles.each);
    const std::string lockEvent = " Event (auto-reset)";
    for (const std::string& handle : handles.each) {
        if (handle.size() > lockEvent.size() &&
            handle.compare(handle.size() - lockEvent.size(), lockEvent.size(), lockEvent) == 0)
            ++handles.lockEvents;
    }
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0) {
        handles.count = static_cast<int>(count);
        handles.how = "GetProcessHandleCount";
    } else if (listed) {
        handles.count = static_cast<int>(handles.each.size());
        handles.how = "the system's handle list (GetProcessHandleCount answers 0 here)";
    }
    return handles;
}

int Threads() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    CloseHandle(snapshot);
    return count;
}

struct Watched::Platform {
    HANDLE process = nullptr;
};

Watched::Watched(int id) : platform_(new Platform) {
    platform_->process = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, static_cast<DWORD>(id));
}

Watched::~Watched() {
    if (platform_->process != nullptr) CloseHandle(platform_->process);
}

bool Watched::EndsWithin(int milliseconds) {
    // A process that could not be opened had ended already.
    if (platform_->process == nullptr) return true;
    return WaitForSingleObject(platform_->process, static_cast<DWORD>(milliseconds)) == WAIT_OBJECT_0;
}

void Watched::Kill() {
    if (platform_->process != nullptr) TerminateProcess(platform_->process, 9);
}

}  // namespace processes
