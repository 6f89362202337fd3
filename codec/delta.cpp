// DeltaDecoder: segments of three KLZ streams read at their positions in the delta, applied to
// the base through positioned reads, every count checked against the base and the length
// before it is used.
#include "codec/delta.h"

#include <cstring>
#include <new>

#include "codec/klz.h"
#include "kit/bytes.h"

QSL_IMPLEMENT_CLASS(codec::DeltaInputStream, SSystem::SInputStream, "codec::DeltaInputStream")

namespace codec {

bool MemoryDeltaBase::ReadAt(std::uint64_t offset, void* dst, std::size_t n)
{
    if (offset > m_n || n > m_n - offset)
        return false;
    if (n)
        std::memcpy(dst, m_p + offset, n);
    return true;
}

// One stream of a segment: its stored range in the delta, read ahead in blocks, and the KLZ
// decoder over it.
struct DeltaDecoder::Stream final : public SSystem::SInputStream
{
    DeltaBase* delta = nullptr;
    std::uint64_t pos = 0, end = 0;
    std::uint8_t block[kDeltaReadBuffer];
    std::uint32_t blockPos = 0, blockEnd = 0;
    bool live = false;  // klz holds a decoder
    alignas(KlzDecoder) std::uint8_t klzSpace[sizeof(KlzDecoder)];

