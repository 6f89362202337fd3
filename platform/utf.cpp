// UTF-8 <-> UTF-16 for host text (command lines, host file names), on every system.
#include "platform/utf.h"

#include <cstdint>

namespace plat {

std::string Utf16ToUtf8(const std::u16string& w)
{
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i) {
        std::uint32_t c = w[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < w.size() && w[i + 1] >= 0xDC00 && w[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (w[i + 1] - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 63));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | (c >> 6 & 63));
            out += char(0x80 | (c & 63));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | (c >> 12 & 63));
            out += char(0x80 | (c >> 6 & 63));
            out += char(0x80 | (c & 63));
        }
    }
    return out;
}

std::u16string Utf8ToUtf16(const std::string& s)
{
    std::u16string out;
    for (std::size_t i = 0; i < s.size();) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        std::uint32_t c;
        int n;
        if (b < 0x80) {
            c = b;
            n = 0;
        } else if (b >= 0xF0) {
            c = b & 7;
            n = 3;
        } else if (b >= 0xE0) {
            c = b & 15;
            n = 2;
        } else {
            c = b & 31;
            n = 1;
        }
        ++i;
        for (; n > 0 && i < s.size(); --n, ++i)
            c = c << 6 | (static_cast<unsigned char>(s[i]) & 63);
        if (c >= 0x10000) {
            c -= 0x10000;
            out += char16_t(0xD800 + (c >> 10));
            out += char16_t(0xDC00 + (c & 0x3FF));
        } else {
            out += char16_t(c);
        }
    }
    return out;
}

bool IsUtf8(const std::string& s)
{
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        int n;
        std::uint32_t c, min;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            n = 1, c = b & 31, min = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            n = 2, c = b & 15, min = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3, c = b & 7, min = 0x10000;
        } else {
            return false;
        }
        if (s.size() - i - 1 < std::size_t(n))
            return false;
        for (int k = 1; k <= n; ++k) {
            const unsigned char t = static_cast<unsigned char>(s[i + k]);
            if ((t & 0xC0) != 0x80)
                return false;
            c = c << 6 | (t & 63);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
            return false;
        i += std::size_t(n) + 1;
    }
    return true;
}

}  // namespace plat
