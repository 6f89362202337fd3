// The host side of a QRISA-N Coder (see QrisaNRun): a host's decoder registers copied into a
// Coder's members for the length of one call and stored back after it, so that inside the
// decoding loop they stay in processor registers. A Coder is built from its host (a pointer
// member `host`), stores back with Save() and takes the host's registers again with Reload();
// its host decodes one index out of line with DecodeIndex(SymbolModel&). A Coder's
// DecodeIndexAside, used for the phrase tables, is its DecodeIndex inlined as well: kept in
// the loop, the phrase decodes cost less than the round trip of the registers to the host.
#pragma once

#include <cstdint>

#include "codec/bitinput.h"
#include "codec/qrisan_core.h"

namespace codec {

// Zero bits supplied past the end of the input in the life of a decoder: a stream cut short
// still decodes what those bits complete, and then fails.
constexpr std::uint32_t kArithMaxPadBits = 256;

// One index of table decoded with a Coder's registers (code kept to 16 bits, augend, pad:
// the zero bits taken past the end), its bits refilled through load(). Both hosts decode
// with this one step, so that they meet a cut or damaged input alike: the same bytes, and
// the same decode that fails. -1 when no entry covers the target or the input is exhausted.
template <class Load>
QN_ALWAYS_INLINE std::int32_t ArithDecodeIndex(const SymbolModel& table, std::uint32_t& code, std::uint32_t& augend,
                                               std::uint32_t& pad, BitInput& bits, Load&& load)
{
    if (augend == 0)
        return -1;
    // The target is kept modulo 65,536: point / augend reduced so, which only a code
    // register that damaged input drove out of range can need.
    std::uint32_t point = code * table.total;
    if (point >= (augend << 16))
        point %= augend << 16;
    const std::int32_t i = ArithNarrow(table, point, code, augend);
    if (i < 0 || augend == 0)
        return -1;
    if (const std::uint32_t owed = ArithRenormalise(code, augend, bits, load)) {
        // Past the end: zero bits, at most kArithMaxPadBits - 1 in the life of the decoder.
        pad += owed;
        if (pad >= kArithMaxPadBits) {
            pad = kArithMaxPadBits;
            return -1;
        }
        code <<= owed;
    }
    code &= 0xFFFF;
    return i;
}

// One index decoded through a Coder of host. Both are forced into the host's member that
// calls them: as functions of their own the decoding loop came out slower.
template <class Coder, class Host>
QN_ALWAYS_INLINE std::int32_t DecodeIndexThrough(Host& host, SymbolModel& table)
{
    Coder c(host);
    const std::int32_t i = c.DecodeIndex(table);
    c.Save();
    return i;
}

// Up to n bytes of host's QRISA-N stream decoded through a Coder of host.
template <class Coder, class Host>
QN_ALWAYS_INLINE std::uint32_t QrisaNReadThrough(Host& host, QrisaNState& s, void* out, std::uint32_t n)
{
    Coder c(host);
    const std::uint32_t r = QrisaNRun(s, c, static_cast<std::uint8_t*>(out), n);
    c.Save();
    return r;
}

}  // namespace codec
