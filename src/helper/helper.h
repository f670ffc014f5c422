// QELALTF-convert, the add-in's conversion helper: a process that loads the conversion library
// and calls it for the add-in over one channel (isolation/wire.h), so that a library that crashes,
// hangs or ends its process costs one document rather than the host. It decides nothing about a
// document: it passes each request to the library and the library's answer back.
//
// Before it loads the library it confines itself where the platform lets a process do so and says
// how in its Confinement (wire.h); what its start came to it says in its Hello. A crash while the library
// runs its last-chance handler turns into the exception's code on Windows (a stack overflow included);
// natively it is left to the signal. Its own exit codes (wire::kExit*) are for people who run it by
// hand: the add-in reads none of them.
//
// One file per platform provides the channel and the start (helper_windows.cpp,
// helper_posix.cpp); what they share is here.
#ifndef QELALTF_HELPER_HELPER_H
#define QELALTF_HELPER_HELPER_H

#include <stddef.h>
#include <stdint.h>

#include "extract/qeltext.h"
#include "isolation/wire.h"

namespace helper {

using ConvertCall = int32_t(QELTEXT_CALL*)(const char* documentPath, const char* textPath);
using RecognizeCall = int32_t(QELTEXT_CALL*)(const void* bytes, int32_t count);

struct Library {
    ConvertCall convert;
    RecognizeCall recognize;
};

// The command line, in the platform's characters (wide on Windows, so that the library's path may
// be in any script).
template <typename Char>
struct Arguments {
    uint64_t channel;
    const Char* library;
    uint32_t idleSeconds;   // 0: no limit
    const Char* workspace;  // nullptr: none
    uint32_t memoryMiB;     // 0: no cap
    bool confine;
};

namespace detail {

template <typename Char>
bool Equals(const Char* text, const char* ascii) {
    while (*ascii != '\0' && *text == static_cast<Char>(*ascii)) {
        ++text;
        ++ascii;
    }
    return *ascii == '\0' && *text == 0;
}

// A decimal number of at most `most`; false for anything else (a sign, a space, nothing).
template <typename Char>
bool Number(const Char* text, uint64_t most, uint64_t* value) {
    if (*text == 0) return false;
    uint64_t number = 0;
    for (; *text != 0; ++text) {
        if (*text < '0' || *text > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(*text - '0');
        if (digit > most || number > (most - digit) / 10) return false;
        number = number * 10 + digit;
    }
    *value = number;
    return true;
}

}  // namespace detail

// The longest idle time taken, in seconds: a longer one is held to it, so that no wait overflows.
constexpr uint32_t kLongestIdleSeconds = 0xFFFFFFFEu / 1000u;

// Reads `count` arguments after the program's name: the three switches that must be there and the
// three that may, in any order, each once with its value. False for anything else.
template <typename Char>
bool ParseArguments(int count, Char* const* values, Arguments<Char>* arguments) {
    bool channel = false;
    bool library = false;
    bool idle = false;
    bool workspace = false;
    bool memory = false;
    bool confine = false;
    arguments->workspace = nullptr;
    arguments->memoryMiB = 0;
    arguments->confine = false;
    for (int i = 1; i < count; i += 2) {
        if (i + 1 >= count) return false;
        const Char* value = values[i + 1];
        if (detail::Equals(values[i], wire::kChannelSwitch) && !channel) {
            // A handle's value, or a descriptor's; never 0.
            channel = detail::Number(value, UINT32_MAX, &arguments->channel) && arguments->channel != 0;
            if (!channel) return false;
        } else if (detail::Equals(values[i], wire::kLibrarySwitch) && !library) {
            library = *value != 0;
            if (!library) return false;
            arguments->library = value;
        } else if (detail::Equals(values[i], wire::kIdleSwitch) && !idle) {
            uint64_t seconds = 0;
            idle = detail::Number(value, UINT32_MAX, &seconds);
            if (!idle) return false;
            arguments->idleSeconds =
                seconds > kLongestIdleSeconds ? kLongestIdleSeconds : static_cast<uint32_t>(seconds);
        } else if (detail::Equals(values[i], wire::kWorkspaceSwitch) && !workspace) {
            workspace = *value != 0;
            if (!workspace) return false;
            arguments->workspace = value;
        } else if (detail::Equals(values[i], wire::kMemorySwitch) && !memory) {
            uint64_t mebibytes = 0;
            memory = detail::Number(value, UINT32_MAX, &mebibytes);
            if (!memory) return false;
            arguments->memoryMiB = static_cast<uint32_t>(mebibytes);
        } else if (detail::Equals(values[i], wire::kConfineSwitch) && !confine) {
            uint64_t on = 0;
            confine = detail::Number(value, 1, &on);
            if (!confine) return false;
            arguments->confine = on != 0;
        } else {
            return false;
        }
    }
    return channel && library && idle;
}

// What one wait on the channel gave.
enum class Received {
    kRecord,  // the bytes asked for, all of them
    kClosed,  // the add-in closed its end, or the channel broke
    kIdle,    // nothing came for the idle seconds
};

// The channel of the command line, provided by each platform: a read waits at most the idle
// seconds for each part of a record; a write fails when the add-in is gone.
Received ReadChannel(void* record, size_t bytes);
bool WriteChannel(const void* record, size_t bytes);

// The channel named by a command line that is otherwise not one the helper takes, so that it can
// say so in a Hello: 0 when there is none.
template <typename Char>
uint64_t ChannelOf(int count, Char* const* values) {
    for (int i = 1; i + 1 < count; ++i) {
        uint64_t channel = 0;
        if (detail::Equals(values[i], wire::kChannelSwitch) &&
            detail::Number(values[i + 1], UINT32_MAX, &channel))
            return channel;
    }
    return 0;
}

// Sends the Confinement, before the library is loaded: false when the channel is gone.
bool SayConfinement(const wire::Confinement& confinement);

// Sends the Hello (with `loadError`, 0 when the library is loaded with both calls), then answers
// each request until the channel closes or stays idle, or a request comes that the helper does
// not understand. Returns the exit code of the helper's decision.
uint32_t Serve(uint32_t loadError, const Library& library);

// Says in a Hello that the command line is not one this helper takes.
void SayUsage();

// Reads how the system confines this process, layer by layer, into `report` (magic and version
// set), before any code of the library has run in it: on Windows its token, integrity level and
// job (helper/confinement_windows.h).
void ReadConfinement(wire::Confinement* report);

// What the helper says of a command line it cannot use, for whoever started it by hand; the add-in
// reads the Hello alone.
constexpr char kUsage[] =
    "it is the conversion helper of the QELALTF add-in, which starts it by itself "
    "(--channel N --library PATH --idle-seconds S [--workspace FOLDER] [--memory-mib M] [--confine 1]); "
    "leave it beside the add-in";

}  // namespace helper

#endif
