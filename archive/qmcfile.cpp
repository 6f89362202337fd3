// QMCFile: header check, the record stack, and reads and seeks bounded by the top record.
#include "archive/qmcfile.h"

#include <cstring>

#include "kit/bytes.h"
#include "kit/memory.h"

QSL_IMPLEMENT_CLASS(QMCFile, QSLFileObject, "QMCFile")

using namespace qmcformat;

void* QMCFile::RECORD_INFO::operator new(std::size_t n) noexcept { return kit::Allocate(n, QSL_HEAP_ZERO_INIT); }

void QMCFile::RECORD_INFO::operator delete(void* p) noexcept { kit::Free(p); }

QMCFile::~QMCFile() { Close(); }

QSLStatus QMCFile::Open(QSLFileObject* pFile)
{
    Close();
    if (!pFile)
        return eslErrGeneral;
    m_pFile = pFile;
    m_openMode = pFile->GetOpenMode() & ~modeCreate;
    if (pFile->Read(m_header, kHeaderBytes) != kHeaderBytes || kit::LoadLE32(m_header + kHeaderReserved) != 0 ||
        std::memcmp(m_header + kHeaderSignature, kSignature, sizeof kSignature) != 0) {
        m_pFile = nullptr;
        m_openMode = 0;
        return eslErrGeneral;
    }
    // The stored root length is not trusted: the root record runs to the end of the file.
    ForgetFilePosition();
    // The header was just read, so the body starts at least that far in; a position of 0 is
    // a query that failed.
    std::uint64_t bodyStart = FilePosition();
    if (bodyStart < kHeaderBytes) {
        ForgetFilePosition();
        m_pFile = nullptr;
        m_openMode = 0;
        return eslErrGeneral;
    }
    RECORD_INFO* root = new RECORD_INFO;
    if (!root) {
        m_pFile = nullptr;
        m_openMode = 0;
        return eslErrGeneral;
    }
    root->nBodyStart = bodyStart;
    std::uint64_t size = pFile->GetLargeLength();
    root->nLength = size > root->nBodyStart ? size - root->nBodyStart : 0;
    m_pRecord = root;
    return eslErrSuccess;
}

void QMCFile::Close()
{
    while (m_pRecord)
        AscendRecord();
    delete m_pOwnedCopy;
    m_pOwnedCopy = nullptr;
    m_pFile = nullptr;
    m_openMode = 0;
    ForgetFilePosition();
}

std::uint64_t QMCFile::FilePosition()
{
    if (!m_bFilePosKnown && m_pFile) {
        m_nFilePos = m_pFile->GetLargePosition();
        m_bFilePosKnown = true;
    }
    return m_nFilePos;
}

std::uint64_t QMCFile::SeekFile(std::uint64_t nPosition)
{
    std::uint64_t at = m_pFile->SeekLarge(static_cast<std::int64_t>(nPosition), FromBegin);
    // A refused seek reports 0 and leaves the position where it was: ask again next time.
    m_nFilePos = at;
    m_bFilePosKnown = at == nPosition;
    return at;
}

std::uint64_t QMCFile::RemainingInRecord()
{
    if (!m_pFile || !m_pRecord)
        return 0;
    std::uint64_t pos = FilePosition();
    if (pos < m_pRecord->nBodyStart)
        return 0;
    std::uint64_t p = pos - m_pRecord->nBodyStart;
    return p < m_pRecord->nLength ? m_pRecord->nLength - p : 0;
}

std::uint32_t QMCFile::Read(void* ptrBuffer, std::uint32_t nBytes)
{
    std::uint64_t left = RemainingInRecord();
    if (nBytes > left)
        nBytes = static_cast<std::uint32_t>(left);
    std::uint32_t done = nBytes ? m_pFile->Read(ptrBuffer, nBytes) : 0;
    m_nFilePos += done;
    return done;
}

std::uint32_t QMCFile::Write(const void* ptrBuffer, std::uint32_t nBytes)
{
    std::uint64_t left = RemainingInRecord();
    if (nBytes > left)
        nBytes = static_cast<std::uint32_t>(left);
    std::uint32_t done = nBytes ? m_pFile->Write(ptrBuffer, nBytes) : 0;
    m_nFilePos += done;
    return done;
}

std::uint64_t QMCFile::GetLargeLength() { return m_pRecord ? m_pRecord->nLength : 0; }

std::uint32_t QMCFile::GetLength() { return static_cast<std::uint32_t>(GetLargeLength()); }

