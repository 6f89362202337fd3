// The lenient UTF-8 reader shared by documents and archive entry names.
#include "description/textencoding.h"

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
        // 1 + the run of 1-bits from bit 5 downward, at most 6 following bytes; the top bits
        // of the following bytes are not tested.
        unsigned n = 1;
        for (unsigned bit = 0x20; bit && (b & bit); bit >>= 1)
            ++n;
        if (n > 6)
            n = 6;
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
