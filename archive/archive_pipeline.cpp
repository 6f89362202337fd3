// QRISAArchive's encoded entries: the decoder chain of each encode type, streaming and
// whole-entry decoding, and the checks that prove the decoded bytes.
#include <cstring>
#include <new>

#include "archive/archive.h"
#include "archive/decoderchain.h"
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

QSLStatus QRISAArchive::OpenEncodedEntry(const FILE_INFO& info, const char* pszPassword, std::uint32_t nStreaming)
{
    DestroyChain();
    DestroyWholeFile();
    const archive::EncodeType* type = archive::FindEncodeType(info.dwEncodeType);
    if (!type || !type->buildChain)
        return eslErrGeneral;
    if (nStreaming == 0) {
        // Refuse lengths the stored bytes cannot produce before decoding anything.
        const std::uint64_t stored = GetTopRecord() ? GetTopRecord()->nLength : 0;
        std::uint64_t limit = kMaxWholeEntryBytes;
        if (!type->compressed)
            limit = stored < limit ? stored : limit;
        else if (stored < kMaxWholeEntryBytes / kMaxExpansion)
            limit = stored * kMaxExpansion;
        if (info.nBytes > limit)
            return eslErrGeneral;
    }
    if (BuildChain(*type, info, pszPassword) != eslErrSuccess) {
        DestroyChain();
        return eslErrGeneral;
    }
    m_nDelivered = 0;
    m_checksum = codec::XorChecksum();
    if (nStreaming != 0)
        return eslErrSuccess;
    return DecodeWhole(info);
}

QSLStatus QRISAArchive::BuildChain(const archive::EncodeType& type, const FILE_INFO& info, const char* pszPassword)
{
    const RECORD_INFO* record = GetTopRecord();
    if (!m_pFile || !record)
        return eslErrGeneral;
    bool built = false;
    try {
        m_pChain = new DecoderChain;
        m_pChainType = &type;
        archive::ChainInput input;
        input.body = m_pChain ? m_pChain->Add(new EntryBodyView(m_pFile, record->nBodyStart, record->nLength)) : nullptr;
        input.password = pszPassword;
        input.extra = info.ptrExtraInfo;
        input.extraBytes = info.dwExtraInfoBytes;
        built = input.body && type.buildChain(*m_pChain, input);
    } catch (const std::bad_alloc&) {
        built = false;
    }
    ForgetFilePosition();  // starting a decoder may already have read
    return built ? eslErrSuccess : eslErrGeneral;
}

std::uint32_t QRISAArchive::ReadChain(void* ptrBuffer, std::uint32_t nBytes)
{
    const std::uint32_t got = m_pChain ? m_pChain->Read(ptrBuffer, nBytes) : 0;
    // The decoders moved the underlying file behind the container's back.
    ForgetFilePosition();
    return got;
}

QSLStatus QRISAArchive::DecodeWhole(const FILE_INFO& info)
{
    const std::uint32_t total = static_cast<std::uint32_t>(info.nBytes);  // bounded by the caller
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
    if (m_pChainType && m_pChainType->compressed) {
        const std::uint64_t stored = GetTopRecord() ? GetTopRecord()->nLength : 0;
        const std::uint64_t start = stored + kWholeEntryPiece;
        if (start < reserve)
            reserve = static_cast<std::uint32_t>(start);
    }
    bool ok = block && m_pWholeFile && m_pWholeFile->Create(reserve) == eslErrSuccess;
    for (std::uint32_t done = 0; ok && done < total;) {
        const std::uint32_t k = total - done < kWholeEntryPiece ? total - done : kWholeEntryPiece;
        if (ReadChain(block, k) != k || m_pWholeFile->Write(block, k) != k) {
            ok = false;
            break;
        }
        m_checksum.Update(block, k);
        done += k;
        const QSLStatus r = OnProgress(done, total);
        if (r != eslErrSuccess) {
            st = r;
            ok = false;
        }
    }
    if (ok) {
        if (m_pChainType->check == archive::EntryCheck::Crc32) {
            ok = CrcMatches(info);
            DestroyChain();
        } else {
            DestroyChain();
            ok = ChecksumMatches();
        }
    }
    DestroyChain();
    if (!ok) {
        DestroyWholeFile();
        return st;
    }
    m_pWholeFile->Seek(0, FromBegin);
    return eslErrSuccess;
}

