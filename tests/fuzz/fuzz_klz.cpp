// Fuzz target of the KLZ decoder: the input is the stored bytes (its window bounded to keep
// runs fast), decoded in two piece sizes, which must agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/klz.h"

namespace {

class Source : public SSystem::SInputStream
{
public:
    Source(const std::uint8_t* p, std::size_t n) : m_p(p), m_n(n) {}
    std::uint32_t Read(void* buf, std::uint32_t n) override
    {
        std::size_t k = m_n - m_pos < n ? m_n - m_pos : n;
        if (k)
            std::memcpy(buf, m_p + m_pos, k);
        m_pos += k;
        return static_cast<std::uint32_t>(k);
    }

private:
    const std::uint8_t* m_p;
    std::size_t m_n, m_pos = 0;
};

// Windows of the fuzzer's inputs are kept small so that runs stay fast.
constexpr std::uint32_t kFuzzWindowCap = 1u << 20;

std::vector<std::uint8_t> Decode(const std::uint8_t* body, std::size_t n, std::uint32_t piece, bool& failed)
{
    Source src(body, n);
    codec::KlzDecoder d;
    std::vector<std::uint8_t> out;
    d.Start(&src);
    std::vector<std::uint8_t> buf(piece);
    while (out.size() < (4u << 20)) {
        const std::uint32_t got = d.Read(buf.data(), piece);
        out.insert(out.end(), buf.begin(), buf.begin() + got);
        if (got < piece)
            break;
    }
    failed = !d.Finished();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> body(data, data + size);
    const std::uint32_t at = codec::kKlzHeaderWindow;
    if (body.size() >= at + 4) {
        std::uint32_t w = body[at] | (body[at + 1] << 8) | (body[at + 2] << 16) | (std::uint32_t(body[at + 3]) << 24);
        if (w > kFuzzWindowCap && w <= codec::kKlzMaxWindow) {
            w = w % kFuzzWindowCap + 1;
            for (int i = 0; i < 4; ++i)
                body[at + i] = std::uint8_t(w >> (8 * i));
        }
    }
    bool failedA = false, failedB = false;
    const std::vector<std::uint8_t> a = Decode(body.data(), body.size(), 65536, failedA);
    const std::vector<std::uint8_t> b = Decode(body.data(), body.size(), 13, failedB);
    if (a != b || failedA != failedB)
        std::abort();
    return 0;
}
