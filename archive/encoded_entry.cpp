// EncodedEntryReader: the decoder chain over the entry record's body, streaming and
// whole-entry decoding, and the checks that prove the decoded bytes.
#include "archive/encoded_entry.h"

#include <cstring>
#include <new>

#include "archive/decoderchain.h"
#include "archive/delta_entry.h"
#include "archive/encodetypes.h"
#include "codec/crc32.h"
#include "file/memoryfile.h"
#include "file/streambuffer.h"
#include "kit/bytes.h"
#include "kit/memory.h"

namespace {

// The entry record's body as a file of its own. The decoders read through it, so no decoder
// ever sees the bytes of the records that follow, whatever a damaged stream asks for. Each
// fill places the underlying file itself (the archive's own record reads move it too) and
// reads ahead a block, so that decoders with small reads cost few calls of the file.
class EntryBodyView : public QSLFileObject
{
public:
    EntryBodyView(QSLFileObject* pFile, std::uint64_t nStart, std::uint64_t nLength)
        : m_pFile(pFile), m_nStart(nStart), m_nLength(nLength)
    {
        m_openMode = modeRead;
        m_pBlock = static_cast<std::uint8_t*>(kit::Allocate(kBlockBytes));
    }
    ~EntryBodyView() override { kit::Free(m_pBlock); }
    EntryBodyView(const EntryBodyView&) = delete;
    EntryBodyView& operator=(const EntryBodyView&) = delete;

    QSLFileObject* Duplicate() override { return nullptr; }
    std::uint32_t Read(void* ptrBuffer, std::uint32_t nBytes) override
    {
        std::uint8_t* dst = static_cast<std::uint8_t*>(ptrBuffer);
        std::uint32_t done = 0;
        while (done < nBytes && m_nPos < m_nLength) {
            if (m_nPos >= m_nBlockStart && m_nPos < m_nBlockStart + m_nBlockCount) {
                const std::uint32_t at = static_cast<std::uint32_t>(m_nPos - m_nBlockStart);
                std::uint32_t k = m_nBlockCount - at;
                if (k > nBytes - done)
                    k = nBytes - done;
                std::memcpy(dst + done, m_pBlock + at, k);
                done += k;
                m_nPos += k;
                continue;
            }
            const std::uint64_t left = m_nLength - m_nPos;
            if (!m_pBlock || nBytes - done >= kBlockBytes) {
                // Large reads (or no block) go straight to the caller's buffer.
                std::uint32_t want = nBytes - done;
                if (want > left)
                    want = static_cast<std::uint32_t>(left);
                const std::uint32_t got = ReadAt(m_nPos, dst + done, want);
                done += got;
                m_nPos += got;
                if (got < want)
                    break;
                continue;
            }
            const std::uint32_t want = left < kBlockBytes ? static_cast<std::uint32_t>(left) : kBlockBytes;
            m_nBlockStart = m_nPos;
            m_nBlockCount = ReadAt(m_nPos, m_pBlock, want);
            if (m_nBlockCount == 0)
                break;
        }
        return done;
    }
    std::uint32_t Write(const void*, std::uint32_t) override { return 0; }
    std::uint32_t GetLength() override { return static_cast<std::uint32_t>(m_nLength); }
    std::uint64_t GetLargeLength() override { return m_nLength; }
    std::uint64_t SeekLarge(std::int64_t nOffset, std::uint32_t nOrigin) override
    {
        std::uint64_t target = static_cast<std::uint64_t>(nOffset);
        if (nOrigin == FromCurrent)
            target += m_nPos;
        else if (nOrigin == FromEnd)
            target += m_nLength;
        m_nPos = target > m_nLength ? m_nLength : target;
        return m_nPos;
    }
    std::uint32_t Seek(std::int32_t nOffset, std::uint32_t nOrigin) override
    {
        return static_cast<std::uint32_t>(SeekLarge(nOffset, nOrigin));
    }
    std::uint64_t GetLargePosition() override { return m_nPos; }
    std::uint32_t GetPosition() override { return static_cast<std::uint32_t>(m_nPos); }

private:
    static constexpr std::uint32_t kBlockBytes = 65536;

