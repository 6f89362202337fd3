// KLZ: the kit's large-window compressor (LZ77 with repeat offsets over adaptive binary range
// coding), its whole-content encoder and its streaming decoder with bounded memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/inputstream.h"

namespace codec {

// The stored bytes: a header of the content's length (u64 LE) and the window in bytes (u32
// LE, 1..kKlzMaxWindow), then the range coder's bytes. The decoder allocates exactly that
// window, and nothing else that grows with the data.
constexpr std::uint32_t kKlzHeaderLength = 0;
constexpr std::uint32_t kKlzHeaderWindow = 8;
constexpr std::uint32_t kKlzHeaderBytes = 12;
constexpr std::uint32_t kKlzMaxWindow = 256u << 20;

struct KlzOptions
{
    int level = 6;  // 1 (fast) .. 9 (best)
    // Threads finding matches beside the encoding one at levels 4..9: 0 as many as help (4
    // for a content of 1 MiB or more), 1 none. The coded bytes are the same either way.
    int threads = 0;
    // Largest window (what the decoder allocates): 0 the level's; else at least 4096.
    std::uint32_t maxWindow = 0;
};

// Window the encoder uses at a level, before it is trimmed to the content.
std::uint32_t KlzLevelWindow(int level);
// Bytes of memory the encoder takes at most for a content of n bytes at a level (with the
// default threads).
std::uint64_t KlzEncoderMemory(int level, std::uint64_t n);

// Encodes data[0..n) into body (stored bytes); window: the window the header states (the
// smallest power of two from 4096 up that holds the content, within the level's and the
// options' bounds). False when memory runs out.
bool KlzEncode(const void* data, std::size_t n, const KlzOptions& options, std::vector<std::uint8_t>& body,
               std::uint32_t& window);

// Streaming decoder. The first Read reads the header, refuses a window of 0 or above
// kKlzMaxWindow before allocating anything, and allocates the window through alloc (null:
// the C++ heap, no exceptions). Read delivers the content in any pieces, the same bytes
// whatever the pieces, and stops for good at the first fault (truncated or damaged code, a
// distance outside the bytes decoded, a refused window, no memory): Fault() tells which.
class KlzDecoder
{
public:
    using Alloc = void* (*)(std::size_t);
    using Free = void (*)(void*);

    KlzDecoder() = default;
    ~KlzDecoder();
    KlzDecoder(const KlzDecoder&) = delete;
    KlzDecoder& operator=(const KlzDecoder&) = delete;

    enum class Fault
    {
        None,
        Damaged,
        BadWindow,
        NoMemory
    };
    void Start(SSystem::SInputStream* source, Alloc alloc = nullptr, Free free = nullptr);
    std::uint32_t Read(void* buffer, std::uint32_t n);
    bool Failed() const { return m_fault != Fault::None; }
    Fault GetFault() const { return m_fault; }
    bool Finished() const { return m_begun && m_fault == Fault::None && m_pos == m_length && m_pending == 0; }
    std::uint64_t Length() const { return m_length; }

    struct Model;

private:
    bool Begin();
    bool Fill();
    bool InitCoder();
    template <bool kChecked>
    struct BasicCoder;
    using Coder = BasicCoder<true>;
    bool Refill(Coder& rd);
    template <bool kChecked>
    bool DecodeOne(BasicCoder<kChecked>& rd, std::uint8_t* out, std::uint32_t& got);
    void CopyMatch(std::uint8_t* out, std::uint32_t n);
    bool Fail();

    SSystem::SInputStream* m_source = nullptr;
    std::uint8_t* m_window = nullptr;
    Alloc m_alloc = nullptr;
    Free m_free = nullptr;
    std::uint32_t m_windowSize = 0;
    std::uint64_t m_pos = 0;     // bytes decoded
    std::uint32_t m_wpos = 0;    // m_pos's place in the window
    std::uint64_t m_copied = 0;  // bytes delivered
    std::uint64_t m_length = 0;
    std::uint32_t m_pending = 0;  // bytes of the current match still to decode
    Fault m_fault = Fault::None;
    bool m_started = false;
    bool m_begun = false;
    // Range decoder.
    std::uint32_t m_range = 0, m_code = 0;
    std::uint8_t m_in[16384];
    std::uint32_t m_inPos = 0, m_inEnd = 0;
    bool m_inEnded = false;
    Model* m_model = nullptr;
    alignas(8) std::uint8_t m_modelSpace[40000];
};

// The decoder as a stage of a decoder chain.
class KlzInputStream : public SSystem::SInputStream
{
    QSL_DECLARE_CLASS(KlzInputStream)
public:
    KlzInputStream() = default;
    ~KlzInputStream() override = default;
    std::uint32_t Read(void* buffer, std::uint32_t n) override { return decoder.Read(buffer, n); }
    KlzDecoder decoder;
};

}  // namespace codec
