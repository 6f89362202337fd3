// The JSON writer of lumipatch's --json outputs: escapes, commas between values at every
// depth, and text that is not UTF-8 made valid rather than passed through.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tools/lumipatch/json.h"

TEST(Json, StringsAreEscaped)
{
    struct Case
    {
        std::string in, out;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"C:\\Game\\a.dat", "\"C:\\\\Game\\\\a.dat\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"tab\tline\nret\r", "\"tab\\tline\\nret\\r\""},
        {std::string("nul\0bell\x07"
                     "del\x7F",
                     13),
         "\"nul\\u0000bell\\u0007del\\u007F\""},
        {"\xE3\x83\xAB\xE3\x83\x9F", "\"\xE3\x83\xAB\xE3\x83\x9F\""},  // UTF-8 stays as it is
    };
    for (const Case& c : cases)
        EXPECT_EQ(lumi::JsonString(c.in), c.out);
    // A stray byte (code page 932 text, say) does not reach the output as it is.
    const std::string stray = lumi::JsonString("a\x83z");
    EXPECT_EQ(stray.find('\x83'), std::string::npos) << stray;
    EXPECT_EQ(stray.front(), '"');
    EXPECT_EQ(stray.back(), '"');
}

TEST(Json, NestingPlacesCommas)
{
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    {
        lumi::JsonWriter w(f);
        w.BeginObject();
        w.Key("a");
        w.BeginArray();
        w.Number(1);
        w.BeginObject();
        w.Field("x", true);
        w.Key("y");
        w.Null();
        w.EndObject();
        w.BeginArray();
        w.EndArray();
        w.SignedNumber(-2);
        w.EndArray();
        w.Field("b", "s");
        w.Field("c", std::uint64_t(18446744073709551615ull));
        w.EndObject();
        EXPECT_TRUE(w.Finish());
    }
    std::rewind(f);
    char buf[256] = {};
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    EXPECT_EQ(std::string(buf, n),
              "{\"a\":[1,{\"x\":true,\"y\":null},[],-2],\"b\":\"s\",\"c\":18446744073709551615}\n");
}
