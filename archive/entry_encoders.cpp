// QRISACodecEntryEncoder: streams a content through the entry encoder of its kind into the archive.
#include "archive/entry_encoders.h"

#include <cstring>
#include <cstdint>

#include "codec/crc32.h"
#include "codec/entry_encoder.h"
#include "codec/entry_stream.h"
#include "kit/memory.h"

QSL_IMPLEMENT_CLASS(QRISACodecEntryEncoder, QRISAEntryEncoder, "QRISACodecEntryEncoder")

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
    QSLStatus st = Store(source, out, m_type, crc, mayFallBack && plain > 0 ? plain - 1 : UINT64_MAX, &stored,
                         pnContentBytes, ptrExtra);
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
