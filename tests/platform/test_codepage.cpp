// Narrow code page 932 text <-> UTF-8, and as UTF-16 strings: both directions, what cannot
// be converted, and ASCII text, which never goes through the system's conversion.
#include <gtest/gtest.h>

#include <string>

#include "platform/codepage.h"
#include "platform/fault.h"

TEST(CodePage, NarrowAndUtf8BothWays)
{
    struct Case
    {
        const char* name;
        std::string narrow;  // narrow literals are code page 932 here
        std::string utf8;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"ascii path", "C:\\Game\\a.txt", "C:\\Game\\a.txt"},
        {"katakana", "ルミエルノート", u8"ルミエルノート"},
        // 0x95 0x5C: a second byte that is a backslash on its own.
        {"second byte 0x5C", "C:\\表\\x", u8"C:\\表\\x"},
        {"half-width katakana", "\xB6\xC5", u8"ｶﾅ"},
        {"mixed", "a ルミ b", u8"a ルミ b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plat::AnsiToUtf8(c.narrow), c.utf8);
        EXPECT_EQ(plat::AnsiToUtf8(c.narrow.data(), c.narrow.size()), c.utf8);
        bool lossy = true;
        EXPECT_EQ(plat::Utf8ToAnsi(c.utf8, &lossy), c.narrow);
        EXPECT_FALSE(lossy);
    }
    EXPECT_EQ(plat::AnsiToUtf16("C:\\表 ルミ"), u"C:\\表 ルミ");
    EXPECT_EQ(plat::AnsiToUtf16(""), u"");
    EXPECT_EQ(plat::AnsiToUtf16(nullptr), u"");
    // Only the given bytes are converted: a zero inside is a character like any other.
    EXPECT_EQ(plat::AnsiToUtf8(std::string("a\0ル", 4)), std::string(u8"a\0ル", 5));
}

TEST(CodePage, WhatCannotBeConverted)
{
    // A character outside code page 932 becomes '?' and is reported.
    bool lossy = false;
    EXPECT_EQ(plat::Utf8ToAnsi(u8"a\u0E01z", &lossy), "a?z");
    EXPECT_TRUE(lossy);
    EXPECT_EQ(plat::Utf8ToAnsi(u8"a\u0E01z"), "a?z");  // without a flag to set
    // A conversion the system refuses gives nothing, rather than the bytes unconverted.
    plat::FaultFailFrom(plat::FaultOp::CodePage, 1);
    EXPECT_EQ(plat::AnsiToUtf8("ルミ"), "");
    EXPECT_EQ(plat::AnsiToUtf16("ルミ"), u"");
    // ASCII text is the same in all three forms and is taken as it is: it never fails.
    EXPECT_EQ(plat::AnsiToUtf8("C:\\Game"), "C:\\Game");
    plat::FaultReset();
}

#ifndef _WIN32
// A lead byte without its second byte stands for U+30FB, as the system's conversion gives it.
TEST(CodePage, LeadByteAtTheEnd) { EXPECT_EQ(plat::AnsiToUtf8("a\x81"), u8"a\u30FB"); }
#endif
