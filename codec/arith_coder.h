// The host side of a QRISA-N Coder (see QrisaNRun): a host's decoder registers copied into a
// Coder's members for the length of one call and stored back after it, so that inside the
// decoding loop they stay in processor registers. A Coder is built from its host (a pointer
// member `host`), stores back with Save() and takes the host's registers again with Reload();
// its host decodes one index out of line with DecodeIndex(SymbolModel&).
#pragma once

#include <cstdint>

#include "codec/qrisan_core.h"

namespace codec {

// Gives a Coder its DecodeIndexAside: DecodeIndex out of line, for the rare decodes. The
// host's own registers take the round trip, so that the coder's address never leaves the
// loop (its members then stay in processor registers) and the loop's code stays small.
template <class Coder>
struct CoderAside
{
    std::int32_t DecodeIndexAside(SymbolModel& table)
    {
        Coder& c = static_cast<Coder&>(*this);
        c.Save();
        const std::int32_t i = c.host->DecodeIndex(table);
        c.Reload();
        return i;
    }
};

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