    // Up to n body bytes from body position pos (n never reaches past the body).
    std::uint32_t ReadAt(std::uint64_t pos, std::uint8_t* dst, std::uint32_t n)
    {
        const std::uint64_t at = m_nStart + pos;
        if (!m_pFile || m_pFile->SeekLarge(static_cast<std::int64_t>(at), FromBegin) != at)
            return 0;
        const std::uint32_t got = m_pFile->Read(dst, n);
        return got > n ? n : got;
    }

    QSLFileObject* m_pFile;
    std::uint64_t m_nStart;
    std::uint64_t m_nLength;
    std::uint64_t m_nPos = 0;
    std::uint8_t* m_pBlock = nullptr;
    std::uint64_t m_nBlockStart = 0;
    std::uint32_t m_nBlockCount = 0;
};

}  // namespace

namespace archive {

EncodedEntryReader::~EncodedEntryReader() { Reset(); }

QSLStatus EncodedEntryReader::Open(const EncodeType& type, const EncodedEntrySource& source, const char* pszPassword,
                                   bool whole, DecodeProgress* progress)
{
    Reset();
    if (!type.buildChain || !source.file)
        return eslErrGeneral;
    if (type.NeedsBase() && !source.base)
        return qslTextStatus(kErrDeltaNeedsBase);
    if (whole) {
        // Refuse lengths the stored bytes cannot produce before decoding anything.
        std::uint64_t limit = kMaxWholeEntryBytes;
        if (type.NeedsBase()) {
            // Copies of the base: only the cap.
        } else if (!type.Compressed()) {
            limit = source.bodyBytes < limit ? source.bodyBytes : limit;
        } else if (source.bodyBytes < kMaxWholeEntryBytes / kMaxExpansion) {
            limit = source.bodyBytes * kMaxExpansion;
        }
        if (source.contentBytes > limit)
            return eslErrGeneral;
    }
    m_pType = &type;
    m_source = source;
    if (!BuildChain(pszPassword)) {
        Reset();
        return eslErrGeneral;
    }
    if (!whole)
        return eslErrSuccess;
    const QSLStatus st = DecodeWhole(progress);
    if (st != eslErrSuccess)
        Reset();
    return st;
}

bool EncodedEntryReader::BuildChain(const char* pszPassword)
{
    try {
        m_pChain = new DecoderChain;
        ChainInput input;
        input.body = m_pChain ? m_pChain->Add(new EntryBodyView(m_source.file, m_source.bodyStart, m_source.bodyBytes))
                              : nullptr;
        input.password = pszPassword;
        input.extra = m_source.extra;
        input.extraBytes = m_source.extraBytes;
        input.base = m_source.base;
        return input.body && m_pType->buildChain(*m_pChain, input);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

QSLStatus EncodedEntryReader::DecodeWhole(DecodeProgress* progress)
{
    const std::uint32_t total = static_cast<std::uint32_t>(m_source.contentBytes);  // bounded by Open
    QSLStatus st = eslErrGeneral;
    EStreamBuffer scratch;
    std::uint8_t* block = static_cast<std::uint8_t*>(scratch.PutBuffer(kWholeEntryPiece));
    try {
        m_pWholeFile = new EMemoryFile;
    } catch (const std::bad_alloc&) {
        m_pWholeFile = nullptr;
    }
    // The stated length is only a claim: a compressed entry starts with room for what its
    // stored bytes hold and grows as decoded output arrives, so a damaged length costs no
    // more memory than the bytes that really come out.
    std::uint32_t reserve = total;
    if (m_pType->Compressed()) {
        const std::uint64_t start = m_source.bodyBytes + kWholeEntryPiece;
        if (start < reserve)
            reserve = static_cast<std::uint32_t>(start);
    }
    bool ok = block && m_pWholeFile && m_pWholeFile->Create(reserve) == eslErrSuccess;
    for (std::uint32_t done = 0; ok && done < total;) {
        const std::uint32_t k = total - done < kWholeEntryPiece ? total - done : kWholeEntryPiece;
        if (m_pChain->Read(block, k) != k || m_pWholeFile->Write(block, k) != k) {
            ok = false;
            break;
        }
        m_checksum.Update(block, k);
        done += k;
        const QSLStatus r = progress ? progress->OnDecoded(done, total) : eslErrSuccess;
        if (r != eslErrSuccess) {
            st = r;
            ok = false;
        }
    }
    ok = ok && CheckAndEndChain();
    DestroyChain();
    if (!ok)
        return st;
    m_pWholeFile->Seek(0, FromBegin);
    return eslErrSuccess;
}

std::uint32_t EncodedEntryReader::Read(void* ptrBuffer, std::uint32_t nBytes)
{
    if (!m_pChain)
        return 0;
    // Never beyond the entry's length: the Crypt32 kinds would otherwise hand out the zero
    // padding of the last cipher block and count it into the CRC.
    const std::uint64_t total = m_source.contentBytes;
    const std::uint64_t left = total > m_nDelivered ? total - m_nDelivered : 0;
    if (nBytes > left)
        nBytes = static_cast<std::uint32_t>(left);
    if (nBytes == 0)
        return 0;
    const std::uint32_t got = m_pChain->Read(ptrBuffer, nBytes);
    if (m_pType->Check() == EntryCheck::XorChecksum)
        m_checksum.Update(ptrBuffer, got);
    m_nDelivered += got;
    return got;
}

QSLStatus EncodedEntryReader::Close()
{
    const bool ok = !m_pChain || CheckAndEndChain();
    Reset();
    return ok ? eslErrSuccess : eslErrGeneral;
}

void EncodedEntryReader::Reset()
{
    DestroyChain();
    delete m_pWholeFile;
    m_pWholeFile = nullptr;
    m_pType = nullptr;
    m_source = EncodedEntrySource();
    m_nDelivered = 0;
    m_checksum = codec::XorChecksum();
}

bool EncodedEntryReader::CheckAndEndChain()
{
    // The CRC is the chain's own register; the checksum's stored bytes are read once the
    // decoders stopped moving the file.
    bool ok = true;
    if (m_pType->Check() == EntryCheck::Crc32)
        ok = CrcMatches();
    DestroyChain();
    if (m_pType->Check() == EntryCheck::XorChecksum)
        ok = ChecksumMatches();
    return ok;
}

bool EncodedEntryReader::CrcMatches() const
{
    // Without the two key words there is no CRC to compare with.
    const KiruneCL::CRC32InputStream* crc = m_pChain ? m_pChain->GetCrcStage() : nullptr;
    if (!crc || m_source.extraBytes < codec::kCrypt32ExtraBytes || !m_source.extra)
        return true;
    return kit::LoadLE32(m_source.extra + codec::kCrypt32ExtraCrc) == crc->GetCrc();
}

bool EncodedEntryReader::ChecksumMatches()
{
    // The stored checksum is the last 4 bytes of the entry's record.
    if (m_source.bodyBytes < 4)
        return false;
    const std::uint64_t at = m_source.bodyStart + m_source.bodyBytes - 4;
    std::uint8_t stored[4];
    return m_source.file->SeekLarge(static_cast<std::int64_t>(at), FromBegin) == at &&
           m_source.file->Read(stored, 4) == 4 && m_checksum.Matches(stored);
}

void EncodedEntryReader::DestroyChain()
{
    delete m_pChain;
    m_pChain = nullptr;
}

}  // namespace archive
