// DeltaMatcher: a hash index of the base sampled every few bytes (four places per hash), exact
// seeds grown back exactly and forward over mismatches while matches outweigh them and no
// better exact match starts elsewhere.
#include "codec/delta_match.h"

#include <cstring>
#include <new>

namespace codec {
namespace {

constexpr std::size_t kHashBytes = 8;
constexpr std::size_t kWays = 4;
// Shortest exact seed starting a run on a new diagonal, and one continuing a recent run's. A
// shorter seed (from kHashBytes on) is taken only when it grows over mismatches into a run
// scoring at least kMinGrownScore: in a program whose addresses moved, no exact match is
// longer than the code between two addresses.
constexpr std::size_t kMinSeed = 16;
constexpr std::size_t kMinContinue = 8;
constexpr long kMinGrownScore = 32;
// Forward growth stops once the score (matches minus mismatches) falls this far below its
// best, or where an exact match this long starts on another diagonal.
constexpr long kGiveUp = 48;
constexpr std::size_t kSwitch = 32;

std::uint64_t Load64(const std::uint8_t* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

std::uint32_t Hash(const std::uint8_t* p, unsigned bits)
{
    return static_cast<std::uint32_t>((Load64(p) * 0x9E3779B97F4A7C15ull) >> (64 - bits));
}

std::size_t StepFor(std::uint64_t n) { return n <= (8u << 20) ? 1 : n <= (32u << 20) ? 2 : 4; }

// Buckets of kWays places: about one bucket per two sampled places.
unsigned BitsFor(std::uint64_t n)
{
    const std::uint64_t buckets = n / StepFor(n) / 2 + 1;
    unsigned bits = 10;
    while (bits < 26 && (std::uint64_t(1) << bits) < buckets)
        ++bits;
    return bits;
}

}  // namespace

std::uint64_t DeltaMatcher::IndexBytes(std::uint64_t n) { return (std::uint64_t(4) * kWays) << BitsFor(n); }

bool DeltaMatcher::Build(const std::uint8_t* base, std::size_t n, std::uint64_t offset, std::uint64_t baseSize,
                         unsigned threads)
{
    (void)baseSize;
    (void)threads;
    m_base = base;
    m_n = n;
    m_offset = offset;
    m_bits = BitsFor(n);
    try {
        m_table.assign(kWays << m_bits, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (n < kHashBytes)
        return true;
    const std::size_t step = StepFor(n);
    // Each bucket keeps the first kWays places of its hash; a fifth is dropped (runs of one
    // byte value fill a bucket at once and need no more).
    for (std::size_t p = 0; p + kHashBytes <= n; p += step) {
        std::uint32_t* b = &m_table[std::size_t(Hash(base + p, m_bits)) * kWays];
        for (std::size_t w = 0; w < kWays; ++w)
            if (b[w] == 0) {
                b[w] = static_cast<std::uint32_t>(p + 1);
                break;
            }
    }
    return true;
}

std::size_t DeltaMatcher::Exact(const std::uint8_t* data, std::size_t n, std::size_t p, std::size_t o) const
{
    std::size_t k = 0;
    const std::size_t limit = n - p < m_n - o ? n - p : m_n - o;
    while (k + 8 <= limit) {
        const std::uint64_t x = Load64(data + p + k) ^ Load64(m_base + o + k);
        if (x)
            return k + static_cast<std::size_t>(__builtin_ctzll(x) >> 3);
        k += 8;
    }
    while (k < limit && data[p + k] == m_base[o + k])
        ++k;
    return k;
}

bool DeltaMatcher::BetterElsewhere(const std::uint8_t* data, std::size_t n, std::size_t p, std::size_t o) const
{
    if (p + kHashBytes > n)
        return false;
    const std::uint32_t* b = &m_table[std::size_t(Hash(data + p, m_bits)) * kWays];
    for (std::size_t w = 0; w < kWays && b[w]; ++w) {
        const std::size_t c = b[w] - 1;
        if (c != o && Exact(data, n, p, c) >= kSwitch)
            return true;
    }
    return false;
}

std::size_t DeltaMatcher::GrowForward(const std::uint8_t* data, std::size_t n, std::size_t p, std::size_t o,
                                      long* pScore) const
{
    // The length maximising matches minus mismatches, searched until the score has fallen
    // well below its best or a long exact match starts on another diagonal.
    long score = 0, best = 0;
    std::size_t bestLen = 0;
    const std::size_t limit = n - p < m_n - o ? n - p : m_n - o;
    for (std::size_t i = 0; i < limit; ++i) {
        if (data[p + i] == m_base[o + i]) {
            if (++score > best) {
                best = score;
                bestLen = i + 1;
            }
            continue;
        }
        if (--score < best - kGiveUp || BetterElsewhere(data, n, p + i, o + i))
            break;
    }
    *pScore = best;
    return bestLen;
}

bool DeltaMatcher::Next(const std::uint8_t* data, std::size_t n, std::size_t np, const std::uint64_t* recent,
                        std::size_t nRecent, Run& run) const
{
    if (m_n < kHashBytes || n < kHashBytes)
        return false;
    for (std::size_t p = np; p + kHashBytes <= n; ++p) {
        std::size_t bestLen = 0, bestOld = 0, bestBack = 0;
        bool continues = false;
        // Recent runs' diagonals first (their seeks cost little): recent[i] is the new
        // position minus the base position of a run, as a base position for new position 0.
        for (std::size_t r = 0; r < nRecent; ++r) {
            const std::uint64_t d = recent[r];
            const std::uint64_t at = d + p;  // the base position on that diagonal (wraps when before 0)
            if (at < m_offset || at - m_offset >= m_n)
                continue;
            const std::size_t o = static_cast<std::size_t>(at - m_offset);
            const std::size_t k = Exact(data, n, p, o);
            if (k >= kMinContinue && k > bestLen) {
                bestLen = k;
                bestOld = o;
                continues = true;
            }
        }
        if (bestLen < kMinSeed) {
            const std::uint32_t* b = &m_table[std::size_t(Hash(data + p, m_bits)) * kWays];
            for (std::size_t w = 0; w < kWays && b[w]; ++w) {
                const std::size_t o = b[w] - 1;
                const std::size_t k = Exact(data, n, p, o);
                if (k < kHashBytes && k + 8 <= bestLen)
                    continue;
                // Grown back exactly: the index samples the base every few bytes.
                std::size_t back = 0;
                while (back < p - np && back < o && data[p - back - 1] == m_base[o - back - 1])
                    ++back;
                if (k + back >= kHashBytes && k + back > bestLen + bestBack) {
                    bestLen = k;
                    bestOld = o;
                    bestBack = back;
                    continues = false;
                }
            }
        }
        if (bestLen == 0)
            continue;
        std::size_t start = p, o = bestOld;
        while (start > np && o > 0 && data[start - 1] == m_base[o - 1]) {
            --start;
            --o;
        }
        const std::size_t exactEnd = p + bestLen;
        long score = 0;
        const std::size_t grown = GrowForward(data, n, exactEnd, bestOld + bestLen, &score);
        if (exactEnd - start < kMinSeed && !continues && long(exactEnd - start) + score < kMinGrownScore)
            continue;
        run.start = start;
        run.old = m_offset + o;
        run.length = exactEnd + grown - start;
        return true;
    }
    return false;
}

}  // namespace codec
