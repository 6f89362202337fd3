// Checks the generated JIS tables: the committed source equals a fresh generator run, and
// the Shift_JIS conversions agree with the C library's code page 932 converter except
// where the kit's own table rules say otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "description/textencoding.h"
#include "tests/support/testutil.h"

#ifndef _WIN32
#include <iconv.h>
#endif

#ifdef _WIN32

// Checks the committed JIS tables in two ways: by regenerating them with the Python tool, and by
// running the kit's Shift_JIS encoder and decoder against iconv over whole code ranges. Each
// conversion test asks the C library for an expected value, overrides it where the kit's rules
// differ, then compares bytes or UTF-16 units. The helpers between the tests translate JIS row and
// cell codes to Shift_JIS bytes and back. On Windows only this skipped placeholder is built.
TEST(JisTables, NeedTheHostTools) { GTEST_SKIP() << "python3 and iconv checks run on the Linux build"; }

#else

TEST(JisTables, CommittedSourceMatchesGenerator)
{
    // A missing interpreter fails the test instead of skipping it, so a stale table cannot go
    // unnoticed.
    if (std::system("command -v python3 >/dev/null 2>&1") != 0)
        FAIL() << "python3 is not on PATH: it is needed to check description/jistables.cpp "
                  "against tools/gen_jis_tables.py";
    testutil::TempDir dir;
    const std::string out = dir / "jistables.cpp";
    const std::string source = LUMI_SOURCE_DIR;
    const std::string cmd = "python3 '" + source + "/tools/gen_jis_tables.py' --quiet --output '" + out + "'";
    ASSERT_EQ(0, std::system(cmd.c_str())) << cmd;
    const std::string fresh = testutil::ReadFile(out);
    // Without this check, two empty strings would compare equal and pass.
    ASSERT_FALSE(fresh.empty());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both whole files.
    EXPECT_TRUE(fresh == testutil::ReadFile(source + "/description/jistables.cpp"))
        << "description/jistables.cpp is stale: re-run tools/gen_jis_tables.py";
}

