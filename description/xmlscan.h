// The token rules of the description reader over a text of UTF-16 code units or of raw
// Shift_JIS / UTF-8 bytes: one implementation for the wide stream classes and the reader.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace xmlscan {

// Two sets over the codes 0-127 (a code of 128 or more is in neither).
struct CharSets
{
    std::uint32_t delimiters[4];
    std::uint32_t singles[4];

    bool IsDelimiter(unsigned c) const { return c < 128 && (delimiters[c >> 5] >> (c & 31) & 1); }
    bool IsSingle(unsigned c) const { return c < 128 && (singles[c >> 5] >> (c & 31) & 1); }
};

constexpr void AddRange(std::uint32_t* set, unsigned from, unsigned to)
{
    for (unsigned c = from; c <= to; ++c)
        set[c >> 5] |= 1u << (c & 31);
}

// Delimiters: controls, space and the punctuation except '?', '@' and '_'.
// Single-character tokens: quotes, brackets of every kind, ',', ';', '<' and '>'.
constexpr CharSets MakeDefaultSets()
{
    CharSets s{{0, 0, 0, 0}, {0, 0, 0, 0}};
    AddRange(s.delimiters, 0, 47);
    AddRange(s.delimiters, 58, 62);
    AddRange(s.delimiters, 91, 94);
    AddRange(s.delimiters, 96, 96);
    AddRange(s.delimiters, 123, 127);
    const unsigned singles[] = {34, 39, 40, 41, 44, 59, 60, 62, 91, 93, 123, 125};
    for (unsigned c : singles)
        AddRange(s.singles, c, c);
    return s;
}

constexpr CharSets kDefaultSets = MakeDefaultSets();

enum TokenKind
{
    tokenWord = 0,
    tokenSymbol = 1,  // a run of delimiters
    tokenSingle = 2,  // one single-character token
};

// A position in a text of Unit. With char16_t every unit is one code. With unsigned char
// a byte below 0x80 is one code and any other byte starts a character of lengths[byte]
// bytes (fewer at the end) that the cursor always steps over whole, so a following byte is
// never read as a code; the lead byte stands for the character's code, which the caller has
// made sure is 0x80 or more (FindNarrowMultibyte). Positions are unit indexes and always
// fall on a character's start.
template <class Unit>
class Cursor
{
    static_assert(std::is_same<Unit, char16_t>::value || std::is_same<Unit, unsigned char>::value, "unit type");

public:
    Cursor(const Unit* text, std::uint32_t length, const CharSets& sets, const unsigned char* lengths = nullptr)
        : s(text), n(length), m_sets(sets), m_lengths(lengths)
    {
    }

    // The position after the character at p (p < n).
    std::uint32_t Next(std::uint32_t p) const
    {
        if constexpr (std::is_same<Unit, char16_t>::value) {
            return p + 1;
        } else {
            const unsigned b = s[p];
            if (b < 0x80)
                return p + 1;
            const std::uint32_t left = n - p;
            return p + (m_lengths[b] < left ? m_lengths[b] : left);
        }
    }
    bool IsEnd() const { return pos >= n; }
    // The code at the position (standing for it, see above), 0 at the end.
    unsigned Peek() const { return pos < n ? unsigned(s[pos]) : 0u; }
    bool IsDelimiter(unsigned c) const { return m_sets.IsDelimiter(c); }

