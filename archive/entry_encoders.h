// The entry encoder for QRISAArchiveWriter that stores file contents as a row of the
// encode-type table says.
#pragma once

#include <cstdint>

#include "archive/encodetypes.h"
#include "archive/writer.h"
#include "kit/string.h"

// Stores contents as one encode type, through the codec stages of its row, streaming: a
// content of any length is read in pieces and its stored bytes written as they are done, in
// memory that does not depend on its length. The Crypt32 kinds read the content
// twice (its CRC-32 is needed before the first stored byte); a content that changes between
// the readings fails with status 1.
class QRISACodecEntryEncoder : public QRISAEntryEncoder
{
    QSL_DECLARE_CLASS(QRISACodecEntryEncoder)
public:
    // pszPassword: narrow (code page 932) text exactly as readers will pass it, or null for
    // none; it is copied. With bFallback a compressed kind stores a content that does not
    // shrink in the uncompressed form its row names instead (qrisa-n as raw, qrisa-n-bshf as
    // bshf, qrisa-n-crypt32 as crypt32: a cipher is never dropped). The compressed form is
    // written first and given up as soon as it reaches the uncompressed form's size; the
    // content is then read again and stored in that form over it. type must outlive the
    // encoder (the table's rows do).
    explicit QRISACodecEntryEncoder(const archive::EncodeType& type, const char* pszPassword = nullptr,
                                    bool bFallback = false);
    ~QRISACodecEntryEncoder() override;

    std::uint32_t GetEncodeType() const override { return m_type.value; }
    std::uint32_t GetExtraInfoBytes() const override { return m_type.ExtraBytes(); }
    QSLStatus Encode(QSLFileObject& source, QSLFileObject& out, std::uint64_t* pnContentBytes,
                     std::uint8_t* ptrExtra) override;
    std::uint32_t GetStoredEncodeType() const override { return m_stored->value; }

private:
    // Stores the content read from position 0 as type; gives up (status 2) once more than
    // giveUpAbove stored bytes are written. *pStored gets the stored byte count.
    QSLStatus Store(QSLFileObject& source, QSLFileObject& out, const archive::EncodeType& type, std::uint32_t crc,
                    std::uint64_t giveUpAbove, std::uint64_t* pStored, std::uint64_t* pnContentBytes,
                    std::uint8_t* ptrExtra);

    const archive::EncodeType& m_type;
    // The row of the uncompressed form, or null when the table has none (no fall back).
    const archive::EncodeType* m_plain;
    const archive::EncodeType* m_stored;
    EString m_password;
    bool m_hasPassword;
    bool m_fallback;
};
