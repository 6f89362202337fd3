// The entry encoder for QRISAArchiveWriter that stores file contents as a row of the
// encode-type table says.
#pragma once

#include <cstdint>

#include "archive/encodetypes.h"
#include "archive/entry_encoder.h"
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

namespace archive {

// The smallest stored form of a content, among those the encode-type table offers without a
// password: KLZ (the best compressor), QRISA-N, or the content as it is. A sample decides
// early: a content that its sample shows not to shrink is stored as it is without being
// compressed at all, and the compressor that does better on the sample is the one run over
// the whole. Everything the choice depends on is the content and the memory budget, so that
// the same content is stored the same way whatever else runs beside it.
//
// KLZ codes a whole content in memory: it is used for a content whose coding fits the budget
// (content, match finder and output), at the best of levels 1..6 that does; a larger content
// is compressed with QRISA-N, which streams in a few MiB.
constexpr std::uint64_t kSmallestFormBudget = 208ull << 20;
// A content up to this size is its own sample: every form is made in full and the smallest kept.
constexpr std::uint32_t kSampleBytes = 256u << 10;
// The sample of a larger content: this many pieces spread evenly over it, first and last included.
constexpr std::uint32_t kSamplePieces = 4;
constexpr std::uint32_t kSamplePieceBytes = kSampleBytes / kSamplePieces;
// A sample counts as shrinking when its best form saves at least 1/kShrinkShare of its bytes.
constexpr std::uint32_t kShrinkShare = 32;

// True when the sample of a content of n bytes (read from source) shrinks under the
// compression by the share above; true for a content that is its own sample.
bool SampleShrinks(QSLFileObject& source, std::uint64_t n, codec::EntryCompression compression);

// The KLZ level for a content of n bytes within budget, or 0 when KLZ does not fit.
int SmallestFormKlzLevel(std::uint64_t n, std::uint64_t budget = kSmallestFormBudget);
// The most memory choosing and making the form of n bytes takes (never above the budget,
// besides a few MiB of buffers).
std::uint64_t SmallestFormMemory(std::uint64_t n, std::uint64_t budget = kSmallestFormBudget);

}  // namespace archive

// Stores each content in its smallest form (above). GetEncodeType() names KLZ, the form it
// aims at; GetStoredEncodeType() the one the last Encode stored. None of the forms carries
// extra information. With SetDeferRaw(true), a content best stored as it is is not written
// at all: Encode then succeeds with nothing written and StoredRaw() true, for a caller that
// copies the content itself later.
class QRISASmallestEntryEncoder : public QRISAEntryEncoder
{
    QSL_DECLARE_CLASS(QRISASmallestEntryEncoder)
public:
    explicit QRISASmallestEntryEncoder(std::uint64_t budget = archive::kSmallestFormBudget);
    ~QRISASmallestEntryEncoder() override = default;

    std::uint32_t GetEncodeType() const override { return archive::kEncodeKlz; }
    QSLStatus Encode(QSLFileObject& source, QSLFileObject& out, std::uint64_t* pnContentBytes,
                     std::uint8_t* ptrExtra) override;
    std::uint32_t GetStoredEncodeType() const override { return m_stored; }

    void SetDeferRaw(bool bDefer) { m_deferRaw = bDefer; }
    bool StoredRaw() const { return m_stored == archive::kEncodeRaw; }
    // Stored bytes the last Encode wrote (0 for a deferred raw content).
    std::uint64_t StoredBytes() const { return m_storedBytes; }

private:
    QSLStatus StoreRaw(QSLFileObject& source, QSLFileObject& out, std::uint64_t n, std::uint64_t* pnContentBytes);
    QSLStatus StoreStaged(std::uint32_t type, QSLFileObject& source, QSLFileObject& out, std::uint64_t n,
                          std::uint64_t* pnContentBytes);

    std::uint64_t m_budget;
    std::uint32_t m_stored = archive::kEncodeRaw;
    std::uint64_t m_storedBytes = 0;
    bool m_deferRaw = false;
};