    // Advances over codes 0-32; true when the end was reached.
    bool SkipSpace()
    {
        while (pos < n && s[pos] <= 32)
            ++pos;
        return pos >= n;
    }
    // Consumes c when it is the next code after space.
    bool Match(char16_t c)
    {
        SkipSpace();
        if (pos < n && s[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    // The end of a word's remaining codes from p: codes of 128 or more and non-delimiters
    // (and with xmlNames also '-', '.' and ':').
    std::uint32_t ScanWord(std::uint32_t p, bool xmlNames) const
    {
        while (p < n) {
            const unsigned c = s[p];
            if (c >= 128 || !IsDelimiter(c) || (xmlNames && (c == u'-' || c == u'.' || c == u':')))
                p = Next(p);
            else
                break;
        }
        return p;
    }
    // Reads one token at the position: [*begin, *end) and its kind. At the end the token is
    // empty and of kind symbol. With xmlNames a word starts at any code that is not a
    // delimiter and runs over '-', '.' and ':' too.
    int NextToken(std::uint32_t* begin, std::uint32_t* end, bool xmlNames)
    {
        *begin = pos;
        if (pos >= n) {
            *end = pos;
            return tokenSymbol;
        }
        const unsigned c = s[pos];
        pos = Next(pos);
        int kind;
        if (xmlNames && (c >= 128 || !IsDelimiter(c))) {
            pos = ScanWord(pos, true);
            kind = tokenWord;
        } else if (m_sets.IsSingle(c)) {
            kind = tokenSingle;
        } else if (IsDelimiter(c)) {
            while (pos < n) {
                const unsigned d = s[pos];
                if (d > 32 && d < 128 && IsDelimiter(d) && !m_sets.IsSingle(d))
                    ++pos;
                else
                    break;
            }
            kind = tokenSymbol;
        } else {
            pos = ScanWord(pos, false);
            kind = tokenWord;
        }
        *end = pos;
        return kind;
    }
    // Advances to the next c without consuming it (or to the end). With passQuoted, when c
    // is a double quote or an apostrophe, a backslash makes the code after it be passed over.
    void SkipTo(char16_t c, bool passQuoted)
    {
        const bool quoted = passQuoted && (c == u'"' || c == u'\'');
        for (;;) {
            pos = SkipPlain(pos, c, quoted);
            if (pos >= n || s[pos] == c)
                return;
            if (quoted && s[pos] == u'\\' && pos + 1 < n)
                ++pos;
            pos = Next(pos);
            // a run of characters of two or more bytes, a character at a time
            if constexpr (!std::is_same<Unit, char16_t>::value)
                while (pos < n && s[pos] >= 0x80 && s[pos] != c)
                    pos = Next(pos);
        }
    }
    // The end of the run from p of units that are codes of their own (below 0x80 in a byte
    // text), other than c and, with backslash, other than '\\': a word of units at a time
    // while whole words remain.
    std::uint32_t SkipPlain(std::uint32_t p, char16_t c, bool backslash) const
    {
        if constexpr (std::is_same<Unit, char16_t>::value) {
            constexpr std::uint64_t kLow = 0x0001000100010001ull, kHigh = 0x8000800080008000ull;
            while (n - p >= 4) {
                std::uint64_t w;
                std::memcpy(&w, s + p, 8);
                // a unit equal to c (or to the backslash) becomes zero, which the borrow finds
                const std::uint64_t x = w ^ (c * kLow), y = w ^ (u'\\' * kLow);
                std::uint64_t stop = (x - kLow) & ~x & kHigh;
                if (backslash)
                    stop |= (y - kLow) & ~y & kHigh;
                if (stop)
                    break;
                p += 4;
            }
            while (p < n && s[p] != c && !(backslash && s[p] == u'\\'))
                ++p;
        } else {
            constexpr std::uint64_t kLow = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
            while (c < 0x80 && n - p >= 8) {
                std::uint64_t w;
                std::memcpy(&w, s + p, 8);
                const std::uint64_t x = w ^ (c * kLow), y = w ^ (u'\\' * kLow);
                std::uint64_t stop = (w & kHigh) | ((x - kLow) & ~x & kHigh);
                if (backslash)
                    stop |= (y - kLow) & ~y & kHigh;
                if (stop) {
#if defined(__GNUC__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
                    // The lowest mark is exact (a borrow only marks bytes above a zero one):
                    // it is the first byte that stops the run.
                    return p + std::uint32_t(__builtin_ctzll(stop) >> 3);
#else
                    break;
#endif
                }
                p += 8;
            }
            while (p < n && s[p] < 0x80 && s[p] != c && !(backslash && s[p] == u'\\'))
                ++p;
        }
        return p;
    }
    // The end of the run of codes above 32 from p.
    std::uint32_t ScanAbove32(std::uint32_t p) const
    {
        while (p < n && s[p] > 32)
            p = Next(p);
        return p;
    }

    const Unit* s;
    std::uint32_t n;
    std::uint32_t pos = 0;

private:
    const CharSets& m_sets;
    const unsigned char* m_lengths;
};

}  // namespace xmlscan
