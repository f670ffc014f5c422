// What ended a process, in the words every report of the host's side uses.
#include "crash_words.h"

#include <gtest/gtest.h>

#include <csignal>

TEST(CrashWords, CodesInWords) {
    struct Case {
        uint32_t code;
        const char* words;  // "" for a program's own exit code
    };
    const Case cases[] = {
        {0, ""},
        {3, ""},
        {0xFFFFFFFF, ""},
        {0xC0000409, "a stack buffer overrun detected (fast fail, 0xC0000409)"},
        {0xC0000374, "a corrupted heap (0xC0000374)"},
        {0xC0000123, "an exception (0xC0000123)"},
        {0x40000015, "an abort (fatal application exit, 0x40000015)"},
        {0xC0000005, "an access violation (0xC0000005)"},
    };
    for (const Case& c : cases) EXPECT_EQ(hostkit::ExceptionText(c.code), c.words) << std::hex << c.code;
    for (const uint32_t own : {0u, 1u, 3u, 255u, 259u, 0xFFFFFFFFu})
        EXPECT_EQ(hostkit::ExceptionCodeName(own), nullptr) << own;
    for (const uint32_t code :
         {0xC0000005u, 0xC00000FDu, 0xC000008Cu, 0xC0000093u, 0xE06D7363u, 0xC0000142u, 0xC0000135u,
          0x80000003u, 0x80000004u, 0xC0000025u, 0xC000001Du, 0xC0000096u, 0xC0000094u, 0xC0000006u}) {
        const char* name = hostkit::ExceptionCodeName(code);
        ASSERT_NE(name, nullptr) << std::hex << code;
        EXPECT_STRNE(name, "an exception") << std::hex << code << " has no name of its own";
    }
    EXPECT_EQ(hostkit::SignalText(SIGSEGV), "a segmentation fault (signal SIGSEGV)");
    EXPECT_EQ(hostkit::SignalText(77), "signal 77");
    EXPECT_EQ(hostkit::HexText(0x1A2B), "0x1A2B");
    EXPECT_EQ(hostkit::HexText(0, 8), "0x00000000");
}
