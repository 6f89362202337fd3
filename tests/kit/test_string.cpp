// Kit strings: growth, foreign buffers, comparisons, substrings, paths, conversion.
#include <gtest/gtest.h>

#include "kit/string.h"

TEST(EString, GrowthFollowsTheAppendAndAssignRules)
{
    EString s;
    s = "abcd";  // assigning a text reserves length + length / 2 + 1
    EXPECT_EQ(s.GetCapacity(), 4u + 2u + 1u);
    s.Append("xyz");  // 7 reaches the capacity: new length + new length / 2 + 1
    EXPECT_EQ(s.GetLength(), 7u);
    EXPECT_EQ(s.GetCapacity(), 7u + 3u + 1u);
    EXPECT_STREQ(s.GetString(), "abcdxyz");
    EString copy(s);  // copying reserves its length + 1
    EXPECT_EQ(copy.GetCapacity(), 8u);
    EXPECT_EQ(copy, s);
}

TEST(EString, ForeignBufferIsCopiedOnFirstGrowthAndNeverFreed)
{
    char text[] = "fixed";
    EString s;
    s.AttachForeign(text);
    EXPECT_EQ(s.GetCapacity(), 0u);
    EXPECT_EQ(s.GetString(), text);
    s.Append("!");
    EXPECT_NE(s.GetString(), text);
    EXPECT_STREQ(s.GetString(), "fixed!");
    EXPECT_STREQ(text, "fixed");
    s.SetAt(0, 'F');
    EXPECT_STREQ(text, "fixed");
}

TEST(EString, ReserveZeroCountsAsOne)
{
    EString s;
    ASSERT_TRUE(s.Reserve(0));
    EXPECT_EQ(s.GetCapacity(), 1u);
    EXPECT_STREQ(s.GetString(), "");
}

TEST(EString, ComparisonsFollowTheirOrders)
{
    // Case-sensitive narrow comparison is by signed bytes: 0x82 sorts before 'A'.
    EXPECT_LT(EString("\x82\xA0").Compare("A"), 0);
    // Case-insensitive folds only ASCII and compares unsigned: 0x82 sorts after 'a'.
    EXPECT_GT(EString("\x82\xA0").CompareNoCase("a"), 0);
    EXPECT_EQ(EString("ReadMe.TXT").CompareNoCase("readme.txt"), 0);
    EXPECT_EQ(EString().Compare(nullptr), 0);
    EXPECT_EQ(EString("").CompareNoCase(nullptr), 0);
    // Wide comparison is by unsigned code units.
    EXPECT_GT(EWideString(u"\xFF10").Compare(u"A"), 0);
    EXPECT_EQ(EWideString(u"\x00e9").CompareNoCase(u"\x00c9") != 0, true);  // no folding beyond ASCII
}

TEST(EString, SubstringSearchAndHex)
{
    EString s("C:\\game\\data");
    EXPECT_STREQ(s.Middle(3).GetString(), "game\\data");
    EXPECT_STREQ(s.Middle(3, 4).GetString(), "game");
    EXPECT_STREQ(s.Middle(3, -1).GetString(), "game\\data");
    EXPECT_TRUE(s.Middle(99).IsEmpty());
    EXPECT_EQ(s.Find('\\'), 2);
    EXPECT_EQ(s.Find('\\', 3), 7);
    EXPECT_EQ(s.Find('#'), -1);
    EString h;
    h.SetHex(0x2Au);
    EXPECT_STREQ(h.GetString(), "0000002A");
    h.SetHex(0xDEADBEEFu);
    EXPECT_STREQ(h.GetString(), "DEADBEEF");
}

TEST(EString, DirectoryPartSkipsShiftJisTrailBytes)
{
    struct Case
    {
        const char* path;
        const char* dir;
    } cases[] = {
        {"C:\\game\\patch.exe", "C:\\game\\"},
        {"a/b\\c", "a/b\\"},
        {"noseparator", ""},
        // 0x95 0x5C is one character (its trail byte is the '\' code).
        {"C:\\\x95\x5C.txt", "C:\\"},
        {"C:\\\x95\x5C\\x.txt", "C:\\\x95\x5C\\"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(EString(c.path).GetFileDirectory().GetString(), c.dir) << c.path;
}

TEST(EString, NarrowWideConversionUsesCodePage932)
{
    EWideString w(u"ルミエルノート\\a");
    EString n(w);
    EXPECT_STREQ(n.GetString(), "ルミエルノート\\a");  // narrow literals are Shift_JIS here
    EXPECT_EQ(n.GetLength(), 16u);
    EWideString back(n);
    EXPECT_EQ(back, w);
    // A character outside code page 932 becomes '?'.
    EXPECT_STREQ(EString(u"a\x0E01z").GetString(), "a?z");
}
