// What the isolation suites' hosts share: the tested add-in, loaded once; a reason's name for a
// message; and the host's own environment, set as a host that isolates its conversions sets it
// before it creates an instance.
#ifndef QELALTF_TEST_ISOLATION_ISOLATED_HOST_H
#define QELALTF_TEST_ISOLATION_ISOLATED_HOST_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "addin_reason.h"
#include "counting_allocator.h"
#include "reading.h"
#include "tested_addin.h"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

namespace isolated_host {

// Fills `addin` with the tested add-in's entries, loaded once.
inline ::testing::AssertionResult TheAddin(AddinInterface* addin) {
    static std::string error;
    static const GetAddinInterfaceFunction entry = FindTestedAddin(&error);
    if (entry == nullptr) return ::testing::AssertionFailure() << error;
    entry(addin);
    return ::testing::AssertionSuccess();
}

inline std::string ReasonNamed(uint32_t reason) {
    return reason == kNoReason ? "no reason" : hostkit::ReasonName(reason);
}

// Reads an open document's text to its end, each chunk released to `host`: the text, with the reason
// a failing read left in `*reason` (kNoReason when the text ended).
inline std::string ReadAll(const AddinInterface& addin, hostkit::CountingAllocator* host,
                           HostServices* instance, DocumentState* state, uint32_t* reason) {
    std::string text;
    hostkit::ReadOptions how;
    how.lastError = TestedLastError;
    how.setLastError = SetTestedLastError;
    const hostkit::ReadResult read =
        hostkit::ReadToEnd(addin, instance, state, how, [&](const TextChunk& chunk) {
            text.append(static_cast<const char*>(chunk.data), static_cast<size_t>(chunk.length));
            host->ReleaseOwned(chunk.data);
            return true;
        });
    *reason = read.end == hostkit::ReadEnd::kFailed ? read.last.reason : kNoReason;
    return text;
}

// Sets a variable of this process's environment, which the add-in and the helpers it starts read.
inline void SetVariable(const char* name, const std::string& value) {
#if defined(_WIN32)
    SetEnvironmentVariableA(name, value.c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

}  // namespace isolated_host

#endif
