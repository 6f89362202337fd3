// Tests of the kit's text encodings: names, the per-encoding rules and their quirks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "description/textencoding.h"

namespace {

std::u16string Decode(int enc, const std::string& bytes)
{
    EWideString text;
    EXPECT_EQ(eslErrSuccess, DecodeText(enc, bytes.data(), std::uint32_t(bytes.size()), text));
    return std::u16string(text.GetString(), text.GetLength());
}

std::string Encode(int enc, const std::u16string& text)
{
    EString bytes;
    EXPECT_EQ(eslErrSuccess, EncodeText(enc, bytes, text.data(), std::uint32_t(text.size())));
    return std::string(bytes.GetString(), bytes.GetLength());
}

const int SJ = ENCODING_SHIFT_JIS, U8 = ENCODING_UTF8, JIS = ENCODING_ISO2022JP, EUC = ENCODING_EUCJP,
          U16 = ENCODING_UTF16;

}  // namespace

TEST(TextEncoding, NamesAndNumbers)
{
    const char* names[] = {"shift_jis", "utf-8", "iso-2022-jp", "euc-jp", "utf-16"};
    for (int e = 0; e < ENCODING_COUNT; ++e) {
        EXPECT_STREQ(names[e], GetEncodingName(e));
        std::u16string upper;
        for (const char* p = names[e]; *p; ++p)
            upper += char16_t(*p >= 'a' && *p <= 'z' ? *p - 32 : *p);
        EXPECT_EQ(e, FindEncoding(upper.data(), std::uint32_t(upper.size()))) << names[e];
    }
    EXPECT_EQ(nullptr, GetEncodingName(-1));
    EXPECT_EQ(nullptr, GetEncodingName(ENCODING_COUNT));
    EXPECT_EQ(-1, FindEncoding(u"utf", 3));
    EXPECT_EQ(-1, FindEncoding(u"utf-16le", 8));
    EXPECT_EQ(ENCODING_UTF16, FindEncoding(u"utf-16le", 6));  // the length bounds the name
    EXPECT_EQ(-1, FindEncoding(u"utf\x0130-8", 6));             // only ASCII letters fold
    EXPECT_EQ(-1, FindEncoding(nullptr, 0));
}

TEST(TextEncoding, InvalidNumberGivesItsMessageStatus)
{
    for (int e : {-1, ENCODING_COUNT, 1000}) {
        EWideString text;
        EString bytes("keep");
        QSLStatus d = DecodeText(e, "ab", 2, text);
        QSLStatus c = EncodeText(e, bytes, u"ab", 2);
        EXPECT_EQ(d, c);
        EXPECT_GT(d, QSLStatus(0xFFFF));
        EXPECT_STREQ("不正な文字エンコーディングが指定されました。", qslGetStatusText(d));
        EXPECT_EQ(0u, text.GetLength());
    }
}

// Characters that go out and come back, possibly as another character.
struct RoundTrip
{
    int enc;
    std::u16string text;
    std::string bytes;
    std::u16string back;
};