namespace {

// Single conversions by the C library; a result is empty when it has no form for the
// input. Each converter is opened once per pair and kept while the object lives.
class Iconv
{
public:
    Iconv() = default;
    // The destructor closes the handles, so a copy would close them twice.
    Iconv(const Iconv&) = delete;
    Iconv& operator=(const Iconv&) = delete;
    ~Iconv()
    {
        for (auto& c : m_open)
            if (c.second != iconv_t(-1))
                iconv_close(c.second);
    }
    std::string operator()(const char* to, const char* from, const std::string& in)
    {
        // The key includes the direction, as in "CP932<UTF-16LE". A failed open is stored too, so
        // it is not retried, and the destructor skips it.
        auto at = m_open.find(std::string(to) + "<" + from);
        if (at == m_open.end())
            at = m_open.emplace(std::string(to) + "<" + from, iconv_open(to, from)).first;
        iconv_t cd = at->second;
        // The marker is not empty, which keeps a missing converter distinct from a character
        // without a mapping.
        if (cd == iconv_t(-1))
            return "<no converter>";
        // Returns the reused converter to its initial state, so an earlier failed input cannot
        // affect this one.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char buf[16];
        char* src = const_cast<char*>(in.data());
        size_t srcLeft = in.size();
        char* dst = buf;
        size_t dstLeft = sizeof buf;
        size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
        if (r == size_t(-1) || srcLeft || r > 0)  // r > 0: an inexact substitution
            return std::string();
        return std::string(buf, sizeof buf - dstLeft);
    }

private:
    std::map<std::string, iconv_t> m_open;
};

// One UTF-16 unit, low byte first whatever the host's byte order: 0x3042 gives 42 30. The value
// must fit in 16 bits.
std::string Unit(unsigned u) { return std::string{char(u & 0xFF), char(u >> 8)}; }

// The Shift_JIS bytes of a JIS code (row, cell).
std::string SjisOf(unsigned code)
{
    if (code < 0x100)
        return std::string(1, char(code));
    unsigned row = code >> 8, cell = code & 0xFF;
    // Two rows share a lead byte. Row 0x5E gives 0x9F, and the extra 0x40 moves row 0x5F to 0xE0,
    // past the single-byte katakana.
    unsigned lead = ((row - 0x21) >> 1) + 0x81 + (row >= 0x5F ? 0x40 : 0);
    // Odd rows use trails 0x40-0x9E without 0x7F, even rows 0x9F-0xFC. So 0x2171 becomes 81 91 and
    // 0x224C becomes 81 CA.
    unsigned trail = row & 1 ? cell + 0x1F + (cell + 0x1F >= 0x7F) : cell + 0x7E;
    return std::string{char(lead), char(trail)};
}

// The JIS row of two Shift_JIS bytes.
unsigned RowOf(const std::string& sjis)
{
    unsigned lead = static_cast<unsigned char>(sjis[0]), trail = static_cast<unsigned char>(sjis[1]);
    // Inverts the lead formula to the odd row of the pair; a trail from 0x9F up selects the even
    // one. For 81 CA that is 0x21 + 1 = 0x22. Needs two bytes.
    unsigned row = 2 * (lead <= 0x9F ? lead - 0x71 : lead - 0xB1) + 1;
    return row + (trail >= 0x9F);
}

bool InTableRows(const std::string& sjis)
{
    // Single bytes count as covered, an empty string does not.
    if (sjis.size() != 2)
        return sjis.size() == 1;
    unsigned row = RowOf(sjis);
    return (row >= 0x21 && row <= 0x74) || row == 0x7F;
}

// The JIS X 0212 code of a character per the C library's EUC-JP, or 0.
unsigned Jis0212Of(Iconv& lib, unsigned u)
{
    // EUC-JP marks JIS X 0212 with a leading 0x8F and sets the high bit of row and cell: 8F B0 A1
    // yields 0x3021.
    std::string euc = lib("EUC-JP", "UTF-16LE", Unit(u));
    if (euc.size() == 3 && static_cast<unsigned char>(euc[0]) == 0x8F)
        return (static_cast<unsigned char>(euc[1]) - 0x80u) << 8 | (static_cast<unsigned char>(euc[2]) - 0x80u);
    return 0;
}

// Cells where decoding falls back to JIS X 0212 once code page 932 has given nothing.
bool FillInCell(unsigned row, unsigned cell)
{
    return row == 0x22 || row == 0x26 || row == 0x27 || row == 0x29 || row == 0x2A || row == 0x2B ||
           (row == 0x4F && cell >= 0x54);
}

}  // namespace

TEST(JisTables, ShiftJisEncodingAgreesWithIconvCp932)
{
    // Pairs of UTF-16 unit and JIS code that replace the library's answer; codes below 0x100 are
    // single bytes.
    const unsigned alternative[][2] = {{0xA2, 0x2171}, {0xA3, 0x2172}, {0xA5, 0x5C},    {0xAC, 0x224C},
                                       {0x2016, 0x2142}, {0x203E, 0x7E}, {0x301C, 0x2141}};
    Iconv lib;
    int same = 0, jis0212 = 0, dropped = 0, oneWay = 0;
    for (unsigned u = 0; u < 0x10000; ++u) {
        // Only the mappings that code page 932 reads back count; one-way extras do not.
        std::string expected = lib("CP932", "UTF-16LE", Unit(u));
        if (!expected.empty() && lib("UTF-16LE", "CP932", expected) != Unit(u)) {
            expected.clear();
            ++oneWay;
        }
        const std::string cp932 = expected;
        for (const auto& a : alternative)
            if (a[0] == u)
                expected = SjisOf(a[1]);
        // Four units stand for single bytes: U+0080 for 0x80, U+F8F0 for 0xA0, and U+F8F1 to
        // U+F8F3 for 0xFD to 0xFF.
        if (u == 0x80 || (u >= 0xF8F0 && u <= 0xF8F3))
            expected = SjisOf(u == 0x80 ? 0x80 : u == 0xF8F0 ? 0xA0 : 0xFD + (u - 0xF8F1));
        else if (u == 0x2116)
            expected = SjisOf(0x2D62);
        else if (expected == cp932 && (expected.empty() || !InTableRows(expected))) {
            // Reached only when no override changed the result and code page 932 has no form
            // inside the table rows. JIS X 0212 is tried next, then '?'. Its codes use the same
            // byte formula, so 0x3021 gives 88 9F, bytes that decode as a JIS X 0208 character.
            unsigned code = Jis0212Of(lib, u);
            expected = code ? SjisOf(code) : "?";
            ++(code ? jis0212 : dropped);
        }
        same += expected == cp932;
        const char16_t unit = char16_t(u);
        EString bytes;
        ASSERT_EQ(eslErrSuccess, EncodeText(ENCODING_SHIFT_JIS, bytes, &unit, 1));
        ASSERT_EQ(expected, std::string(bytes.GetString(), bytes.GetLength())) << "U+" << std::hex << u;
    }
    EXPECT_GT(same, 7000);     // code page 932 and the kit agree on the bulk
    EXPECT_GT(jis0212, 5000);  // JIS X 0212 at its own codes
    RecordProperty("jis0212", jis0212);
    RecordProperty("unmapped", dropped);
    RecordProperty("one_way", oneWay);
}

