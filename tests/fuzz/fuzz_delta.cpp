// Fuzz target of the delta decoder: the input is a delta's stored bytes, applied to a fixed
// base (the header's base length is set to the base's, so inputs reach the segments), decoded
// in two piece sizes, which must agree; the base is never read outside itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "codec/delta.h"

namespace {

constexpr std::size_t kBaseBytes = 20000;

class Base : public codec::DeltaBase
{
public:
    Base(const std::uint8_t* p, std::size_t n) : m_p(p), m_n(n) {}
    std::uint64_t Size() const override { return m_n; }
    bool ReadAt(std::uint64_t offset, void* dst, std::size_t n) override
    {
        if (offset > m_n || n > m_n - offset)
            std::abort();  // the decoder checks every count first
        std::memcpy(dst, m_p + offset, n);
        return true;
    }

private:
    const std::uint8_t* m_p;
    std::size_t m_n;
};

// The delta's own bytes: reads past them are refused (as the archive's body view does).
class Delta : public codec::DeltaBase
{
public:
    Delta(const std::uint8_t* p, std::size_t n) : m_p(p), m_n(n) {}
    std::uint64_t Size() const override { return m_n; }
    bool ReadAt(std::uint64_t offset, void* dst, std::size_t n) override
    {
        if (offset > m_n || n > m_n - offset)
            return false;
        std::memcpy(dst, m_p + offset, n);
        return true;
    }

private:
    const std::uint8_t* m_p;
    std::size_t m_n;
};

// Windows of the fuzzer's inputs are kept small so that runs stay fast.
void* SmallAlloc(std::size_t n) { return n > (2u << 20) ? nullptr : ::operator new(n, std::nothrow); }
void SmallFree(void* p) { ::operator delete(p, std::nothrow); }

std::vector<std::uint8_t> Decode(const std::vector<std::uint8_t>& delta, const std::vector<std::uint8_t>& base,
                                 std::uint32_t piece, codec::DeltaDecoder::Fault& fault)
{
    Delta d(delta.data(), delta.size());
    Base b(base.data(), base.size());
    codec::DeltaDecoder dec;
    dec.Start(&d, &b, SmallAlloc, SmallFree);
    std::vector<std::uint8_t> out, buf(piece);
    while (out.size() < (4u << 20)) {
        const std::uint32_t got = dec.Read(buf.data(), piece);
        out.insert(out.end(), buf.begin(), buf.begin() + got);
        if (got < piece)
            break;
    }
    fault = dec.GetFault();
    if (out.size() > dec.Length())
        std::abort();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static std::vector<std::uint8_t> base = [] {
        std::vector<std::uint8_t> b(kBaseBytes);
        std::uint32_t x = 1;
        for (std::size_t i = 0; i < b.size(); ++i) {
            x = x * 1103515245u + 12345u;
            b[i] = static_cast<std::uint8_t>(i % 64 < 40 ? "the base file of the fuzzer "[i % 28] : x >> 24);
        }
        return b;
    }();
    std::vector<std::uint8_t> delta(data, data + size);
    if (delta.size() >= codec::kDeltaHeaderBytes)
        for (int i = 0; i < 8; ++i)
            delta[codec::kDeltaHeaderBaseSize + i] = static_cast<std::uint8_t>(std::uint64_t(kBaseBytes) >> (8 * i));
    codec::DeltaDecoder::Fault fa, fb;
    const std::vector<std::uint8_t> a = Decode(delta, base, 65536, fa);
    const std::vector<std::uint8_t> b = Decode(delta, base, 13, fb);
    if (a != b || fa != fb)
        std::abort();
    return 0;
}
