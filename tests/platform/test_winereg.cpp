// Edits of a Wine registry file's text: setting one value leaves every other byte as it
// was, whatever stray backslashes, carriage returns or NULs the file holds.
// (Wine's file exists on POSIX systems only.)
#ifndef _WIN32
#include <gtest/gtest.h>

#include <string>

#include "platform/posix/winereg.h"

namespace {

using namespace plat::winereg;

std::string Utf16(const char* ascii)
{
    std::string b;
    for (const char* p = ascii;; ++p) {
        b += *p;
        b += '\0';
        if (!*p)
            return b;
    }
}

}  // namespace

TEST(WineRegEdit, SettingAValueKeepsEveryOtherByte)
{
    struct Case
    {
        const char* what;
        std::string file;
        const char16_t* name;
        std::string expected;
    } cases[] = {
        // A final backslash continues only hex data on indented lines: before, it made the
        // value swallow the next key's header, which the replacement then deleted.
        {"value line ending in a backslash before the next key",
         "[Software\\\\Game] 1\n\"Bin\"=dword:00000001\\\n[Software\\\\Other] 1\n\"A\"=\"x\"\n", u"Bin",
         "[Software\\\\Game] 1\n\"Bin\"=\"y\"\n[Software\\\\Other] 1\n\"A\"=\"x\"\n"},
        {"value line ending in a backslash before another value",
         "[Software\\\\Game] 1\n\"Bin\"=hex:01,\\\n\"C\"=\"keep\"\n", u"Bin",
         "[Software\\\\Game] 1\n\"Bin\"=\"y\"\n\"C\"=\"keep\"\n"},
        {"hex data continued on an indented line is replaced whole",
         "[Software\\\\Game] 1\n\"Bin\"=hex:01,\\\n  02\n\"C\"=\"keep\"\n", u"Bin",
         "[Software\\\\Game] 1\n\"Bin\"=\"y\"\n\"C\"=\"keep\"\n"},
        // A lone CR is data of its line: before, it counted as a line end when looking for
        // the key's last line, and the new value cut "x\r\r" to "x\r".
        {"lone carriage returns at the key's end",
         "[Software\\\\Game] 1\n\"A\"=\"x\r\r\n", u"New",
         "[Software\\\\Game] 1\n\"A\"=\"x\r\r\n\"New\"=\"y\"\n"},
        {"CR LF blank lines before the next key stay after the new value",
         "[Software\\\\Game] 1\r\n\"A\"=\"1\"\r\n\r\n\r\n[Next] 1\r\n", u"New",
         "[Software\\\\Game] 1\r\n\"A\"=\"1\"\r\n\"New\"=\"y\"\n\r\n\r\n[Next] 1\r\n"},
        {"a key without a final line end",
         "[Software\\\\Game] 1\n\"A\"=\"1\"", u"New",
         "[Software\\\\Game] 1\n\"A\"=\"1\"\n\"New\"=\"y\"\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = c.file;
        const std::string entry = FormatValue(c.name, 1, Utf16("y"));
        EXPECT_EQ(SetValue(file, u"Software\\Game", c.name, entry, 0), KeyState::Present);
        EXPECT_EQ(file, c.expected);
    }
}

TEST(WineRegEdit, MissingKeyLeavesTheFile)
{
    std::string file = "[Software\\\\Game] 1\n\"A\"=\"1\"\n";
    const std::string before = file;
    EXPECT_EQ(SetValue(file, u"Software\\Other", u"A", "\"A\"=\"2\"", 0), KeyState::Missing);
    EXPECT_EQ(file, before);
}

// A backslash before a NUL in a key line: the escape table lookup must not match the
// table's terminator (it read one past the table before).
TEST(WineRegEdit, BackslashBeforeNulInAKeyLine)
{
    static const char kText[] = "[Software\\\\Game\\\0] 1\n\"A\"=\"x\"\n";
    const std::string file(kText, sizeof kText - 1);
    std::size_t pos = 1;
    EXPECT_EQ(Unescape(file, pos, ']'), std::u16string(u"Software\\Game") + char16_t(0));
    EXPECT_EQ(file[pos], ' ');
    KeySpan span;
    EXPECT_EQ(FindKey(file, u"Software\\Game", &span), KeyState::Missing);
}
#endif  // !_WIN32
