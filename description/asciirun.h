// Widening runs of ASCII bytes to UTF-16 codes: where every byte decoder's single-byte path begins.
#pragma once

#include <cstdint>
#include <cstring>

// Copies the run of ASCII bytes at p (bytes below 0x80, each one code) to out, 16 bytes a
// step while whole steps remain; both pointers are advanced past what was copied. The
// decoders call it where their single-byte path begins, so plain text converts in runs.
inline void WidenAsciiRun(const unsigned char*& p, const unsigned char* end, char16_t*& out)
{
    while (end - p >= 16) {
        // Local copies: with no aliasing between bytes and codes the widening compiles to
        // vector code where the target has it.
        unsigned char bytes[16];
        std::memcpy(bytes, p, 16);
        std::uint64_t a, b;
        std::memcpy(&a, bytes, 8);
        std::memcpy(&b, bytes + 8, 8);
        if ((a | b) & 0x8080808080808080u)
            break;
        char16_t codes[16];
        for (int i = 0; i < 16; ++i)
            codes[i] = char16_t(bytes[i]);
        std::memcpy(out, codes, sizeof codes);
        p += 16;
        out += 16;
    }
    while (p < end && *p < 0x80)
        *out++ = char16_t(*p++);
}
