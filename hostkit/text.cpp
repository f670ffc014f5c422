#include "text.h"

namespace hostkit {

const LeadBytes& Cp932LeadBytes() {
    static const LeadBytes lead = [] {
        LeadBytes table{};
        for (int b = 0x81; b <= 0x9F; ++b) table[b] = true;
        for (int b = 0xE0; b <= 0xFC; ++b) table[b] = true;
        return table;
    }();
    return lead;
}

void CharacterWalk::Walk(const void* bytes, size_t count) {
    const auto* byte = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < count; ++i) inCharacter_ = inCharacter_ ? false : lead_[byte[i]];
}

long CutCharacterAt(const std::string& bytes, const LeadBytes& lead) {
    CharacterWalk walk(lead);
    walk.Walk(bytes);
    return walk.inCharacter() ? static_cast<long>(bytes.size()) - 1 : -1;
}

bool SplitsCharacter(const std::string& text, size_t at, const LeadBytes& lead) {
    CharacterWalk walk(lead);
    walk.Walk(text.data(), at);
    return walk.inCharacter();
}

ReadResult ReadToEnd(const AddinInterface& addin, HostServices* instance, DocumentState* state,
                     const std::function<bool(const TextChunk&)>& take) {
    ReadResult result;
    for (;;) {
        TextChunk chunk = {nullptr, 0};
        result.answer = addin.ReadText(instance, state, &chunk);
        result.last = chunk;
        if (result.answer != 1) {
            result.end = ReadEnd::kFailed;
            return result;
        }
        if (chunk.length == 0) {
            result.end = ReadEnd::kEnd;
            return result;
        }
        if (chunk.length < 0 || chunk.length > ADDIN_MAX_CHUNK || chunk.data == nullptr) {
            result.end = ReadEnd::kBrokenChunk;
            return result;
        }
        ++result.chunks;
        result.bytes += static_cast<uint64_t>(chunk.length);
        if (!take(chunk)) {
            result.end = ReadEnd::kStopped;
            return result;
        }
    }
}

}  // namespace hostkit
