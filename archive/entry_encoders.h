// Entry encoders for QRISAArchiveWriter that store file contents in each encoded kind.
#pragma once

#include <cstdint>

#include "archive/writer.h"
#include "kit/string.h"

// Stores contents as one encode type (QRISAArchive::etCrypt32 ... etQrisaNBSHF, or etRaw),
// streaming: a content of any length is read in pieces and its stored bytes written as they
// are done, in memory that does not depend on its length. The Crypt32 kinds read the content
// twice (its CRC-32 is needed before the first stored byte); a content that changes between
// the readings fails with status 1.
class QRISACodecEntryEncoder : public QRISAEntryEncoder
{
    QSL_DECLARE_CLASS(QRISACodecEntryEncoder)
public:

    // pszPassword: narrow (code page 932) text exactly as readers will pass it, or null for
    // none; it is copied. With bFallback a compressed kind stores a content that does not
    // shrink in its uncompressed form instead: etQrisaN as etRaw, etQrisaNBSHF as etBSHF,
    // etQrisaNCrypt32 as etCrypt32 (a cipher is never dropped). The compressed form is
    // written first and given up as soon as it reaches the uncompressed form's size; the
    // content is then read again and stored in that form over it.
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
    // Stores the content read from position 0 as type; gives up (status 2) once more than
    // giveUpAbove stored bytes are written. *pStored gets the stored byte count.
    QSLStatus Store(QSLFileObject& source, QSLFileObject& out, std::uint32_t type, std::uint32_t crc,
                    std::uint64_t giveUpAbove, std::uint64_t* pStored, std::uint64_t* pnContentBytes,
                    std::uint8_t* ptrExtra);

    std::uint32_t m_type;
    std::uint32_t m_stored;
    EString m_password;
    bool m_hasPassword;
    bool m_fallback;
};
