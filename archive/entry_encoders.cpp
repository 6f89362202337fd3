// QRISACodecEntryEncoder: streams a content through the entry encoder of its kind into the archive.
#include "archive/entry_encoders.h"

#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "codec/crc32.h"
#include "codec/entry_encoder.h"
#include "codec/entry_stream.h"
#include "kit/memory.h"

QSL_IMPLEMENT_CLASS(QRISAEntryEncoder, QSLObject, "QRISAEntryEncoder")
QSL_IMPLEMENT_CLASS(QRISACodecEntryEncoder, QRISAEntryEncoder, "QRISACodecEntryEncoder")
QSL_IMPLEMENT_CLASS(QRISASmallestEntryEncoder, QRISAEntryEncoder, "QRISASmallestEntryEncoder")

namespace {
constexpr std::uint32_t kPiece = 1u << 20;
}  // namespace

QRISACodecEntryEncoder::QRISACodecEntryEncoder(const archive::EncodeType& type, const char* pszPassword, bool bFallback)
    : m_type(type),
      m_plain(archive::FindEncodeType(type.uncompressed)),
      m_stored(&type),
      m_hasPassword(pszPassword != nullptr),
      m_fallback(bFallback)
{
    if (pszPassword)
        m_password = pszPassword;
}

QRISACodecEntryEncoder::~QRISACodecEntryEncoder()
{
    // The password does not outlive the encoder in the heap.
    if (m_password.GetLength()) {
        volatile char* p = const_cast<char*>(m_password.GetString());
        for (std::uint32_t i = 0; i < m_password.GetLength(); ++i)
            p[i] = 0;
    }
}

namespace {

// Passes stored bytes to the archive file.
class FileSink : public codec::QrisaNSink
{
public:
    explicit FileSink(QSLFileObject& out) : m_out(out) {}
    bool Put(const std::uint8_t* p, std::size_t n) override
    {
        while (n > 0) {
            const std::uint32_t k = n < kPiece ? static_cast<std::uint32_t>(n) : kPiece;
            if (m_out.Write(p, k) != k)
                return false;
            p += k;
            n -= k;
        }
        return true;
    }

private:
    QSLFileObject& m_out;
};

// A read buffer from the kit heap.
struct Piece
{
    Piece() : p(static_cast<std::uint8_t*>(kit::Allocate(kPiece, 0))) {}
    ~Piece() { kit::Free(p); }
    Piece(const Piece&) = delete;
    Piece& operator=(const Piece&) = delete;
    std::uint8_t* p;
};

// The CRC-32 and length of the content from position 0.
bool ContentCrc(QSLFileObject& source, std::uint8_t* piece, std::uint32_t* pCrc, std::uint64_t* pBytes)
{
    if (source.SeekLarge(0, FromBegin) != 0)
        return false;
    std::uint32_t reg = 0xFFFFFFFFu;
    std::uint64_t n = 0;
    for (;;) {
        const std::uint32_t got = source.Read(piece, kPiece);
        if (got == 0 || got > kPiece)
            break;
        reg = codec::Crc32Update(reg, piece, got);
        n += got;
    }
    *pCrc = ~reg;
    *pBytes = n;
    return true;
}

}  // namespace

namespace archive {

bool SampleShrinks(QSLFileObject& source, std::uint64_t n, codec::EntryCompression compression)
{
    if (n <= kSampleBytes || compression == codec::EntryCompression::None)
        return true;  // small contents are tried whole
    Piece piece;
    std::vector<std::uint8_t> sample;
    try {
        sample.resize(kSampleBytes);
    } catch (const std::bad_alloc&) {
        return true;
    }
    for (std::uint32_t i = 0; i < kSamplePieces; ++i) {
        const std::uint64_t at = (n - kSamplePieceBytes) * i / (kSamplePieces - 1);
        if (source.SeekLarge(static_cast<std::int64_t>(at), FromBegin) != at ||
            source.Read(&sample[std::size_t(i) * kSamplePieceBytes], kSamplePieceBytes) != kSamplePieceBytes)
            return true;  // the coding reads it again and finds out
    }
    const codec::EntryStages stages = {compression, codec::EntryCipher::None, codec::EntryCheck::None};
    codec::EncodedEntry coded;
    if (!codec::EncodeEntry(stages, sample.data(), sample.size(), nullptr, coded))
        return true;
    return std::uint64_t(coded.stored.size()) * kShrinkShare <= std::uint64_t(kSampleBytes) * (kShrinkShare - 1);
}

}  // namespace archive

