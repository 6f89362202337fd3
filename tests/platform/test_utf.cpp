// The strict UTF-8 check that tells UTF-8 text from code page 932 bytes.
#include <gtest/gtest.h>

#include <string>

#include "platform/utf.h"

TEST(Utf, IsUtf8)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        bool utf8;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"ascii", "right horse", true},
        {"katakana", "\xE3\x83\xAB\xE3\x83\x9F", true},
        {"two-byte", "caf\xC3\xA9", true},
        {"four-byte", "\xF0\x9F\x98\x80", true},
        {"last code point", "\xF4\x8F\xBF\xBF", true},
        {"code page 932 katakana", "\x83\x8B\x83\x7E", false},
        {"code page 932 kanji", "\x88\xC0", false},
        {"overlong two-byte", "\xC0\x80", false},
        {"overlong three-byte", "\xE0\x80\x80", false},
        {"overlong four-byte", "\xF0\x80\x80\x80", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", false},
        {"cut short", "ab\xE3\x83", false},
        {"lone continuation", "\x80", false},
        {"bad continuation", "\xE3\x41\x42", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plat::IsUtf8(c.bytes), c.utf8) << c.name;
}
