// The built-in code page 932 tables against glibc's iconv "CP932" converter: every byte
// pair and every UTF-16 unit convert the same both ways, errors included.
#ifndef _WIN32
#include <gtest/gtest.h>

#include <iconv.h>
#include <string>
#include <vector>

#include "platform/posix/cp932.h"

namespace {

// Reference conversion of a whole string the way plat::AnsiToWide does it through iconv:
// a byte that starts no character becomes U+30FB and the conversion goes on after it.
std::u16string IconvToWide(const std::string& bytes)
{
    iconv_t cd = iconv_open("UTF-16LE", "CP932");
    EXPECT_NE(cd, iconv_t(-1));
    std::u16string out;
    char* in = const_cast<char*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
        char buf[64];
        char* o = buf;
        std::size_t room = sizeof buf;
        const std::size_t r = iconv(cd, &in, &left, &o, &room);
        for (char* p = buf; p + 1 < o; p += 2)
            out.push_back(char16_t(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8));
        if (r == std::size_t(-1) && o == buf) {
            out.push_back(u'\u30FB');
            ++in;
            --left;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}

std::u16string BuiltinToWide(const std::string& bytes)
{
    const int n = plat::cp932::AnsiToWideBuiltin(bytes.data(), int(bytes.size()), nullptr, 0);
    std::u16string out(std::size_t(n), u'\0');
    if (n > 0) {
        EXPECT_EQ(plat::cp932::AnsiToWideBuiltin(bytes.data(), int(bytes.size()), &out[0], n), n);
    }
    return out;
}

}  // namespace

// Every byte alone, every pair, and each pair followed by a letter (a lead byte whose trail
// is not a character must leave that trail byte to be read again).
TEST(Cp932Table, DecodesLikeIconv)
{
    unsigned mismatches = 0;
    for (unsigned a = 0; a < 256; ++a) {
        const std::string one(1, char(a));
        if (BuiltinToWide(one) != IconvToWide(one) && ++mismatches < 10)
            ADD_FAILURE() << "byte " << std::hex << a;
        for (unsigned b = 0; b < 256; ++b) {
            const std::string pair{char(a), char(b), 'A'};
            if (BuiltinToWide(pair) != IconvToWide(pair) && ++mismatches < 10)
                ADD_FAILURE() << "bytes " << std::hex << a << ' ' << b;
        }
    }
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(BuiltinToWide("\x83\x8B\x83\x7E\x83\x47\x83\x8B\x83\x6D\x81\x5B\x83\x67"),
              u"\u30EB\u30DF\u30A8\u30EB\u30CE\u30FC\u30C8");
}

TEST(Cp932Table, EncodesEveryUnitLikeIconv)
{
    iconv_t cd = iconv_open("CP932", "UTF-16LE");
    ASSERT_NE(cd, iconv_t(-1));
    unsigned mismatches = 0;
    for (unsigned u = 1; u < 0x10000; ++u) {
        if (u >= 0xD800 && u < 0xE000)
            continue;
        char in[2] = {char(u & 0xFF), char(u >> 8)};
        char want[8];
        char* pi = in;
        char* po = want;
        std::size_t left = 2, room = sizeof want;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        const bool ok = iconv(cd, &pi, &left, &po, &room) != std::size_t(-1);
        unsigned char got[2];
        const std::size_t n = plat::cp932::EncodeUnit(char16_t(u), got);
        const std::string a = ok ? std::string(want, po) : std::string();
        const std::string b(reinterpret_cast<const char*>(got), n);
        if (a != b && ++mismatches < 10)
            ADD_FAILURE() << "U+" << std::hex << u;
    }
    iconv_close(cd);
    EXPECT_EQ(mismatches, 0u);
}

// The whole-string form: the terminator, '?' for what has no form (a surrogate pair once),
// the lossy flag, and a buffer too small.
TEST(Cp932Table, WholeStrings)
{
    struct Case
    {
        const char* name;
        std::u16string text;
        std::string bytes;
        bool lossy;
    };
    const Case cases[] = {
        {"ascii and kana", u"a\u30EB\uFF71", "a\x83\x8B\xB1", false},
        {"yen sign", u"\u00A5", "\x5C", false},
        {"no form", u"x\u00E9y", "x?y", true},
        {"surrogate pair", u"x\U0001F600y", "x?y", true},
        {"lone high surrogate", std::u16string(u"x") + char16_t(0xD800) + u"y", "x?y", true},
    };
    for (const Case& c : cases) {
        bool lossy = !c.lossy;
        const int n = plat::cp932::WideToAnsiBuiltin(c.text.data(), int(c.text.size()), nullptr, 0, &lossy);
        std::string out(std::size_t(n), '\0');
        EXPECT_EQ(plat::cp932::WideToAnsiBuiltin(c.text.data(), int(c.text.size()), &out[0], n, &lossy), n) << c.name;
        EXPECT_EQ(out, c.bytes) << c.name;
        EXPECT_EQ(lossy, c.lossy) << c.name;
    }
    char small[2];
    EXPECT_EQ(plat::cp932::WideToAnsiBuiltin(u"abc", 3, small, 2), 0);
    EXPECT_EQ(plat::cp932::WideToAnsiBuiltin(u"ab", -1, nullptr, 0), 3);  // with the terminator
    char16_t wide[2];
    EXPECT_EQ(plat::cp932::AnsiToWideBuiltin("abc", 3, wide, 2), 0);
    EXPECT_EQ(plat::cp932::AnsiToWideBuiltin("\x88\xC0", -1, nullptr, 0), 2);
}
#endif