QSLStatus QRISACodecEntryEncoder::Store(QSLFileObject& source, QSLFileObject& out, const archive::EncodeType& type,
                                        std::uint32_t crc, std::uint64_t giveUpAbove, std::uint64_t* pStored,
                                        std::uint64_t* pnContentBytes, std::uint8_t* ptrExtra)
{
    Piece piece;
    if (!piece.p || source.SeekLarge(0, FromBegin) != 0)
        return eslErrGeneral;
    const char* password = m_hasPassword ? m_password.GetString() : nullptr;
    FileSink sink(out);
    codec::EntryStreamEncoder enc(sink);
    if (!enc.Start(type.stages, password, crc))
        return eslErrGeneral;
    for (;;) {
        const std::uint32_t got = source.Read(piece.p, kPiece);
        if (got == 0 || got > kPiece)
            break;
        if (!enc.Write(piece.p, got))
            return eslErrGeneral;
        if (enc.StoredBytes() > giveUpAbove)
            return eslErrAbort;
    }
    if (!enc.Finish())
        return eslErrGeneral;
    // The stored bytes prove the content through its CRC: it must be the one read first.
    if (codec::EntryNeedsContentCrc(type.stages) && enc.ContentCrc() != crc)
        return eslErrGeneral;
    if (enc.ExtraBytes() != GetExtraInfoBytes())
        return eslErrGeneral;
    if (enc.ExtraBytes())
        std::memcpy(ptrExtra, enc.Extra(), enc.ExtraBytes());
    *pStored = enc.StoredBytes();
    *pnContentBytes = enc.ContentBytes();
    return eslErrSuccess;
}

QSLStatus QRISACodecEntryEncoder::Encode(QSLFileObject& source, QSLFileObject& out, std::uint64_t* pnContentBytes,
                                         std::uint8_t* ptrExtra)
{
    m_stored = &m_type;
    const std::uint64_t start = out.GetLargePosition();
    // A content that ends before its length read short (a read failed): never stored as
    // if complete. One that grew while read is stored as read.
    const std::uint64_t expected = source.GetLargeLength();
    std::uint32_t crc = 0;
    std::uint64_t length = expected;
    if (codec::EntryNeedsContentCrc(m_type.stages)) {
        Piece piece;
        if (!piece.p || !ContentCrc(source, piece.p, &crc, &length) || length < expected)
            return eslErrGeneral;
    }
    const bool mayFallBack = m_fallback && m_plain && m_plain != &m_type;
    // The compressed form loses once it is as long as the uncompressed one would be.
    const std::uint64_t plain = mayFallBack ? codec::UncompressedStoredBytes(m_plain->stages, length) : 0;
    std::uint64_t stored = 0;
    QSLStatus st = eslErrAbort;
    // A content whose sample does not shrink is not compressed at all.
    if (!mayFallBack || archive::SampleShrinks(source, length, m_type.stages.compression))
        st = Store(source, out, m_type, crc, mayFallBack && plain > 0 ? plain - 1 : UINT64_MAX, &stored, pnContentBytes,
                   ptrExtra);
    if (st == eslErrSuccess && *pnContentBytes < expected)
        return eslErrGeneral;
    if (st == eslErrSuccess &&
        (!mayFallBack || codec::UncompressedStoredBytes(m_plain->stages, *pnContentBytes) > stored))
        return eslErrSuccess;
    if (st != eslErrSuccess && st != eslErrAbort)
        return eslErrGeneral;
    // Stored uncompressed, over what the compressed form wrote.
    if (out.SeekLarge(static_cast<std::int64_t>(start), FromBegin) != start)
        return eslErrGeneral;
    st = Store(source, out, *m_plain, crc, UINT64_MAX, &stored, pnContentBytes, ptrExtra);
    if (st != eslErrSuccess || *pnContentBytes < expected)
        return eslErrGeneral;
    m_stored = m_plain;
    return eslErrSuccess;
}

// ---- The smallest form ------------------------------------------------------------------

