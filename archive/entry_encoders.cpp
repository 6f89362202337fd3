// QRISACodecEntryEncoder: reads a content whole, encodes it and writes the stored bytes.
#include "archive/entry_encoders.h"

#include <cstring>
#include <new>
#include <vector>

#include "archive/archive.h"
#include "archive/encodetypes.h"
#include "codec/entry_encoder.h"

QSL_IMPLEMENT_CLASS(QRISACodecEntryEncoder, QRISAEntryEncoder, "QRISACodecEntryEncoder")

namespace {
constexpr std::uint32_t kPiece = 1u << 20;
}  // namespace

QRISACodecEntryEncoder::QRISACodecEntryEncoder(std::uint32_t nEncodeType, const char* pszPassword, bool bFallback)
    : m_type(nEncodeType), m_stored(nEncodeType), m_hasPassword(pszPassword != nullptr), m_fallback(bFallback)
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

bool QRISACodecEntryEncoder::IsKnownType(std::uint32_t t) { return archive::FindEncodeType(t) != nullptr; }

std::uint32_t QRISACodecEntryEncoder::FallbackType(std::uint32_t t)
{
    const archive::EncodeType* type = archive::FindEncodeType(t);
    return type ? type->uncompressed : t;
}

std::uint32_t QRISACodecEntryEncoder::GetExtraInfoBytes() const
{
    const archive::EncodeType* type = archive::FindEncodeType(m_type);
    return type ? type->extraBytes : 0;
}

QSLStatus QRISACodecEntryEncoder::Encode(QSLFileObject& source, QSLFileObject& out, std::uint64_t* pnContentBytes,
                                         std::uint8_t* ptrExtra)
{
    m_stored = m_type;
    if (!IsKnownType(m_type) || source.GetLargeLength() > kMaxContentBytes || source.SeekLarge(0, FromBegin) != 0)
        return eslErrGeneral;
    const char* password = m_hasPassword ? m_password.GetString() : nullptr;
    try {
        std::vector<std::uint8_t> data;
        data.reserve(static_cast<std::size_t>(source.GetLargeLength()));
        for (;;) {
            const std::size_t at = data.size();
            data.resize(at + kPiece);
            const std::uint32_t got = source.Read(&data[at], kPiece);
            data.resize(at + (got > kPiece ? kPiece : got));
            if (got == 0)
                break;
            // A content that grew while it was read is still held to the limit.
            if (data.size() > kMaxContentBytes)
                return eslErrGeneral;
        }
        codec::EncodedEntry entry;
        const archive::EncodeType* type = archive::FindEncodeType(m_type);
        if (!type->encode(data.data(), data.size(), password, entry, codec::EntryEncodeOptions()))
            return eslErrGeneral;
        const archive::EncodeType* fallback = archive::FindEncodeType(type->uncompressed);
        if (m_fallback && fallback && fallback != type) {
            codec::EncodedEntry plain;
            if (!fallback->encode(data.data(), data.size(), password, plain, codec::EntryEncodeOptions()))
                return eslErrGeneral;
            if (plain.stored.size() <= entry.stored.size()) {
                entry.stored.swap(plain.stored);
                entry.extra.swap(plain.extra);
                m_stored = fallback->value;
            }
        }
        if (entry.extra.size() != GetExtraInfoBytes())
            return eslErrGeneral;
        if (!entry.extra.empty())
            std::memcpy(ptrExtra, entry.extra.data(), entry.extra.size());
        for (std::size_t done = 0; done < entry.stored.size();) {
            const std::size_t left = entry.stored.size() - done;
            const std::uint32_t k = left < kPiece ? static_cast<std::uint32_t>(left) : kPiece;
            if (out.Write(&entry.stored[done], k) != k)
                return eslErrGeneral;
            done += k;
        }
        *pnContentBytes = data.size();
    } catch (const std::bad_alloc&) {
        return eslErrGeneral;
    }
    return eslErrSuccess;
}
