// A line the add-in tells (isolation::Tell), written without the C runtime's formatting: a bounded
// buffer on the stack, always terminated; what does not fit is cut off.
#ifndef QELALTF_ISOLATION_LINE_H
#define QELALTF_ISOLATION_LINE_H

#include <stddef.h>

#include "contained/number_text.h"
#include "platform/win32.h"

namespace isolation {

class Line {
public:
    Line& Text(const char* text) {
        while (*text != '\0' && used_ + 1 < sizeof text_) text_[used_++] = *text++;
        text_[used_] = '\0';
        return *this;
    }
    Line& Decimal(DWORD value) {
        char digits[contained::kMostDigits + 1];
        contained::NumberText(digits, value);
        return Text(digits);
    }
    Line& Hex(DWORD value) {
        char digits[11] = "0x";
        for (int i = 0; i < 8; ++i) digits[2 + i] = "0123456789ABCDEF"[(value >> (28 - 4 * i)) & 0xF];
        digits[10] = '\0';
        return Text(digits);
    }
    size_t length() const { return used_; }
    const char* c_str() const { return text_; }

private:
    char text_[512] = {};
    size_t used_ = 0;
};

}  // namespace isolation

#endif