namespace archive {

namespace {

constexpr int kBestKlzLevel = 6;
// What the QRISA-N coder takes besides its input and output (its model and history).
constexpr std::uint64_t kQrisaNMemory = 12u << 20;

// KLZ's worst case: the content, the match finder and a code that grows to the content's size.
std::uint64_t KlzNeed(int level, std::uint64_t n) { return n + codec::KlzEncoderMemory(level, n) + n; }

}  // namespace

int SmallestFormKlzLevel(std::uint64_t n, std::uint64_t budget)
{
    for (int level = kBestKlzLevel; level >= 1; --level)
        if (KlzNeed(level, n) <= budget)
            return level;
    return 0;
}

std::uint64_t SmallestFormMemory(std::uint64_t n, std::uint64_t budget)
{
    const int level = SmallestFormKlzLevel(n, budget);
    // First the sample (or a small content) and its two codings, then the whole content's
    // coding: KLZ in memory, or QRISA-N streamed in pieces.
    const std::uint64_t sample = n < kSampleBytes ? n : kSampleBytes;
    const std::uint64_t trial = 3 * sample + (level ? codec::KlzEncoderMemory(level, sample) : 0) + kQrisaNMemory;
    const std::uint64_t whole = level ? KlzNeed(level, n) + kPiece : kQrisaNMemory + 2 * kPiece;
    return trial > whole ? trial : whole;
}

}  // namespace archive

namespace {

// Reads n bytes at offset into dst; false when the source gives fewer.
bool ReadAt(QSLFileObject& source, std::uint64_t offset, std::uint8_t* dst, std::size_t n)
{
    if (source.SeekLarge(static_cast<std::int64_t>(offset), FromBegin) != offset)
        return false;
    while (n > 0) {
        const std::uint32_t want = n < kPiece ? static_cast<std::uint32_t>(n) : kPiece;
        const std::uint32_t got = source.Read(dst, want);
        if (got == 0 || got > want)
            return false;
        dst += got;
        n -= got;
    }
    return true;
}

bool WriteBytes(QSLFileObject& out, const std::uint8_t* p, std::size_t n)
{
    FileSink sink(out);
    return sink.Put(p, n);
}

// The stored bytes of data in one table row's stages; false when memory runs out.
bool EncodeWhole(std::uint32_t type, const std::uint8_t* data, std::size_t n, int klzLevel, codec::EncodedEntry& out)
{
    const archive::EncodeType* row = archive::FindEncodeType(type);
    codec::EntryEncodeOptions options;
    options.klzLevel = klzLevel;
    return row && codec::EncodeEntry(row->stages, data, n, nullptr, out, options);
}

}  // namespace

QRISASmallestEntryEncoder::QRISASmallestEntryEncoder(std::uint64_t budget) : m_budget(budget) {}

QSLStatus QRISASmallestEntryEncoder::StoreRaw(QSLFileObject& source, QSLFileObject& out, std::uint64_t n,
                                              std::uint64_t* pnContentBytes)
{
    m_stored = archive::kEncodeRaw;
    m_storedBytes = 0;
    if (m_deferRaw) {
        *pnContentBytes = n;
        return eslErrSuccess;
    }
    return StoreStaged(archive::kEncodeRaw, source, out, n, pnContentBytes);
}

QSLStatus QRISASmallestEntryEncoder::StoreStaged(std::uint32_t type, QSLFileObject& source, QSLFileObject& out,
                                                 std::uint64_t n, std::uint64_t* pnContentBytes)
{
    const archive::EncodeType* row = archive::FindEncodeType(type);
    if (!row)
        return eslErrGeneral;
    const std::uint64_t start = out.GetLargePosition();
    QRISACodecEntryEncoder enc(*row, nullptr, true);
    std::uint8_t none[1];
    QSLStatus st = enc.Encode(source, out, pnContentBytes, none);
    if (st != eslErrSuccess || *pnContentBytes < n)
        return eslErrGeneral;
    m_stored = enc.GetStoredEncodeType();
    m_storedBytes = out.GetLargePosition() - start;
    if (m_stored == archive::kEncodeRaw && m_deferRaw && type != archive::kEncodeRaw) {
        // It did not shrink after all: what was written over the attempt is dropped.
        if (out.SeekLarge(static_cast<std::int64_t>(start), FromBegin) != start || out.SetEndOfFile() != eslErrSuccess)
            return eslErrGeneral;
        m_storedBytes = 0;
    }
    return eslErrSuccess;
}

