#include "documents.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "host.h"
#include "text.h"

namespace bench {
namespace {

constexpr char kHeader[] = QEL_MAGIC "\n";
// The stand-in's conversion that costs only its copy.
constexpr char kCopyHeader[] = QEL_MAGIC ";checksum=none\n";

// The text repeats with this period; a read of up to one chunk from any offset inside the first
// period lies in one piece of the pattern buffer.
constexpr size_t kPatternPeriod = 64 * 1024;

std::string cjkTextPath;

// Real CP932 text, repeated, cut at a character's end and padded with newlines to the period.
std::vector<unsigned char> CjkPattern() {
    if (cjkTextPath.empty()) Fail("a document of real CJK text, but no --cjk-text");
    std::FILE* file = std::fopen(cjkTextPath.c_str(), "rb");
    if (file == nullptr) Fail("cannot read the CJK text " + cjkTextPath);
    std::vector<unsigned char> sample;
    unsigned char piece[4096];
    for (size_t n; (n = std::fread(piece, 1, sizeof piece, file)) > 0;) {
        sample.insert(sample.end(), piece, piece + n);
    }
    std::fclose(file);
    if (sample.empty()) Fail("the CJK text " + cjkTextPath + " is empty");
    const hostkit::LeadBytes& lead = hostkit::LeadBytesOf(932);
    std::vector<unsigned char> p;  // whole characters only
    while (p.size() < kPatternPeriod) {
        const size_t before = p.size();
        for (size_t i = 0; i < sample.size() && p.size() < kPatternPeriod;) {
            const size_t length = lead[sample[i]] ? 2 : 1;
            if (p.size() + length > kPatternPeriod || i + length > sample.size()) break;
            p.insert(p.end(), &sample[i], &sample[i] + length);
            i += length;
        }
        if (p.size() + 1 >= kPatternPeriod) break;
        if (p.size() == before) Fail("the CJK text " + cjkTextPath + " holds no whole character");
    }
    p.resize(kPatternPeriod, '\n');
    for (size_t i = 0; i < ADDIN_MAX_CHUNK; ++i) p.push_back(p[i]);
    return p;
}

const std::vector<unsigned char>& Pattern(Text text) {
    if (text == Text::kCjkSample) {
        static const std::vector<unsigned char> cjk = CjkPattern();
        return cjk;
    }
    static const std::vector<unsigned char> patterns[2] = {
        [] {
            std::vector<unsigned char> p(kPatternPeriod + ADDIN_MAX_CHUNK);
            for (size_t i = 0; i < p.size(); ++i) p[i] = (i % 64 == 63) ? '\n' : 'a' + i % 64 % 26;
            return p;
        }(),
        [] {
            std::vector<unsigned char> p(kPatternPeriod + ADDIN_MAX_CHUNK);
            for (size_t i = 0; i < p.size(); ++i) p[i] = (i % 2 == 0) ? 0x88 : 0x9F;  // 亜
            return p;
        }(),
    };
    return patterns[text == Text::kSingleByte ? 0 : 1];
}

// Copies `count` bytes of the text from `offset` to `out`.
void CopyText(Text text, uint64_t offset, unsigned char* out, size_t count) {
    const unsigned char* pattern = Pattern(text).data();
    while (count > 0) {
        const size_t start = static_cast<size_t>(offset % kPatternPeriod);
        const size_t piece = std::min(count, kPatternPeriod + ADDIN_MAX_CHUNK - start);
        std::memcpy(out, pattern + start, piece);
        out += piece;
        offset += piece;
        count -= piece;
    }
}

}  // namespace

void UseCjkText(const std::string& path) {
    cjkTextPath = path;
    Pattern(Text::kCjkSample);  // a text that cannot serve stops the program before anything runs
}

GeneratedDocument::GeneratedDocument(uint64_t size, Text text, Conversion conversion)
    : record_{this, nullptr, nullptr, &Read},
      size_(size),
      text_(text),
      header_(conversion == Conversion::kCopyOnly ? kCopyHeader : kHeader),
      headerLength_(std::strlen(header_)) {}

int32_t GeneratedDocument::Serve(unsigned char* buffer, int32_t capacity) {
    const uint64_t count =
        std::min<uint64_t>(static_cast<uint64_t>(std::max(capacity, 0)), size_ - position_);
    uint64_t done = 0;
    while (done < count && position_ + done < headerLength_) {
        buffer[done] = static_cast<unsigned char>(header_[position_ + done]);
        ++done;
    }
    if (done < count) CopyText(text_, position_ + done - headerLength_, buffer + done, count - done);
    position_ += count;
    return static_cast<int32_t>(count);
}

int32_t ADDIN_CALL GeneratedDocument::Read(HostSource* source, void* buffer, int32_t capacity) {
    return static_cast<GeneratedDocument*>(source->hostWord0)
        ->Serve(static_cast<unsigned char*>(buffer), capacity);
}

}  // namespace bench
