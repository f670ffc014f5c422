#include "processes.h"

#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>
#include <wchar.h>

#include <algorithm>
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

int HandlesInSystemList() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto query = ntdll != nullptr ? reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(
                                        GetProcAddress(ntdll, "NtQuerySystemInformation")))
                                  : nullptr;
    if (query == nullptr) return -1;
    std::vector<unsigned char> buffer(1 << 16);
    for (int tries = 0; tries < 16; ++tries) {
        ULONG needed = 0;
        const LONG status = query(kSystemExtendedHandleInformation, buffer.data(),
                                  static_cast<ULONG>(buffer.size()), &needed);
        if (status == kStatusInfoLengthMismatch) {
            buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 4096));
            continue;
        }
        if (status < 0) return -1;
        const auto* list = reinterpret_cast<const HandleList*>(buffer.data());
        const ULONG_PTR self = GetCurrentProcessId();
        int count = 0;
        for (ULONG_PTR i = 0; i < list->count; ++i) {
            if (list->handles[i].processId == self) ++count;
        }
        return count;
    }
    return -1;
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
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count != 0)
        return HandleCount{static_cast<int>(count), "GetProcessHandleCount"};
    return HandleCount{HandlesInSystemList(),
                       "the system's handle list (GetProcessHandleCount answers 0 here)"};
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
