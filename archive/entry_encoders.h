// Entry encoders for QRISAArchiveWriter that store file contents in each encoded kind.
#pragma once

#include <cstdint>

#include "archive/writer.h"
#include "kit/string.h"

// Stores contents as one encode type (QRISAArchive::etCrypt32 ... etQrisaNBSHF, or etRaw).
// The codecs work on whole contents, so each content is read into memory first; contents
// longer than kMaxContentBytes are refused with status 1.
class QRISACodecEntryEncoder : public QRISAEntryEncoder
{
    QSL_DECLARE_CLASS(QRISACodecEntryEncoder)
public:
    static constexpr std::uint64_t kMaxContentBytes = std::uint64_t(256) << 20;

    // pszPassword: narrow (code page 932) text exactly as readers will pass it, or null for
    // none; it is copied. With bFallback a compressed kind stores a content that does not
    // shrink in its uncompressed form instead: etQrisaN as etRaw, etQrisaNBSHF as etBSHF,
    // etQrisaNCrypt32 as etCrypt32 (a cipher is never dropped).
    explicit QRISACodecEntryEncoder(std::uint32_t nEncodeType, const char* pszPassword = nullptr,
                                    bool bFallback = false);
    ~QRISACodecEntryEncoder() override;

    // True for etRaw and the five encoded kinds.
    static bool IsKnownType(std::uint32_t nEncodeType);
    // The uncompressed form of a compressed kind; other kinds map to themselves.
    static std::uint32_t FallbackType(std::uint32_t nEncodeType);

    std::uint32_t GetEncodeType() const override { return m_type; }
    std::uint32_t GetExtraInfoBytes() const override;
    QSLStatus Encode(QSLFileObject& source, QSLFileObject& out, std::uint64_t* pnContentBytes,
                     std::uint8_t* ptrExtra) override;
    std::uint32_t GetStoredEncodeType() const override { return m_stored; }

private:
    std::uint32_t m_type;
    std::uint32_t m_stored;
    EString m_password;
    bool m_hasPassword;
    bool m_fallback;
};