std::uint64_t QMCFile::GetLargePosition()
{
    if (!m_pFile || !m_pRecord)
        return 0;
    return FilePosition() - m_pRecord->nBodyStart;
}

std::uint32_t QMCFile::GetPosition() { return static_cast<std::uint32_t>(GetLargePosition()); }

std::uint64_t QMCFile::SeekLarge(std::int64_t nOffset, std::uint32_t nOrigin)
{
    if (!m_pFile || !m_pRecord)
        return 0;
    std::uint64_t length = m_pRecord->nLength;
    std::uint64_t target = static_cast<std::uint64_t>(nOffset);
    if (nOrigin == FromCurrent)
        target += GetLargePosition();
    else if (nOrigin == FromEnd)
        target += length;
    // Unsigned: a negative target also ends at the record's end.
    if (target > length)
        target = length;
    return SeekFile(m_pRecord->nBodyStart + target) - m_pRecord->nBodyStart;
}

std::uint32_t QMCFile::Seek(std::int32_t nOffset, std::uint32_t nOrigin)
{
    return static_cast<std::uint32_t>(SeekLarge(nOffset, nOrigin));
}

QSLStatus QMCFile::SetEndOfFile()
{
    if (!m_pFile || !m_pRecord)
        return eslErrGeneral;
    m_pRecord->nLength = GetLargePosition();
    return m_pFile->SetEndOfFile();
}

QSLStatus QMCFile::DescendRecord(const char* pszTag)
{
    if (!m_pFile || !m_pRecord)
        return eslErrGeneral;
    std::uint8_t head[kRecordHeaderBytes];
    std::uint64_t length;
    for (;;) {
        if (Read(head, sizeof head) != sizeof head)
            return eslErrGeneral;
        length = kit::LoadLE64(head + kRecordLength);
        if (!pszTag || std::memcmp(head + kRecordTag, pszTag, kTagBytes) == 0)
            break;
        // Skip the body of a record with another tag, never beyond the top record.
        std::uint64_t left = RemainingInRecord();
        std::uint64_t skip = length < left ? length : left;
        std::uint64_t next = GetLargePosition() + skip;
        if (SeekLarge(static_cast<std::int64_t>(next), FromBegin) != next)
            return eslErrGeneral;
    }
    RECORD_INFO* r = new RECORD_INFO;
    if (!r)
        return eslErrGeneral;
    r->nBodyStart = FilePosition();
    std::memcpy(r->tag, head + kRecordTag, kTagBytes);
    if (length == kLengthToEndOfFile) {
        std::uint64_t size = m_pFile->GetLargeLength();
        length = size > r->nBodyStart ? size - r->nBodyStart : 0;
    }
    // A record never reaches beyond the record that holds it, so every position derived from
    // stored lengths stays inside the file.
    std::uint64_t parentEnd = m_pRecord->nBodyStart + m_pRecord->nLength;
    std::uint64_t room = parentEnd > r->nBodyStart ? parentEnd - r->nBodyStart : 0;
    r->nLength = length < room ? length : room;
    r->pParent = m_pRecord;
    m_pRecord = r;
    return eslErrSuccess;
}

QSLStatus QMCFile::AscendRecord()
{
    if (!m_pRecord)
        return eslErrSuccess;
    SeekLarge(static_cast<std::int64_t>(m_pRecord->nLength), FromBegin);
    RECORD_INFO* r = m_pRecord;
    m_pRecord = r->pParent;
    delete r;
    return eslErrSuccess;
}

QSLFileObject* QMCFile::Duplicate()
{
    if (!m_pFile)
        return nullptr;
    QSLFileObject* dup = m_pFile->Duplicate();
    if (!dup)
        return nullptr;
    QMCFile* copy = new QMCFile;
    if (!copy) {
        delete dup;
        return nullptr;
    }
    copy->m_pFile = dup;
    copy->m_pOwnedCopy = dup;
    copy->m_openMode = m_openMode;
    std::memcpy(copy->m_header, m_header, sizeof m_header);
    RECORD_INFO** link = &copy->m_pRecord;
    for (const RECORD_INFO* r = m_pRecord; r; r = r->pParent) {
        RECORD_INFO* n = new RECORD_INFO(*r);
        if (!n) {
            delete copy;  // its destructor releases the records copied so far and dup
            return nullptr;
        }
        n->pParent = nullptr;
        *link = n;
        link = &n->pParent;
    }
    copy->SeekFile(FilePosition());
    return copy;
}
