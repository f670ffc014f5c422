// What the isolation suites' hosts share: the tested add-in, loaded once; a reason's name for a
// message; and the host's own environment, set as a host that isolates its conversions sets it
// before it creates an instance.
#ifndef QELALTF_TEST_ISOLATION_ISOLATED_HOST_H
#define QELALTF_TEST_ISOLATION_ISOLATED_HOST_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "addin_reason.h"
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
