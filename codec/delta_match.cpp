// DeltaMatcher: a hash index of the base sampled every few bytes, exact seeds grown back
// exactly and forward over mismatches while matches outweigh them.
#include "codec/delta_match.h"

#include <cstring>
#include <new>

namespace codec {
namespace {

constexpr std::size_t kHashBytes = 8;
// Shortest exact seed starting a run on a new diagonal, and one continuing the last run's. A
// shorter seed (from kHashBytes on) is taken only when it grows over mismatches into a run
// scoring at least kMinGrownScore: in a program whose addresses moved, no exact match is
// longer than the code between two addresses.
constexpr std::size_t kMinSeed = 16;
constexpr std::size_t kMinContinue = 8;
constexpr long kMinGrownScore = 32;
// Forward growth stops once the score (matches minus mismatches) falls this far below its best.
constexpr long kGiveUp = 48;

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

unsigned BitsFor(std::uint64_t n)
{
    const std::uint64_t entries = n / StepFor(n) + 1;
    unsigned bits = 12;
    while (bits < 26 && (std::uint64_t(1) << bits) < entries)
        ++bits;
    return bits;
}

}  // namespace

std::uint64_t DeltaMatcher::IndexBytes(std::uint64_t n) { return std::uint64_t(4) << BitsFor(n); }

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
        m_table.assign(std::size_t(1) << m_bits, 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (n < kHashBytes)
        return true;
    const std::size_t step = StepFor(n);
    // Later positions are inserted first, so the earliest of equal seeds stays.
    for (std::size_t p = (n - kHashBytes) / step * step;; p -= step) {
        m_table[Hash(base + p, m_bits)] = static_cast<std::uint32_t>(p + 1);
        if (p < step)
            break;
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

std::size_t DeltaMatcher::GrowForward(const std::uint8_t* data, std::size_t n, std::size_t p, std::size_t o,
                                      long* pScore) const
{
    // The length maximising matches minus mismatches, searched until the score has fallen
    // well below its best.
    long score = 0, best = 0;
    std::size_t bestLen = 0;
    const std::size_t limit = n - p < m_n - o ? n - p : m_n - o;
    for (std::size_t i = 0; i < limit; ++i) {
        score += data[p + i] == m_base[o + i] ? 1 : -1;
        if (score > best) {
            best = score;
            bestLen = i + 1;
        } else if (best - score > kGiveUp) {
            break;
        }
    }
    *pScore = best;
    return bestLen;
}

bool DeltaMatcher::Next(const std::uint8_t* data, std::size_t n, std::size_t np, std::uint64_t lastOld, Run& run) const
{
    if (m_n < kHashBytes || n < kHashBytes)
        return false;
    const bool haveLast = lastOld != ~std::uint64_t(0) && lastOld >= m_offset && lastOld - m_offset <= m_n;
    const std::size_t last = haveLast ? static_cast<std::size_t>(lastOld - m_offset) : 0;
    for (std::size_t p = np; p + kHashBytes <= n; ++p) {
        std::size_t bestLen = 0, bestOld = 0;
        if (haveLast && last + (p - np) < m_n) {
            const std::size_t o = last + (p - np);
            const std::size_t k = Exact(data, n, p, o);
            if (k >= kMinContinue) {
                bestLen = k;
                bestOld = o;
            }
        }
        const std::uint32_t c = m_table[Hash(data + p, m_bits)];
        if (c && bestLen < kMinSeed) {
            const std::size_t o = c - 1;
            std::size_t k = Exact(data, n, p, o);
            // Grown back exactly first: the index samples the base every few bytes.
            std::size_t b = 0;
            while (b < p - np && b < o && data[p - b - 1] == m_base[o - b - 1])
                ++b;
            if (k + b >= kHashBytes && k + b > bestLen) {
                bestLen = k;
                bestOld = o;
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
        if (exactEnd - start < kMinSeed && !(haveLast && o + (p - start) == last + (p - np)) &&
            long(exactEnd - start) + score < kMinGrownScore)
            continue;
        run.start = start;
        run.old = m_offset + o;
        run.length = exactEnd + grown - start;
        return true;
    }
    return false;
}

}  // namespace codec
