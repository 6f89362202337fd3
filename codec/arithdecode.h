// The arithmetic decoding step of QRISA-N, shared by both decoder hosts so that they decode
// every input, a cut or damaged one included, to the same bytes and stop at the same place.
#pragma once

#include <cstdint>

#include "codec/bitinput.h"
#include "codec/qrisan_core.h"

namespace codec {

// Zero bits supplied past the end of the input in the life of a decoder: a stream cut short
// still decodes what those bits complete, and then fails.
constexpr std::uint32_t kArithMaxPadBits = 256;

// The registers of one arithmetic decoder: code (16 bits kept), augend (0x8000-0xFFFF
// between symbols) and the zero bits taken past the end.
struct ArithRegisters
{
    std::uint32_t code = 0;
    std::uint32_t augend = 0xFFFF;
    std::uint32_t pad = 0;
};

// Decodes one entry of table: narrows the interval to it and renormalises, taking bits from
// bits and refilling it through load() (false at the end of the input). Returns the entry
// index, or -1 when no entry covers the target or the input is exhausted.
template <class Load>
QN_ALWAYS_INLINE std::int32_t ArithDecodeIndex(const SymbolModel& table, ArithRegisters& r, BitInput& bits, Load&& load)
{
    if (r.augend == 0)
        return -1;
    // The target is kept modulo 65,536: point / augend reduced so, which only a code
    // register that damaged input drove out of range can need.
    std::uint32_t point = r.code * table.total;
    if (point >= (r.augend << 16))
        point %= r.augend << 16;
    const std::int32_t i = ArithNarrow(table, point, r.code, r.augend);
    if (i < 0 || r.augend == 0)
        return -1;
    if (r.augend < 0x8000) {
        std::uint32_t s = static_cast<std::uint32_t>(__builtin_clz(r.augend)) - 16;
        r.augend <<= s;
        if (s <= bits.bitCount) {  // s <= 15: the bits are in the register
            r.code = (r.code << s) | (bits.bitReg >> (32 - s));
            bits.bitReg <<= s;
            bits.bitCount -= s;
            s = 0;
        }
        while (s > 0) {
            if (bits.bitCount == 0 && !load()) {
                // Past the end: zero bits, at most kArithMaxPadBits - 1 in the life of the decoder.
                r.pad += s;
                if (r.pad >= kArithMaxPadBits) {
                    r.pad = kArithMaxPadBits;
                    return -1;
                }
                r.code <<= s;
                break;
            }
            const std::uint32_t k = s < bits.bitCount ? s : bits.bitCount;
            r.code = (r.code << k) | bits.Take(k);
            s -= k;
        }
    }
    r.code &= 0xFFFF;
    return i;
}

}  // namespace codec
