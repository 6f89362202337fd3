// The kit's UTF-8 reader and writer, shared by documents and archive entry names.
#include "description/utf8.h"

#include <cstring>

#include "description/asciirun.h"

namespace {
// The bytes that follow lead byte b: 1 + the run of 1-bits from bit 5 downward, at most 6
// (0 for a byte below 0x80).
constexpr unsigned FollowingBytes(unsigned b)
{
    if (b < 0x80)
        return 0;
    unsigned n = 1;
    for (unsigned bit = 0x20; bit && (b & bit); bit >>= 1)
        ++n;
    return n > 6 ? 6 : n;
}

struct LeadLengths
{
    unsigned char length[256] = {};
};

constexpr LeadLengths MakeLeadLengths()
{
    LeadLengths t;
    for (unsigned b = 0; b < 256; ++b)
        t.length[b] = static_cast<unsigned char>(1 + FollowingBytes(b));
    return t;
}

constexpr LeadLengths kLeadLengths = MakeLeadLengths();

// The three bytes of a unit from U+0800 up, in memory order in a word.
inline std::uint32_t Utf8Three(unsigned u)
{
    return (0xE0 | u >> 12) | (0x80 | (u >> 6 & 0x3F)) << 8 | (0x80 | (u & 0x3F)) << 16;
}

// One unit as UTF-8 (the bytes in memory order in a word) and its length. The forms are
// chosen by masks, not branches: units of different lengths alternate unpredictably where
// scripts meet.
inline std::uint32_t Utf8Word(unsigned u, unsigned& length)
{
    std::uint32_t two = (0xC0 | u >> 6) | (0x80 | (u & 0x3F)) << 8;
    std::uint32_t three = Utf8Three(u);
    std::uint32_t atLeast2 = 0u - std::uint32_t(u >= 0x80), atLeast3 = 0u - std::uint32_t(u >= 0x800);
    length = 1 + (atLeast2 & 1) + (atLeast3 & 1);
    std::uint32_t w = u ^ ((u ^ two) & atLeast2);
    return w ^ ((w ^ three) & atLeast3);
}

}  // namespace

// Every unit but the last stores four bytes and advances by its length; the buffer holds
// three bytes a unit, so the spare byte fits. Text comes in runs of one kind (Japanese
// from U+0800 up, ASCII words), so four units are tested at once: a group all of one of
// those kinds takes straight-line code with a fixed advance, a mixed group goes unit by
// unit. Each group leaves at least one unit after it, so the spare bytes of its last
// store are the buffer's.
unsigned char* EncodeUtf8(const char16_t* p, const char16_t* end, unsigned char* out)
{
    if (p == end)
        return out;
    unsigned length;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    constexpr std::uint64_t kLanes = 0x0001000100010001ull;
    while (end - p > 4) {
        std::uint64_t x;
        std::memcpy(&x, p, 8);
        if (!(x & 0xFF80 * kLanes)) {
            std::uint32_t b = std::uint32_t((x & 0xFF) | (x >> 8 & 0xFF00) | (x >> 16 & 0xFF0000) |
                                            (x >> 24 & 0xFF000000));
            std::memcpy(out, &b, 4);
            out += 4;
        } else if ((((x >> 11 & 0x1F * kLanes) + 0x1F * kLanes) & 0x20 * kLanes) == 0x20 * kLanes) {
            // Every unit has one of its top five bits set (the five-bit fields plus 31
            // carry into bit 5 exactly when non-zero, never into the next unit).
            for (int k = 0; k < 4; ++k) {
                std::uint32_t w = Utf8Three(unsigned(x >> (16 * k)) & 0xFFFF);
                std::memcpy(out + 3 * k, &w, 4);
            }
            out += 12;
        } else {
            for (int k = 0; k < 4; ++k) {
                std::uint32_t w = Utf8Word(p[k], length);
                std::memcpy(out, &w, 4);
                out += length;
            }
        }
        p += 4;
    }
    for (; p + 1 < end; ++p) {
        std::uint32_t w = Utf8Word(*p, length);
        std::memcpy(out, &w, 4);
        out += length;
    }
#endif
    for (; p < end; ++p) {
        std::uint32_t w = Utf8Word(*p, length);
        for (unsigned k = 0; k < length; ++k)
            *out++ = static_cast<unsigned char>(w >> (8 * k));
    }
    return out;
}

EString EncodeUtf8Text(const EWideString& w)
{
    EString out;
    const char16_t* p = w.GetString();
    std::uint32_t n = w.GetLength();
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t c = p[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < n && p[i + 1] >= 0xDC00 && p[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (p[++i] - 0xDC00);
        char b[4];
        std::uint32_t k;
        if (c < 0x80) {
            b[0] = char(c);
            k = 1;
        } else if (c < 0x800) {
            b[0] = char(0xC0 | c >> 6);
            b[1] = char(0x80 | (c & 63));
            k = 2;
        } else if (c < 0x10000) {
            b[0] = char(0xE0 | c >> 12);
            b[1] = char(0x80 | (c >> 6 & 63));
            b[2] = char(0x80 | (c & 63));
            k = 3;
        } else {
            b[0] = char(0xF0 | c >> 18);
            b[1] = char(0x80 | (c >> 12 & 63));
            b[2] = char(0x80 | (c >> 6 & 63));
            b[3] = char(0x80 | (c & 63));
            k = 4;
        }
        out.Append(b, k);
    }
    return out;
}

char16_t* DecodeUtf8Run(const unsigned char* p, const unsigned char* end, char16_t* out)
{
    while (p < end) {
        unsigned b = *p;
        if (b < 0x80) {
            WidenAsciiRun(p, end, out);
            continue;
        }
        // The common three-byte form, whole: 1110xxxx and two following bytes.
        if ((b & 0xF0) == 0xE0 && end - p >= 3) {
            *out++ = char16_t((b & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F));
            p += 3;
            continue;
        }
        ++p;
        // The top bits of the following bytes are not tested.
        unsigned n = FollowingBytes(b);
        std::uint32_t v = b & ((1u << (6 - n)) - 1);
        for (; n > 0 && p < end; --n)
            v = (v << 6) | (*p++ & 0x3F);
        *out++ = char16_t(v);
    }
    return out;
}

void DecodeUtf8Lenient(const void* ptrBytes, std::uint32_t nBytes, EWideString& text)
{
    const unsigned char* p = static_cast<const unsigned char*>(ptrBytes);
    std::uint32_t start = text.GetLength();
    if (start + nBytes < start)
        return;
    char16_t* const base = text.GetBuffer(start + nBytes);  // never more units than bytes
    if (!base)
        return;
    char16_t* out = DecodeUtf8Run(p, p + nBytes, base + start);
    text.SetLength(std::uint32_t(out - base));
}

const unsigned char* Utf8LeadLengths() { return kLeadLengths.length; }
