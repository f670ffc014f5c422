// Documents in the stand-in conversion library's format (see qel_document.h).
#ifndef QELALTF_TEST_DOCUMENTS_H
#define QELALTF_TEST_DOCUMENTS_H

#include <string>

#include "qel_document.h"

namespace documents {

// A document whose text is `payload`; `options` such as ";status=-5" or ";text=none" choose the
// library's answers.
inline std::string Make(const std::string& payload, const std::string& options = "") {
    return QEL_MAGIC + options + "\n" + payload;
}

// Printable ASCII of `size` bytes, which no code page takes for a lead byte, in a pattern that
// repeats only every 676 bytes, so that a piece of text lost or handed over twice shows.
inline std::string Letters(size_t size) {
    std::string text(size, ' ');
    for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return text;
}

// A document of exactly `size` bytes in all, with a payload of printable bytes.
inline std::string OfSize(size_t size) {
    std::string document = Make("");
    if (document.size() < size) document += Letters(size - document.size());
    document.resize(size);
    return document;
}

}  // namespace documents

#endif