    KlzDecoder& Klz() { return *reinterpret_cast<KlzDecoder*>(klzSpace); }
    std::uint32_t Read(void* buffer, std::uint32_t n) override
    {
        std::uint8_t* dst = static_cast<std::uint8_t*>(buffer);
        std::uint32_t done = 0;
        while (done < n) {
            if (blockPos == blockEnd) {
                const std::uint64_t left = end - pos;
                const std::uint32_t k = left < kDeltaReadBuffer ? static_cast<std::uint32_t>(left) : kDeltaReadBuffer;
                // The segment's ranges were checked against the delta's length: a failed read
                // is a failed read of the medium, and the stream ends there.
                if (k == 0 || !delta->ReadAt(pos, block, k))
                    break;
                pos += k;
                blockPos = 0;
                blockEnd = k;
            }
            std::uint32_t k = blockEnd - blockPos;
            if (k > n - done)
                k = n - done;
            std::memcpy(dst + done, block + blockPos, k);
            blockPos += k;
            done += k;
        }
        return done;
    }
    void Begin(DeltaBase* d, std::uint64_t from, std::uint64_t to, Alloc alloc, Free free)
    {
        delta = d;
        pos = from;
        end = to;
        blockPos = blockEnd = 0;
        new (klzSpace) KlzDecoder;
        live = true;
        Klz().Start(this, alloc, free);
    }
    void End()
    {
        if (live)
            Klz().~KlzDecoder();
        live = false;
    }
    // Up to n decoded bytes; fewer only where the stream ends or fails.
    std::uint32_t Take(void* dst, std::uint32_t n) { return Klz().Read(dst, n); }
    DeltaDecoder::Fault StreamFault()
    {
        return Klz().GetFault() == KlzDecoder::Fault::NoMemory ? DeltaDecoder::Fault::NoMemory
                                                               : DeltaDecoder::Fault::Damaged;
    }
};

namespace {
constexpr int kControl = 0, kDiff = 1, kLiteral = 2;
}  // namespace

DeltaDecoder::~DeltaDecoder()
{
    ReleaseStreams();
    if (m_streams) {
        for (int i = 0; i < kDeltaStreams; ++i)
            m_streams[i].~Stream();
        if (m_alloc)
            m_free(m_streams);
        else
            ::operator delete(m_streams, std::nothrow);
    }
    if (m_diff) {
        if (m_alloc)
            m_free(m_diff);
        else
            ::operator delete(m_diff, std::nothrow);
    }
}

void DeltaDecoder::Start(DeltaBase* delta, DeltaBase* base, Alloc alloc, Free free)
{
    m_delta = delta;
    m_base = base;
    m_alloc = alloc && free ? alloc : nullptr;
    m_free = free;
    m_fault = m_started ? Fault::Damaged : Fault::None;  // once per decoder
    m_started = true;
}

bool DeltaDecoder::Fail(Fault f)
{
    if (m_fault == Fault::None)
        m_fault = f;
    ReleaseStreams();
    return false;
}

void DeltaDecoder::ReleaseStreams()
{
    if (m_streams)
        for (int i = 0; i < kDeltaStreams; ++i)
            m_streams[i].End();
}

bool DeltaDecoder::Begin()
{
    m_begun = true;
    if (!m_delta)
        return Fail(Fault::Damaged);
    std::uint8_t h[kDeltaHeaderBytes];
    if (m_delta->Size() < kDeltaHeaderBytes || !m_delta->ReadAt(0, h, kDeltaHeaderBytes))
        return Fail(Fault::Damaged);
    if (std::memcmp(h + kDeltaHeaderMagic, kDeltaMagic, 4) != 0 ||
        kit::LoadLE32(h + kDeltaHeaderVersion) != kDeltaVersion)
        return Fail(Fault::Damaged);
    m_newSize = kit::LoadLE64(h + kDeltaHeaderNewSize);
    m_baseSize = kit::LoadLE64(h + kDeltaHeaderBaseSize);
    if (!m_base || m_base->Size() != m_baseSize)
        return Fail(Fault::WrongBase);
    m_next = kDeltaHeaderBytes;
    return true;
}

bool DeltaDecoder::StartSegment()
{
    const std::uint64_t size = m_delta->Size();
    std::uint8_t h[kDeltaSegmentHeaderBytes];
    if (m_next > size || size - m_next < kDeltaSegmentHeaderBytes || !m_delta->ReadAt(m_next, h, sizeof h))
        return Fail(Fault::Damaged);
    const std::uint64_t newBytes = kit::LoadLE64(h + kDeltaSegmentNewBytes);
    if (newBytes == 0 || newBytes > m_newSize - m_done)
        return Fail(Fault::Damaged);
    std::uint64_t at = m_next + kDeltaSegmentHeaderBytes;
    std::uint64_t ranges[kDeltaStreams][2];
    static constexpr std::uint32_t kField[kDeltaStreams] = {kDeltaSegmentControlBytes, kDeltaSegmentDiffBytes,
                                                            kDeltaSegmentLiteralBytes};
    std::uint64_t windows = 0;
    for (int i = 0; i < kDeltaStreams; ++i) {
        const std::uint64_t n = kit::LoadLE64(h + kField[i]);
        // Each stream lies whole inside the delta and starts with its KLZ header, whose
        // window is checked here, before any is allocated.
        std::uint8_t k[kKlzHeaderBytes];
        if (n < kKlzHeaderBytes || n > size - at || !m_delta->ReadAt(at, k, sizeof k))
            return Fail(Fault::Damaged);
        windows += kit::LoadLE32(k + kKlzHeaderWindow);
        ranges[i][0] = at;
        ranges[i][1] = at + n;
        at += n;
    }
    if (windows > kDeltaMaxWindows)
        return Fail(Fault::BadWindow);
    if (!m_streams) {
        void* s = m_alloc ? m_alloc(sizeof(Stream) * kDeltaStreams)
                          : ::operator new(sizeof(Stream) * kDeltaStreams, std::nothrow);
        if (!s)
            return Fail(Fault::NoMemory);
        m_streams = static_cast<Stream*>(s);
        for (int i = 0; i < kDeltaStreams; ++i)
            ::new (static_cast<void*>(&m_streams[i])) Stream;
    }
    if (!m_diff) {
        m_diff = static_cast<std::uint8_t*>(m_alloc ? m_alloc(kDeltaDiffPiece)
                                                    : ::operator new(kDeltaDiffPiece, std::nothrow));
        if (!m_diff)
            return Fail(Fault::NoMemory);
    }
    for (int i = 0; i < kDeltaStreams; ++i)
        m_streams[i].Begin(m_delta, ranges[i][0], ranges[i][1], m_alloc, m_free);
    m_next = at;
    m_segLeft = newBytes;
    m_controlPos = m_controlEnd = 0;
    return true;
}

bool DeltaDecoder::EndSegment()
{
    // Every stream is consumed exactly: leftover control, difference or literal bytes are
    // damage, as is a stream the KLZ decoder could not finish.
    std::uint8_t probe;
    if (m_controlPos != m_controlEnd)
        return Fail(Fault::Damaged);
    for (int i = 0; i < kDeltaStreams; ++i) {
        KlzDecoder& k = m_streams[i].Klz();
        if (k.Read(&probe, 1) != 0 || !k.Finished())
            return Fail(m_streams[i].StreamFault());
    }
    ReleaseStreams();
    return true;
}

bool DeltaDecoder::ReadVarint(std::uint64_t& v)
{
    v = 0;
    for (std::uint32_t i = 0; i < kDeltaMaxVarintBytes; ++i) {
        if (m_controlPos == m_controlEnd) {
            m_controlPos = 0;
            m_controlEnd = m_streams[kControl].Klz().Read(m_control, sizeof m_control);
            if (m_controlEnd == 0)
                return false;
        }
        const std::uint8_t b = m_control[m_controlPos++];
        if (i == kDeltaMaxVarintBytes - 1 && b > 1)
            return false;  // past 64 bits
        v |= std::uint64_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80))
            return true;
    }
    return false;
}