TEST(JisTables, ShiftJisDecodingAgreesWithIconvCp932)
{
    Iconv lib;
    int filled = 0;
    for (unsigned b = 0; b < 0x100; ++b) {
        if ((b >= 0x80 && b < 0xA0) || b >= 0xE0)
            continue;  // lead bytes
        std::string in(1, char(b));
        // Mirrors the encoder's rule for U+F8F0 instead of asking the library.
        std::string want = b == 0xA0 ? Unit(0xF8F0) : lib("UTF-16LE", "CP932", in);
        EWideString text;
        ASSERT_EQ(eslErrSuccess, DecodeText(ENCODING_SHIFT_JIS, in.data(), std::uint32_t(in.size()), text));
        ASSERT_EQ(1u, text.GetLength());
        EXPECT_EQ(want, Unit(text[0])) << "byte " << std::hex << b;
    }
    for (unsigned lead = 0x80; lead < 0x100; ++lead) {
        if (lead >= 0xA0 && lead < 0xE0)
            continue;
        for (unsigned trail = 0x40; trail <= 0xFC; ++trail) {
            if (trail == 0x7F)
                continue;
            std::string in{char(lead), char(trail)};
            // Undoes the trail formula, including the gap at 0x7F: trail 0x80 in an odd row is
            // cell 0x60.
            unsigned row = RowOf(in), cell = trail >= 0x9F ? trail - 0x7E : trail - 0x1F - (trail > 0x7F);
            std::string want = lib("UTF-16LE", "CP932", in);
            // Nine cells of row 0x2D must decode to '?' even where code page 932 has a character,
            // such as cell 0x70, bytes 87 90.
            if (!InTableRows(in) || (row == 0x2D && ((cell >= 0x70 && cell <= 0x72) || (cell >= 0x75 && cell <= 0x77) ||
                                                     (cell >= 0x7A && cell <= 0x7C))))
                want.clear();
            if (want.empty() && InTableRows(in) && FillInCell(row, cell)) {
                std::string euc{char(0x8F), char(row | 0x80), char(cell | 0x80)};
                // Cell 0x37 of row 0x22 is expected as ASCII '~', whatever the library returns for
                // it.
                want = row == 0x22 && cell == 0x37 ? Unit(0x7E) : lib("UTF-16LE", "EUC-JP", euc);
                filled += !want.empty();
            }
            if (want.empty())
                want = Unit('?');
            EWideString text;
            ASSERT_EQ(eslErrSuccess, DecodeText(ENCODING_SHIFT_JIS, in.data(), std::uint32_t(in.size()), text));
            ASSERT_EQ(1u, text.GetLength());
            EXPECT_EQ(want, Unit(text[0])) << std::hex << "bytes " << lead << " " << trail;
        }
    }
    // An exact count, so a change to the fallback cells or to the library's coverage of them shows
    // up here.
    EXPECT_EQ(309, filled);  // the JIS X 0212 characters in cells empty in JIS X 0208
}

#endif