TEST(TextEncoding, EncodesAndDecodesJapaneseAndSubstitutes)
{
    const std::string a_jis = "\x1B$B$\"\x1B(B";
    const RoundTrip cases[] = {
        {SJ, u"\u3042", "\x82\xA0", u"\u3042"},
        {EUC, u"\u3042", "\xA4\xA2", u"\u3042"},
        {JIS, u"\u3042", a_jis, u"\u3042"},
        {U8, u"\u3042", "\xE3\x81\x82", u"\u3042"},
        {U16, u"\u3042A", std::string("\x42\x30\x41\x00", 4), u"\u3042A"},
        // half-width katakana: one byte, 0x8E-prefixed in EUC-JP; ISO-2022-JP reads bytes
        // of its one-byte mode as they stand
        {SJ, u"\uFF71", "\xB1", u"\uFF71"},
        {EUC, u"\uFF71", "\x8E\xB1", u"\uFF71"},
        {JIS, u"\uFF71", "\xB1", u"\u00B1"},
        // alternative forms come back as the code's own character
        {SJ, u"\u00A5", "\x5C", u"\\"},
        {SJ, u"\u203E", "~", u"~"},
        {SJ, u"\u301C", "\x81\x60", u"\uFF5E"},
        {SJ, u"\u00A2\u00AC\u2016", "\x81\x91\x81\xCA\x81\x61", u"\uFFE0\uFFE2\u2225"},
        // no mapping
        {SJ, u"\u0E01\u20AC", "??", u"??"},
        {EUC, u"\u0E01\u20AC", "??", u"??"},
        {JIS, u"\u0E01\u20AC", "??", u"??"},
        // JIS X 0212 characters go out at their own code
        {SJ, u"\u4E02", "\x88\x9F", u"\u4E9C"},
        {EUC, u"\u4E02", "\xB0\xA1", u"\u4E9C"},
        {JIS, u"\u4E02", "\x1B$B0!\x1B(B", u"\u4E9C"},
        // ... and come back where JIS X 0208 leaves the cell empty
        {SJ, u"\u00E9", "\x86\x50", u"\u00E9"},
        {EUC, u"\u00E9", "\xAB\xB1", u"\u00E9"},
        // U+2116 sits in row 0x2D and in the JIS X 0212 cell 0x2271; row 0x2D wins
        {SJ, u"\u2116", "\x87\x82", u"\u2116"},
        // the first user-defined row and the single bytes of row 0
        {SJ, u"\uE000\uE05D\uE05E", "\xF0\x40\xF0\x9E?", u"\uE000\uE05D?"},
        {EUC, u"\uF8F0\uF8F3", "\x8E\xA0\xFF", u"\uF8F0\u00FF"},
        // UTF-8 and UTF-16 take each code unit on its own
        {U8, u"\xD83D\xDE00", "\xED\xA0\xBD\xED\xB8\x80", u"\xD83D\xDE00"},
        {U8, std::u16string(u"\0\u00E9\uFFFF", 3), std::string("\0\xC3\xA9\xEF\xBF\xBF", 6),
         std::u16string(u"\0\u00E9\uFFFF", 3)},
        {SJ, std::u16string(u"a\0b", 3), std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE("encoding " + std::to_string(c.enc) + ", bytes " + c.bytes);
        EXPECT_EQ(c.bytes, Encode(c.enc, c.text));
        EXPECT_EQ(c.back, Decode(c.enc, c.bytes));
    }
}

// Byte texts that only go in.
struct DecodeCase
{
    int enc;
    std::string bytes;
    std::u16string text;
};

TEST(TextEncoding, DecodesMalformedAndEdgeBytes)
{
    const DecodeCase cases[] = {
        {SJ, "A\x82", u"A?"},                      // lead byte at the end
        {SJ, "\x82\x20" "B", u"?B"},               // a bad trail is taken with its lead
        {SJ, "\x81\x7F", u"\u00F7"},               // trail 0x7F shares the cell of 0x80
        {SJ, "\xA0\xDF\x80\x41", u"\uF8F0\uFF9F?"}, // 0x80 is a lead byte
        {SJ, "\x87\x90\x81\xE0", u"?\u2252"},      // NEC duplicate of a row 0x22 symbol
        {SJ, "\x81\xB5", u"~"},                    // JIS X 0212 0x2237 is TILDE
        {SJ, "\xED\x40\xFA\x40", u"??"},           // IBM extensions are absent rows
        {SJ, "\xF0\x9F", u"?"},                    // second user-defined row is absent
        {U8, "\xF0\x9F\x98\x80", u"\xF600"},       // beyond U+FFFF: low 16 bits
        {U8, "\xEF\xBB\xBF" "A", u"\uFEFFA"},
        {U8, "\xC3\x41" "B", u"\u00C1B"},          // following bytes are not tested
        {U8, "\xE3\x81", u"\u00C1"},               // fewer following bytes at the end
        {U8, "\x80\x41", u"\u0001"},               // a stray continuation byte is a lead
        {U8, "\xFF\x80\x80\x80\x80\x80\x81" "A", u"\u0001A"},
        {U16, std::string("A\0B", 3), u"A"},             // odd last byte dropped
        {U16, std::string("\xFF\xFE\x41\x00", 4), u"\uFEFFA"},     // a byte-order mark is a character
        {JIS, "\x1B$@$\"\x1B(JA", u"\u3042A"},
        {JIS, "\x1B$B$\"\x1B(X", u"\u3042??"},    // stray ESC: first byte of a pair
        {JIS, "\x1B(XA\x1B$", u"\x1B(XA\x1B$"},    // stray ESC, escape cut short
        {JIS, "\x1B$B$", u"?"},                    // half a pair at the end
        {JIS, std::string("\x1B$B\0A\0\xB1", 7), u"A\uFF71"},
        {JIS, "\x1B$B$\"\x1B$B$$", u"\u3042\u3044"},
        {EUC, "A\xA4", u"A\u00A4"},                // last byte stands for itself
        {EUC, "\xA4\x41", u"?"},                   // second byte below 0xA0
        {EUC, "\x8F\xA2\xB7", u"?\u00B7"},         // no three-byte sequences
        {EUC, "\x8E\x41\x80\xC1", u"AA"},          // codes below 0x80 are themselves
        {EUC, "\xFF\xA1", u"\uE000"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE("encoding " + std::to_string(c.enc) + ", bytes " + c.bytes);
        EXPECT_EQ(c.text, Decode(c.enc, c.bytes));
    }
}

TEST(TextEncoding, Iso2022JpRunsOfTwoByteCodes)
{
    EXPECT_EQ("\x1B$B$\"$$\x1B(BA\x1B$B$&\x1B(B", Encode(JIS, u"\u3042\u3044A\u3046"));
    EXPECT_EQ("\x1B$B$\"\x1B(B?", Encode(JIS, u"\u3042\u0E01"));  // unmapped ends the run
    EXPECT_EQ("\x1B$B$\"\x1B(B\xB1", Encode(JIS, u"\u3042\uFF71"));
    EXPECT_EQ("", Encode(JIS, u""));

    // A long text of alternating runs outgrows the first buffer.
    std::u16string text;
    for (int i = 0; i < 20000; ++i)
        text += u"\u3042A";
    std::string bytes = Encode(JIS, text);
    EXPECT_EQ(20000u * 9, bytes.size());
    EXPECT_EQ(text, Decode(JIS, bytes));
}

TEST(TextEncoding, EncodeReplacesAndDecodeAppends)
{
    EString bytes("previous content");
    ASSERT_EQ(eslErrSuccess, EncodeText(SJ, bytes, u"\u3042", 1));
    EXPECT_EQ(std::string("\x82\xA0"), std::string(bytes.GetString(), bytes.GetLength()));
    ASSERT_EQ(eslErrSuccess, EncodeText(U8, bytes, EWideString()));
    EXPECT_EQ(0u, bytes.GetLength());

    EString foreign;
    foreign.AttachForeign("constant text");
    ASSERT_EQ(eslErrSuccess, EncodeText(EUC, foreign, u"xy", 2));
    EXPECT_STREQ("xy", foreign.GetString());

    EWideString text(u"x");
    ASSERT_EQ(eslErrSuccess, DecodeText(U8, EString("yz"), text));
    EXPECT_EQ(std::u16string(u"xyz"), std::u16string(text.GetString(), text.GetLength()));
    ASSERT_EQ(eslErrSuccess, DecodeText(SJ, nullptr, 0, text));
    EXPECT_EQ(3u, text.GetLength());
}

// The encoders take whole texts in bulk (stores wider than a character): every unit in
// one text must give the bytes it gives on its own, in order.
TEST(TextEncoding, WholeTextsEncodeAsTheirUnitsOneByOne)
{
    std::u16string all;
    for (unsigned u = 0; u < 0x10000; ++u) {
        all += char16_t(u);
        if (u % 7 == 0)
            all += u"ab";  // short ASCII runs between the others
    }
    for (int enc : {SJ, U8, EUC, U16}) {
        std::string joined;
        for (char16_t c : all)
            joined += Encode(enc, std::u16string(1, c));
        const std::string whole = Encode(enc, all);
        ASSERT_EQ(joined.size(), whole.size()) << "encoding " << enc;
        EXPECT_TRUE(joined == whole) << "encoding " << enc;
    }
}

// The reader steps over a character of two or more bytes by its lead byte's length and
// reads the rest as markup: the length must be what the decoder takes whatever the
// following bytes are, and a character is reported as narrow exactly when its code is
// below 0x80.
TEST(TextEncoding, LeadLengthsAndNarrowCharactersMatchTheDecoders)
{
    for (int encoding : {ENCODING_SHIFT_JIS, ENCODING_UTF8}) {
        const unsigned char* lengths = GetLeadLengths(encoding);
        ASSERT_NE(lengths, nullptr);
        for (unsigned b = 0; b < 256; ++b) {
            for (unsigned follow : {0x3Cu, 0x5Cu, 0x80u, 0xA0u}) {
                SCOPED_TRACE(std::to_string(encoding) + " lead " + std::to_string(b) + " then " +
                             std::to_string(follow));
                std::string bytes(1, char(b));
                bytes.append(lengths[b] - 1u, char(follow));
                bytes += 'Z';
                EWideString w;
                ASSERT_EQ(DecodeText(encoding, bytes.data(), std::uint32_t(bytes.size()), w), eslErrSuccess);
                ASSERT_EQ(w.GetLength(), 2u);
                EXPECT_EQ(w[1], u'Z');
                const bool narrow = b >= 0x80 && w[0] < 0x80;
                const std::uint32_t size = std::uint32_t(bytes.size());
                EXPECT_EQ(FindNarrowMultibyte(encoding, bytes.data(), size), narrow ? 0u : size);
            }
            // A lead byte cut off at the end gives a code below 0x80 ('?', or the lead's
            // own low bits in UTF-8).
            const std::string cut = "ab" + std::string(1, char(b));
            EXPECT_EQ(FindNarrowMultibyte(encoding, cut.data(), 3), lengths[b] > 1 ? 2u : 3u) << b;
        }
    }
    EXPECT_EQ(GetLeadLengths(ENCODING_EUCJP), nullptr);
    EXPECT_EQ(GetLeadLengths(ENCODING_UTF16), nullptr);
}

// EUC-JP decodes without state, so a text made of whole pieces decodes as its pieces do one
// by one: pairs of every kind (JIS X 0208 runs, half-width katakana, second bytes below
// 0xA0, rows from 0x80) between ASCII runs short and long, in a mixed order, and a lone
// lead byte at the very end.
TEST(TextEncoding, EucJpTextDecodesAsItsPiecesOneByOne)
{
    const char* const pieces[] = {"\xA4\xA2", "\xB0\xA1\xC6\xFC\xCB\xDC", "\x8E\xB1", "\xA4\x41",
                                  "\x8E\x41",  "\x80\xC1",                 "\xFF\xA1", "\xA1\xFF",
                                  "\xA0\xA1",  "a",                        "xyz ",     "the quick brown fox jumps\n"};
    std::string whole;
    std::u16string joined;
    std::uint32_t seed = 7;
    for (int i = 0; i < 2000; ++i) {
        seed = seed * 1103515245u + 12345u;
        const char* piece = pieces[(seed >> 16) % (sizeof pieces / sizeof pieces[0])];
        whole += piece;
        joined += Decode(EUC, piece);
    }
    EXPECT_TRUE(Decode(EUC, whole) == joined);
    EXPECT_TRUE(Decode(EUC, whole + "\xA4") == joined + u"\u00A4");
}

// Every EUC-JP pair from 0xA1 0xA0 up gives the unit of its JIS code, as the same code does
// in an ISO-2022-JP two-byte run (the two decoders reach the JIS table by different ways).
TEST(TextEncoding, EucJpPairsDecodeAsTheirJisCodes)
{
    std::string euc, jis = "\x1B$B";
    for (unsigned lead = 0xA1; lead < 0x100; ++lead)
        for (unsigned trail = 0xA0; trail < 0x100; ++trail) {
            euc += {char(lead), char(trail)};
            jis += {char(lead - 0x80), char(trail - 0x80)};
        }
    const std::u16string fromEuc = Decode(EUC, euc), fromJis = Decode(JIS, jis);
    ASSERT_EQ(fromJis.size(), fromEuc.size());
    for (std::size_t i = 0; i < fromJis.size(); ++i)
        ASSERT_EQ(fromJis[i], fromEuc[i]) << "pair " << std::hex << 0xA1 + i / 96 << " " << 0xA0 + i % 96;
}
