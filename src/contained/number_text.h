// A number in digits, written into a caller's buffer: the one writer of numbers for the add-in, its
// helper and qelhost, which allocate nothing for it.
#ifndef QELALTF_CONTAINED_NUMBER_TEXT_H
#define QELALTF_CONTAINED_NUMBER_TEXT_H

#include <stddef.h>
#include <stdint.h>

namespace contained {

// The most digits a 64-bit number takes, in base 10 or more.
constexpr size_t kMostDigits = 20;

// `value` in `base` (10 or 16, upper-case letters) into `out`, which holds at least kMostDigits + 1
// characters, terminated: the count of digits.
template <typename Char>
size_t NumberText(Char* out, uint64_t value, unsigned base = 10) {
    Char digits[kMostDigits];
    size_t count = 0;
    do {
        digits[count++] = static_cast<Char>("0123456789ABCDEF"[value % base]);
        value /= base;
    } while (value != 0);
    for (size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
    out[count] = 0;
    return count;
}

}  // namespace contained

#endif
