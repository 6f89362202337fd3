// UTF-8 of whole texts as archive entry names store it, read back by the lenient reader.
#include <gtest/gtest.h>

#include <string>

#include "description/utf8.h"

TEST(Utf8, WholeTextsJoinSurrogatePairs)
{
    struct Case
    {
        const char* name;
        std::u16string text;
        std::string utf8;
        bool readsBack;  // the lenient reader keeps 16 bits a character: no pair comes back
    };
    const Case cases[] = {
        {"empty", u"", "", true},
        {"ascii", u"a.txt", "a.txt", true},
        {"two bytes", u"caf\u00E9", "caf\xC3\xA9", true},
        {"three bytes", u"\u30CE\u30FC\u30C8", "\xE3\x83\x8E\xE3\x83\xBC\xE3\x83\x88", true},
        {"pair joined", u"a\U0001F600b",
         "a\xF0\x9F\x98\x80"
         "b",
         false},
        {"lone high surrogate", std::u16string(u"x") + char16_t(0xD800) + u"y", "x\xED\xA0\x80y", true},
        {"lone low surrogate", std::u16string(1, char16_t(0xDC00)), "\xED\xB0\x80", true},
        {"high then high", std::u16string{char16_t(0xD800), char16_t(0xD801)}, "\xED\xA0\x80\xED\xA0\x81", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EWideString text(c.text.c_str(), std::uint32_t(c.text.size()));
        const EString utf8 = EncodeUtf8Text(text);
        EXPECT_EQ(std::string(utf8.GetString(), utf8.GetLength()), c.utf8);
        EWideString back;
        DecodeUtf8Lenient(utf8.GetString(), utf8.GetLength(), back);
        EXPECT_EQ(back == text, c.readsBack);
    }
}
