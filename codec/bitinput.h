// Big-endian 32-bit word input of the arithmetic decoders, over a refillable byte buffer, and
// the decoders' renormalisation that consumes it.
#pragma once

#include <cstdint>

namespace codec {

struct BitInput
{
    std::uint32_t bitCount = 0;  // unread bits in bitReg (0..32)
    std::uint32_t bitReg = 0;    // the next bit is the most significant
    std::uint32_t unread = 0;    // bytes in the buffer not yet loaded
    const std::uint8_t* pos = nullptr;

    // Loads the next word into an empty register; fill(buf, size) refills the buffer from its
    // start and returns the bytes it put there. A count that is not a multiple of 4 is padded
    // with zero bytes (size must be a multiple of 4).
    template <class Fill>
    bool LoadWord(std::uint8_t* buf, std::uint32_t size, Fill&& fill)
    {
        if (bitCount)
            return true;
        if (unread == 0) {
            if (!buf || size < 4)
                return false;
            std::uint32_t got = fill(buf, size);
            if (got == 0)
                return false;
            if (got > size)
                got = size;
            while (got & 3)
                buf[got++] = 0;
            pos = buf;
            unread = got;
        }
        std::uint8_t w[4] = { 0, 0, 0, 0 };
        const std::uint32_t k = unread < 4 ? unread : 4;
        for (std::uint32_t i = 0; i < k; ++i)
            w[i] = pos[i];
        pos += k;
        unread -= k;
        bitReg = std::uint32_t(w[0]) << 24 | std::uint32_t(w[1]) << 16 | std::uint32_t(w[2]) << 8 | w[3];
        bitCount = 32;
        return true;
    }

    // Takes k bits (1 <= k <= bitCount) from the top of the register.
    std::uint32_t Take(std::uint32_t k)
    {
        const std::uint32_t v = bitReg >> (32 - k);
        bitReg = k == 32 ? 0 : bitReg << k;
        bitCount -= k;
        return v;
    }
};

// The arithmetic decoder's renormalisation after an interval was narrowed to augend (not 0):
// the augend is doubled until it reaches 0x8000 and as many input bits are shifted into the
// code register. load() refills the empty bit register, false at the end of the input. Returns
// the bits still owed when the input ended (0 when all came in); the caller decides what the
// end means for its decoder.
template <class Load>
inline __attribute__((always_inline)) std::uint32_t ArithRenormalise(std::uint32_t& code, std::uint32_t& augend,
                                                                     BitInput& bits, Load&& load)
{
    if (augend >= 0x8000)
        return 0;
    std::uint32_t s = static_cast<std::uint32_t>(__builtin_clz(augend)) - 16;
    augend <<= s;
    if (s <= bits.bitCount) {  // s <= 15: the bits are in the register
        code = (code << s) | (bits.bitReg >> (32 - s));
        bits.bitReg <<= s;
        bits.bitCount -= s;
        return 0;
    }
    while (s > 0) {
        if (bits.bitCount == 0 && !load())
            return s;
        const std::uint32_t k = s < bits.bitCount ? s : bits.bitCount;
        code = (code << k) | bits.Take(k);
        s -= k;
    }
    return 0;
}

}  // namespace codec
