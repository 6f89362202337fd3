// The built-in code page 932 tables and their lookups (see cp932.h).
#include "platform/posix/cp932.h"

#include <cstdint>
#include <cstring>

namespace plat {
namespace cp932 {
namespace {

const std::uint16_t kNone = 0xFFFF;
const unsigned kFirstTrail = 0x40, kLastTrail = 0xFC;

struct Cp932Lead
{
    std::uint8_t lead;
    std::uint16_t unit[kLastTrail - kFirstTrail + 1];
};

// Characters whose encoding differs from the first byte sequence that decodes to them;
// bytes 0 when the code page has no form for the character.
struct Cp932Encoding
{
    std::uint16_t unit;
    std::uint16_t bytes;
};

#include "platform/posix/cp932_table.inc"

// Row of each lead byte in kCp932Leads, -1 for none.
struct LeadIndex
{
    short row[256];
    LeadIndex()
    {
        for (short& r : row)
            r = -1;
        for (std::size_t i = 0; i < sizeof kCp932Leads / sizeof kCp932Leads[0]; ++i)
            row[kCp932Leads[i].lead] = short(i);
    }
};

// Encoding of every UTF-16 unit: 0 none, below 0x100 one byte, else lead << 8 | trail.
struct EncodeTable
{
    std::uint16_t bytes[0x10000] = {};  // U+0000 is byte 0 (EncodeUnit says so itself)
    EncodeTable()
    {
        for (unsigned b = 1; b < 256; ++b)
            if (kCp932Single[b] != kNone && bytes[kCp932Single[b]] == 0)
                bytes[kCp932Single[b]] = std::uint16_t(b);
        for (const Cp932Lead& l : kCp932Leads)
            for (unsigned t = kFirstTrail; t <= kLastTrail; ++t) {
                const std::uint16_t u = l.unit[t - kFirstTrail];
                if (u != kNone && u != 0 && bytes[u] == 0)
                    bytes[u] = std::uint16_t(l.lead << 8 | t);
            }
        for (const Cp932Encoding& e : kCp932EncodeExceptions)
            bytes[e.unit] = e.bytes;
    }
};

const LeadIndex& Leads()
{
    static const LeadIndex index;
    return index;
}

const EncodeTable& Encodings()
{
    static const EncodeTable table;  // 128 KiB, made on first use
    return table;
}

}  // namespace

std::size_t DecodeChar(const unsigned char* s, std::size_t n, char16_t* unit)
{
    if (kCp932Single[s[0]] != kNone) {
        *unit = char16_t(kCp932Single[s[0]]);
        return 1;
    }
    const short row = Leads().row[s[0]];
    if (row < 0 || n < 2 || s[1] < kFirstTrail || s[1] > kLastTrail)
        return 0;
    const std::uint16_t u = kCp932Leads[row].unit[s[1] - kFirstTrail];
    if (u == kNone)
        return 0;
    *unit = char16_t(u);
    return 2;
}

std::size_t EncodeUnit(char16_t unit, unsigned char out[2])
{
    if (unit == 0) {
        out[0] = 0;
        return 1;
    }
    const std::uint16_t b = Encodings().bytes[unit];
    if (b == 0)
        return 0;
    if (b < 0x100) {
        out[0] = static_cast<unsigned char>(b);
        return 1;
    }
    out[0] = static_cast<unsigned char>(b >> 8);
    out[1] = static_cast<unsigned char>(b & 0xFF);
    return 2;
}

// Output of the whole-string conversions: written while it fits, counted throughout.
template <class Unit>
struct Out
{
    Unit* dst;
    std::size_t cap;
    std::size_t used = 0;
    bool Put(Unit u)
    {
        if (dst) {
            if (used >= cap)
                return false;
            dst[used] = u;
        }
        ++used;
        return true;
    }
};

int AnsiToWideBuiltin(const char* src, int n, char16_t* dst, int cap)
{
    if (!src)
        return 0;
    const std::size_t len = n < 0 ? std::strlen(src) + 1 : std::size_t(n);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(src);
    Out<char16_t> out{dst, std::size_t(cap < 0 ? 0 : cap)};
    for (std::size_t i = 0; i < len;) {
        char16_t unit = 0;
        std::size_t used = DecodeChar(s + i, len - i, &unit);
        if (used == 0) {
            unit = u'\u30FB';  // a byte that starts no character, as the system shows it
            used = 1;
        }
        if (!out.Put(unit))
            return 0;
        i += used;
    }
    return int(out.used);
}

int WideToAnsiBuiltin(const char16_t* src, int n, char* dst, int cap, bool* lossy)
{
    if (lossy)
        *lossy = false;
    if (!src)
        return 0;
    std::size_t len = 0;
    if (n < 0) {
        while (src[len])
            ++len;
        ++len;
    } else {
        len = std::size_t(n);
    }
    Out<char> out{dst, std::size_t(cap < 0 ? 0 : cap)};
    for (std::size_t i = 0; i < len;) {
        unsigned char bytes[2];
        std::size_t count = EncodeUnit(src[i], bytes);
        std::size_t used = 1;
        if (count == 0) {
            bytes[0] = '?';
            count = 1;
            if (lossy)
                *lossy = true;
            // A valid surrogate pair is one character.
            if (src[i] >= 0xD800 && src[i] < 0xDC00 && i + 1 < len && src[i + 1] >= 0xDC00 && src[i + 1] < 0xE000)
                used = 2;
        }
        for (std::size_t k = 0; k < count; ++k)
            if (!out.Put(char(bytes[k])))
                return 0;
        i += used;
    }
    return int(out.used);
}

}  // namespace cp932
}  // namespace plat
