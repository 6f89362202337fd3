// Binary delta: a new content as copies-with-difference from a base file, literal runs and
// seeks (layout in codec/delta_format.h, docs/DELTA.md); its streaming decoder, which reads the
// base through positioned reads in bounded memory, and its encoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/delta_format.h"
#include "codec/inputstream.h"

namespace codec {

// A file read at positions: the base a delta applies to (and, to the decoder, the delta's own
// stored bytes; to the encoder, the new content).
class DeltaBase
{
public:
    virtual ~DeltaBase() = default;
    virtual std::uint64_t Size() const = 0;
    virtual bool ReadAt(std::uint64_t offset, void* dst, std::size_t n) = 0;  // false on a failed or short read
};

class KlzDecoder;

// Streaming decoder. Read delivers the new content in any pieces, the same bytes whatever the
// pieces, and stops for good at the first fault: Fault() tells which. Memory: at most
// kDeltaMaxWindows + kDeltaDecoderFixedBytes (about 57 MiB), whatever the sizes, all taken
// through alloc (null: the C++ heap, no exceptions); nothing is ever read outside the base or
// the delta, and nothing is delivered past the stated length.
class DeltaDecoder
{
public:
    using Alloc = void* (*)(std::size_t);
    using Free = void (*)(void*);

    DeltaDecoder() = default;
    ~DeltaDecoder();
    DeltaDecoder(const DeltaDecoder&) = delete;
    DeltaDecoder& operator=(const DeltaDecoder&) = delete;

    enum class Fault
    {
        None,
        Damaged,    // a truncated or damaged delta, or a count outside the base or the length
        WrongBase,  // no base, or one whose length is not the one the delta was made against
        BaseRead,   // a read of the base failed
        BadWindow,  // a segment's streams state windows above kDeltaMaxWindows
        NoMemory
    };
    // delta: the stored bytes (not owned); base: the old file (not owned, may be null: the
    // first Read then fails with WrongBase).
    void Start(DeltaBase* delta, DeltaBase* base, Alloc alloc = nullptr, Free free = nullptr);
    std::uint32_t Read(void* buffer, std::uint32_t n);
    bool Failed() const { return m_fault != Fault::None; }
    Fault GetFault() const { return m_fault; }
    // Every byte delivered, and every stream consumed exactly.
    bool Finished() const { return m_begun && m_fault == Fault::None && m_done == m_newSize && m_segLeft == 0; }
    std::uint64_t Length() const { return m_newSize; }

private:
    struct Stream;
    bool Begin();
    bool StartSegment();
    bool EndSegment();
    bool NextTriple();
    bool ReadVarint(std::uint64_t& v);
    bool Fail(Fault f);
    void ReleaseStreams();

    DeltaBase* m_delta = nullptr;
    DeltaBase* m_base = nullptr;
    Alloc m_alloc = nullptr;
    Free m_free = nullptr;
    Fault m_fault = Fault::None;
    bool m_started = false;
    bool m_begun = false;
    std::uint64_t m_newSize = 0;
    std::uint64_t m_baseSize = 0;
    std::uint64_t m_done = 0;     // new bytes delivered
    std::uint64_t m_next = 0;     // where the next segment header lies in the delta
    std::uint64_t m_segLeft = 0;  // new bytes of the current segment not yet described by triples
    std::uint64_t m_pos = 0;      // base position
    std::uint64_t m_addLeft = 0;
    std::uint64_t m_literalLeft = 0;
    Stream* m_streams = nullptr;  // kDeltaStreams, allocated with the first segment
    std::uint8_t* m_diff = nullptr;
    std::uint8_t m_control[kDeltaControlBuffer];
    std::uint32_t m_controlPos = 0, m_controlEnd = 0;
};

// The decoder as a stage of a decoder chain; owns nothing but the decoder.
class DeltaInputStream : public SSystem::SInputStream
{
    QSL_DECLARE_CLASS(DeltaInputStream)
public:
    DeltaInputStream() = default;
    ~DeltaInputStream() override = default;
    std::uint32_t Read(void* buffer, std::uint32_t n) override { return decoder.Read(buffer, n); }
    DeltaDecoder decoder;
};

// Where the encoder writes the delta's stored bytes; false refuses them (the encoding fails).
class DeltaSink
{
public:
    virtual bool Put(const std::uint8_t* p, std::size_t n) = 0;

protected:
    ~DeltaSink() = default;
};

struct DeltaEncodeOptions
{
    // New bytes per segment: the encoder holds one segment of the new content, its streams
    // and their KLZ encoders per thread.
    std::uint64_t segmentBytes = std::uint64_t(64) << 20;
    // Bases up to this length are indexed whole (memory: 5 bytes per base byte); a longer
    // base is indexed per segment, a window of this many bytes around the segment's place.
    std::uint64_t indexedBaseBytes = std::uint64_t(512) << 20;
    unsigned threads = 4;
};

// Bytes of memory the encoder takes at most for a base of baseSize and options.
std::uint64_t DeltaEncoderMemory(std::uint64_t baseSize, std::uint64_t newSize, const DeltaEncodeOptions& options);

struct DeltaEncodeResult
{
    std::uint64_t storedBytes = 0;
    std::uint64_t addBytes = 0;      // new bytes made from the base
    std::uint64_t literalBytes = 0;  // new bytes carried as literals
};

// Encodes target (the new content) against base into out. False when a read fails, the sink
// refuses bytes or memory runs out. piece, when set, is told each piece of the new content in
// order as it is read (the caller's checksum).
class DeltaPieceObserver
{
public:
    virtual void OnPiece(const std::uint8_t* p, std::size_t n) = 0;

protected:
    ~DeltaPieceObserver() = default;
};
bool DeltaEncode(DeltaBase& base, DeltaBase& target, DeltaSink& out, const DeltaEncodeOptions& options,
                 DeltaEncodeResult* result = nullptr, DeltaPieceObserver* piece = nullptr);

// The same over bytes in memory (tests, tools).
bool DeltaEncodeBytes(const void* base, std::size_t baseSize, const void* target, std::size_t targetSize,
                      std::vector<std::uint8_t>& out, const DeltaEncodeOptions& options = DeltaEncodeOptions(),
                      DeltaEncodeResult* result = nullptr);

// A positioned source over bytes in memory.
class MemoryDeltaBase : public DeltaBase
{
public:
    MemoryDeltaBase(const void* p, std::size_t n) : m_p(static_cast<const std::uint8_t*>(p)), m_n(n) {}
    std::uint64_t Size() const override { return m_n; }
    bool ReadAt(std::uint64_t offset, void* dst, std::size_t n) override;

private:
    const std::uint8_t* m_p;
    std::size_t m_n;
};

}  // namespace codec