QSLStatus QRISASmallestEntryEncoder::Encode(QSLFileObject& source, QSLFileObject& out, std::uint64_t* pnContentBytes,
                                            std::uint8_t*)
{
    using archive::kEncodeKlz;
    using archive::kEncodeQrisaN;
    m_stored = archive::kEncodeRaw;
    m_storedBytes = 0;
    const std::uint64_t n = source.GetLargeLength();
    const int level = archive::SmallestFormKlzLevel(n, m_budget);
    try {
        if (n <= archive::kSampleBytes) {
            // Small: every form in full, the smallest kept.
            std::vector<std::uint8_t> data(static_cast<std::size_t>(n));
            if (n && !ReadAt(source, 0, data.data(), data.size()))
                return eslErrGeneral;
            codec::EncodedEntry klz, qrisaN;
            if (level && !EncodeWhole(kEncodeKlz, data.data(), data.size(), level, klz))
                return eslErrGeneral;
            if (!EncodeWhole(kEncodeQrisaN, data.data(), data.size(), 0, qrisaN))
                return eslErrGeneral;
            const bool klzBetter = level && klz.stored.size() <= qrisaN.stored.size();
            const codec::EncodedEntry& best = klzBetter ? klz : qrisaN;
            if (best.stored.size() >= n) {
                if (m_deferRaw)
                    return StoreRaw(source, out, n, pnContentBytes);
                m_stored = archive::kEncodeRaw;
                m_storedBytes = n;
                *pnContentBytes = n;
                return WriteBytes(out, data.data(), data.size()) ? eslErrSuccess : eslErrGeneral;
            }
            if (!WriteBytes(out, best.stored.data(), best.stored.size()))
                return eslErrGeneral;
            m_stored = klzBetter ? kEncodeKlz : kEncodeQrisaN;
            m_storedBytes = best.stored.size();
            *pnContentBytes = n;
            return eslErrSuccess;
        }
        // Large: a sample of pieces spread over the content decides.
        std::vector<std::uint8_t> sample(archive::kSampleBytes);
        for (std::uint32_t i = 0; i < archive::kSamplePieces; ++i) {
            const std::uint64_t at = (n - archive::kSamplePieceBytes) * i / (archive::kSamplePieces - 1);
            if (!ReadAt(source, at, &sample[std::size_t(i) * archive::kSamplePieceBytes], archive::kSamplePieceBytes))
                return eslErrGeneral;
        }
        codec::EncodedEntry klz, qrisaN;
        if (level && !EncodeWhole(kEncodeKlz, sample.data(), sample.size(), level, klz))
            return eslErrGeneral;
        if (!EncodeWhole(kEncodeQrisaN, sample.data(), sample.size(), 0, qrisaN))
            return eslErrGeneral;
        const bool klzBetter = level && klz.stored.size() <= qrisaN.stored.size();
        const std::uint64_t best = klzBetter ? klz.stored.size() : qrisaN.stored.size();
        std::vector<std::uint8_t>().swap(sample);
        if (best * archive::kShrinkShare > std::uint64_t(archive::kSampleBytes) * (archive::kShrinkShare - 1))
            return StoreRaw(source, out, n, pnContentBytes);
        if (!klzBetter)
            return StoreStaged(kEncodeQrisaN, source, out, n, pnContentBytes);
        if (n > SIZE_MAX)
            return eslErrGeneral;
        codec::EncodedEntry whole;
        {
            std::vector<std::uint8_t> data(static_cast<std::size_t>(n));
            if (!ReadAt(source, 0, data.data(), data.size()))
                return eslErrGeneral;
            if (!EncodeWhole(kEncodeKlz, data.data(), data.size(), level, whole))
                return eslErrGeneral;
        }
        if (whole.stored.size() >= n)
            return m_deferRaw ? StoreRaw(source, out, n, pnContentBytes)
                              : StoreStaged(archive::kEncodeRaw, source, out, n, pnContentBytes);
        if (!WriteBytes(out, whole.stored.data(), whole.stored.size()))
            return eslErrGeneral;
        m_stored = kEncodeKlz;
        m_storedBytes = whole.stored.size();
        *pnContentBytes = n;
        return eslErrSuccess;
    } catch (const std::bad_alloc&) {
        return eslErrGeneral;
    }
}
