// The helper's conversation with the add-in, the same on every platform.
#include <string.h>

#include "helper.h"

namespace helper {
namespace {

// A request the helper can pass to the library as it is: its own magic, a kind it knows, the
// recognition bytes within the record, and each path ended within its field (a path cut short
// would name another file).
bool Understood(const wire::Request& request) {
    if (request.magic != wire::kMagic) return false;
    switch (request.kind) {
        case wire::kRecognize: return request.count >= 0 && request.count <= wire::kRecognitionBytes;
        case wire::kConvert:
            return memchr(request.documentPath, '\0', sizeof request.documentPath) != nullptr &&
                   memchr(request.textPath, '\0', sizeof request.textPath) != nullptr;
        default: return false;
    }
}

int32_t Call(const Library& library, const wire::Request& request) {
    if (request.kind == wire::kRecognize) return library.recognize(request.bytes, request.count);
    return library.convert(request.documentPath, request.textPath);
}

bool SayHello(uint32_t start, uint32_t detail) {
    const wire::Hello hello = {wire::kMagic, wire::kVersion, static_cast<uint32_t>(sizeof(void*) * 8),
                               start,        detail,         0};
    return WriteChannel(&hello, sizeof hello);
}

}  // namespace

bool SayConfinement(const wire::Confinement& confinement) {
    return WriteChannel(&confinement, sizeof confinement);
}

void SayUsage() {
    wire::Confinement none = {};
    none.magic = wire::kMagic;
    none.version = wire::kVersion;
    if (SayConfinement(none)) SayHello(wire::kUsage, 0);
}

uint32_t Serve(uint32_t loadError, const Library& library) {
    const bool greeted = SayHello(loadError == 0 ? wire::kStarted : wire::kLibraryNotLoaded, loadError);
    if (loadError != 0) return wire::kExitLibraryNotLoaded;
    if (!greeted) return wire::kExitChannelClosed;
    for (;;) {
        wire::Request request;
        switch (ReadChannel(&request, sizeof request)) {
            case Received::kClosed: return wire::kExitChannelClosed;
            case Received::kIdle: return wire::kExitIdle;
            case Received::kRecord: break;
        }
        if (!Understood(request)) return wire::kExitProtocol;
        const wire::Reply reply = {wire::kMagic, request.kind, request.number, Call(library, request)};
        if (!WriteChannel(&reply, sizeof reply)) return wire::kExitChannelClosed;
    }
}

}  // namespace helper