bool DeltaDecoder::NextTriple()
{
    std::uint64_t seek = 0, add = 0, literal = 0;
    if (!ReadVarint(seek) || !ReadVarint(add) || !ReadVarint(literal))
        return Fail(m_streams[kControl].StreamFault());
    // Zigzag: even values move forward, odd ones back. The seek stays inside the base, the
    // copy inside the base, the bytes inside the segment, and every triple makes some.
    const bool back = (seek & 1) != 0;
    const std::uint64_t by = back ? (seek >> 1) + 1 : seek >> 1;
    if (back ? by > m_pos : by > m_baseSize - m_pos)
        return Fail(Fault::Damaged);
    const std::uint64_t at = back ? m_pos - by : m_pos + by;
    if (add > m_baseSize - at || add > m_segLeft || literal > m_segLeft - add || (add | literal) == 0)
        return Fail(Fault::Damaged);
    m_pos = at;
    m_addLeft = add;
    m_literalLeft = literal;
    m_segLeft -= add + literal;
    return true;
}

std::uint32_t DeltaDecoder::Read(void* buffer, std::uint32_t n)
{
    if (!m_started || m_fault != Fault::None)
        return 0;
    if (!m_begun && !Begin())
        return 0;
    std::uint8_t* out = static_cast<std::uint8_t*>(buffer);
    std::uint32_t got = 0;
    for (;;) {
        if (!m_addLeft && !m_literalLeft) {
            // The current triple is done: the next one; at a segment's end its streams are
            // proved consumed at once (also when this read is full).
            if (m_segLeft) {
                if (!NextTriple())
                    break;
                continue;
            }
            if (m_streams && m_streams[kControl].live && !EndSegment())
                break;
            if (m_done == m_newSize || got == n || !StartSegment())
                break;
            continue;
        }
        if (got == n)
            break;
        // A stream that ends early still gives the bytes it had: what is delivered before a
        // fault never depends on the pieces read.
        if (m_addLeft) {
            std::uint32_t k = n - got < kDeltaDiffPiece ? n - got : kDeltaDiffPiece;
            if (k > m_addLeft)
                k = static_cast<std::uint32_t>(m_addLeft);
            const std::uint32_t have = m_streams[kDiff].Take(m_diff, k);
            if (have && !m_base->ReadAt(m_pos, out + got, have)) {
                Fail(Fault::BaseRead);
                break;
            }
            for (std::uint32_t i = 0; i < have; ++i)
                out[got + i] = static_cast<std::uint8_t>(out[got + i] + m_diff[i]);
            got += have;
            m_pos += have;
            m_addLeft -= have;
            m_done += have;
            if (have < k) {
                Fail(m_streams[kDiff].StreamFault());
                break;
            }
            continue;
        }
        const std::uint32_t k = m_literalLeft < n - got ? static_cast<std::uint32_t>(m_literalLeft) : n - got;
        const std::uint32_t have = m_streams[kLiteral].Take(out + got, k);
        got += have;
        m_literalLeft -= have;
        m_done += have;
        if (have < k) {
            Fail(m_streams[kLiteral].StreamFault());
            break;
        }
    }
    return got;
}

}  // namespace codec
