// The delta encoder's match finder: an index of the base, and the search that turns the new
// content into runs taken from the base, each grown over rare mismatches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace codec {

class DeltaMatcher
{
public:
    // A run of new bytes [start, start + length) made from the base at `old` (a position of
    // the whole base) plus differences.
    struct Run
    {
        std::size_t start = 0;
        std::uint64_t old = 0;
        std::size_t length = 0;
    };

    // Bytes of the index of a base of n bytes.
    static std::uint64_t IndexBytes(std::uint64_t n);

    // Indexes base[0..n), which is the whole base's bytes from position offset on; false when
    // memory runs out.
    bool Build(const std::uint8_t* base, std::size_t n, std::uint64_t offset, std::uint64_t baseSize, unsigned threads);
    const std::uint8_t* BaseAt(std::uint64_t old) const { return m_base + (old - m_offset); }

    // The next run of data[0..n) starting at or after np; lastOld: the base position that
    // would continue the previous run (~0: none), preferred where it matches. False when no
    // run is worth taking before the end.
    bool Next(const std::uint8_t* data, std::size_t n, std::size_t np, std::uint64_t lastOld, Run& run) const;

private:
    std::size_t Exact(const std::uint8_t* data, std::size_t n, std::size_t p, std::size_t o) const;
    // The length over which base[o..] matches data[p..] best with mismatches (matches minus
    // mismatches, in *pScore).
    std::size_t GrowForward(const std::uint8_t* data, std::size_t n, std::size_t p, std::size_t o, long* pScore) const;

    const std::uint8_t* m_base = nullptr;
    std::size_t m_n = 0;
    std::uint64_t m_offset = 0;
    std::vector<std::uint32_t> m_table;  // base position + 1 per hash of kHashBytes bytes; 0: none
    unsigned m_bits = 0;
};

}  // namespace codec