bool QRISAArchive::CrcMatches(const FILE_INFO& info) const
{
    // Without the two key words there is no CRC to compare with.
    const KiruneCL::CRC32InputStream* crc = m_pChain ? m_pChain->GetCrcStage() : nullptr;
    if (!crc || info.dwExtraInfoBytes < archive::kCrypt32ExtraBytes || !info.ptrExtraInfo)
        return true;
    return kit::LoadLE32(info.ptrExtraInfo + archive::kCrypt32ExtraCrc) == crc->GetCrc();
}

bool QRISAArchive::ChecksumMatches()
{
    // The stored checksum is the last 4 bytes of the entry's record.
    const RECORD_INFO* record = GetTopRecord();
    if (!record || record->nLength < 4)
        return false;
    std::uint8_t stored[4];
    QMCFile::SeekLarge(static_cast<std::int64_t>(record->nLength - 4), FromBegin);
    return QMCFile::Read(stored, 4) == 4 && m_checksum.Matches(stored);
}

QSLStatus QRISAArchive::CloseEncodedEntry()
{
    QSLStatus result = eslErrSuccess;
    if (m_pChain && m_pChainType->check == archive::EntryCheck::Crc32) {
        if (m_pOpenEntry && !CrcMatches(*m_pOpenEntry))
            result = eslErrGeneral;
    } else if (m_pChain) {
        DestroyChain();
        if (!ChecksumMatches())
            result = eslErrGeneral;
    }
    DestroyChain();
    DestroyWholeFile();
    return result;
}

void QRISAArchive::DestroyChain()
{
    delete m_pChain;
    m_pChain = nullptr;
    m_pChainType = nullptr;
}

void QRISAArchive::DestroyWholeFile()
{
    delete m_pWholeFile;
    m_pWholeFile = nullptr;
}

std::uint32_t QRISAArchive::Read(void* ptrBuffer, std::uint32_t nBytes)
{
    if (m_pWholeFile)
        return m_pWholeFile->Read(ptrBuffer, nBytes);
    if (!IsStreamingEncoded())
        return QMCFile::Read(ptrBuffer, nBytes);
    // Never beyond the entry's length: the Crypt32 kinds would otherwise hand out the zero
    // padding of the last cipher block and count it into the CRC.
    const std::uint64_t total = m_pOpenEntry ? m_pOpenEntry->nBytes : 0;
    const std::uint64_t left = total > m_nDelivered ? total - m_nDelivered : 0;
    if (nBytes > left)
        nBytes = static_cast<std::uint32_t>(left);
    if (nBytes == 0)
        return 0;
    const std::uint32_t got = ReadChain(ptrBuffer, nBytes);
    if (m_pChainType->check == archive::EntryCheck::XorChecksum)
        m_checksum.Update(ptrBuffer, got);
    m_nDelivered += got;
    return got;
}

QSLFileObject* QRISAArchive::Duplicate()
{
    if (m_pWholeFile)
        return m_pWholeFile->Duplicate();
    return QMCFile::Duplicate();
}

std::uint64_t QRISAArchive::GetLargeLength()
{
    if (m_pWholeFile)
        return m_pWholeFile->GetLargeLength();
    return m_pOpenEntry ? m_pOpenEntry->nBytes : QMCFile::GetLargeLength();
}

std::uint32_t QRISAArchive::GetLength() { return static_cast<std::uint32_t>(GetLargeLength()); }

std::uint64_t QRISAArchive::SeekLarge(std::int64_t nOffset, std::uint32_t nOrigin)
{
    if (m_pWholeFile)
        return m_pWholeFile->SeekLarge(nOffset, nOrigin);
    // Moving the record under running decoders would corrupt their state: refused.
    if (IsStreamingEncoded())
        return m_nDelivered;
    return QMCFile::SeekLarge(nOffset, nOrigin);
}

std::uint32_t QRISAArchive::Seek(std::int32_t nOffset, std::uint32_t nOrigin)
{
    if (m_pWholeFile)
        return m_pWholeFile->Seek(nOffset, nOrigin);
    return static_cast<std::uint32_t>(SeekLarge(nOffset, nOrigin));
}

std::uint64_t QRISAArchive::GetLargePosition()
{
    if (m_pWholeFile)
        return m_pWholeFile->GetLargePosition();
    if (IsStreamingEncoded())
        return m_nDelivered;
    return QMCFile::GetLargePosition();
}

std::uint32_t QRISAArchive::GetPosition() { return static_cast<std::uint32_t>(GetLargePosition()); }
