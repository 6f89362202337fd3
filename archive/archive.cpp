// QRISAArchive: directory loading with bounded reads, name ordering, the directory stack, and
// entry opening and reading (an encoded entry through its EncodedEntryReader).
#include "archive/archive.h"

#include <cstring>

#include "description/utf8.h"
#include "file/memoryfile.h"
#include "kit/bytes.h"
#include "kit/memory.h"

QSL_IMPLEMENT_CLASS(QRISAArchive, QMCFile, "QRISAArchive")
QSL_IMPLEMENT_CLASS(QRISAArchive::EFileName, EString, "QRISAArchive::EFileName")
QSL_IMPLEMENT_CLASS(QRISAArchive::EDirectory, EObjArray, "QRISAArchive::EDirectory")

using namespace qmcformat;

namespace {

unsigned FoldByte(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32u : c; }

// A kit-heap copy of n bytes with a terminating zero, or null.
char* CopyText(const char* p, std::uint32_t n)
{
    char* out = static_cast<char*>(kit::Allocate(std::size_t(n) + 1));
    if (out) {
        if (n)
            std::memcpy(out, p, n);
        out[n] = 0;
    }
    return out;
}
}  // namespace

// ---- FILE_INFO -------------------------------------------------------------------------

void* QRISAArchive::FILE_INFO::operator new(std::size_t n) noexcept { return kit::Allocate(n); }

void QRISAArchive::FILE_INFO::operator delete(void* p) noexcept { kit::Free(p); }

QRISAArchive::FILE_INFO::~FILE_INFO()
{
    kit::Free(ptrExtraInfo);
    kit::Free(ptrFileName);
}

QRISAArchive::FILE_INFO* QRISAArchive::FILE_INFO::Clone() const
{
    FILE_INFO* c = new FILE_INFO;
    if (!c)
        return nullptr;
    c->nBytes = nBytes;
    c->dwAttribute = dwAttribute;
    c->dwEncodeType = dwEncodeType;
    c->nOffset = nOffset;
    c->ftFileTime = ftFileTime;
    c->dwExtraInfoBytes = dwExtraInfoBytes;
    c->dwFileNameLength = dwFileNameLength;
    if (ptrExtraInfo && dwExtraInfoBytes) {
        c->ptrExtraInfo = static_cast<std::uint8_t*>(kit::Allocate(dwExtraInfoBytes));
        if (!c->ptrExtraInfo) {
            delete c;
            return nullptr;
        }
        std::memcpy(c->ptrExtraInfo, ptrExtraInfo, dwExtraInfoBytes);
    }
    if (ptrFileName) {
        c->ptrFileName = CopyText(ptrFileName, std::uint32_t(std::strlen(ptrFileName)));
        if (!c->ptrFileName) {
            delete c;
            return nullptr;
        }
    }
    return c;
}

// ---- EFileName -------------------------------------------------------------------------

int QRISAArchive::EFileName::CompareTag(const EFileName& other) const
{
    const unsigned char* a = reinterpret_cast<const unsigned char*>(GetString());
    const unsigned char* b = reinterpret_cast<const unsigned char*>(other.GetString());
    const std::uint32_t n = GetLength(), m = other.GetLength();
    const std::uint32_t common = n < m ? n : m;
    // Equal bytes are equal folded: only bytes that differ are folded (names in one
    // directory mostly share a long beginning, looked at on every step of a search).
    for (std::uint32_t i = 0; i < common; ++i) {
        if (a[i] == b[i])
            continue;
        const unsigned ca = FoldByte(a[i]), cb = FoldByte(b[i]);
        if (ca != cb)
            return int(ca) - int(cb);
    }
    // Past the shorter name the other's bytes meet nothing (taken as zero).
    for (std::uint32_t i = common; i < n; ++i)
        if (a[i] != 0)
            return int(FoldByte(a[i]));
    return m == n ? 0 : -1;
}

// ---- QRISAArchive ----------------------------------------------------------------------

QRISAArchive::~QRISAArchive() { Close(); }

QSLStatus QRISAArchive::Open(QSLFileObject* pFile, const EDirectory* pDirectory)
{
    (void)pDirectory;  // only meaningful when creating, which the reader never does
    Close();
    QSLStatus st = QMCFile::Open(pFile);
    if (st != eslErrSuccess)
        return st;
    return LoadDirectory();
}

void QRISAArchive::Close()
{
    CloseFileEntry();
    m_encoded.Reset();
    while (m_pDirectory) {
        bool below = m_pDirectory->m_pParent != nullptr;
        PopDirectory(false);
        if (below)
            AscendRecord();
    }
    QMCFile::Close();
}

void QRISAArchive::PopDirectory(bool park)
{
    EDirectory* d = m_pDirectory;
    EDirectory* below = d->m_pParent;
    m_pDirectory = below;
    d->m_pParent = nullptr;
    const std::uint64_t weight = std::uint64_t(d->GetCount()) + 1;
    if (!park || !below || weight > kMaxParkedEntries - m_nParkedEntries) {
        DeleteDirectory(d);
        return;
    }
    d->m_pNextParked = nullptr;
    if (below->m_pParkedTail)
        below->m_pParkedTail->m_pNextParked = d;
    else
        below->m_pParkedHead = d;
    below->m_pParkedTail = d;
    m_nParkedEntries += weight;
}

QRISAArchive::EDirectory* QRISAArchive::Unpark()
{
    // Only a listing read from this same directory object and the same record (whose
    // bounds decide what the listing could read) is taken back. A walk enters the
    // subdirectories in the order it left them: the match is at the head.
    const RECORD_INFO* record = GetTopRecord();
    if (!m_pDirectory || !record)
        return nullptr;
    EDirectory* previous = nullptr;
    for (EDirectory* d = m_pDirectory->m_pParkedHead; d; previous = d, d = d->m_pNextParked) {
        if (d->m_nRecordStart != record->nBodyStart || d->m_nRecordLength != record->nLength)
            continue;
        (previous ? previous->m_pNextParked : m_pDirectory->m_pParkedHead) = d->m_pNextParked;
        if (m_pDirectory->m_pParkedTail == d)
            m_pDirectory->m_pParkedTail = previous;
        d->m_pNextParked = nullptr;
        m_nParkedEntries -= std::uint64_t(d->GetCount()) + 1;
        return d;
    }
    return nullptr;
}

void QRISAArchive::DeleteDirectory(EDirectory* d)
{
    // Without recursion: each freed listing hands its parked ones to the work list, all of
    // which are parked (d itself is not).
    d->m_pNextParked = nullptr;
    EDirectory* work = d;
    while (work) {
        EDirectory* current = work;
        work = current->m_pNextParked;
        if (current->m_pParkedHead) {
            current->m_pParkedTail->m_pNextParked = work;
            work = current->m_pParkedHead;
        }
        if (current != d)
            m_nParkedEntries -= std::uint64_t(current->GetCount()) + 1;
        delete current;
    }
}

// The rest of the top record's body, read ahead in pieces of up to kPiece bytes. Take and
// Remaining behave as the archive's own Read and RemainingInRecord would at the same point:
// a piece that comes back short while the record has more is a failing file, and from then
// on nothing more is handed out and the body counts as not ended.
class QRISAArchive::BodyReader
{
public:
    explicit BodyReader(QRISAArchive& archive) : m_archive(archive) {}
    ~BodyReader() { kit::Free(m_buffer); }
    BodyReader(const BodyReader&) = delete;
    BodyReader& operator=(const BodyReader&) = delete;

    std::uint64_t Remaining()
    {
        if (m_failed)
            return ~std::uint64_t(0);
        return (m_end - m_start) + m_archive.RemainingInRecord();
    }

    std::uint32_t Take(void* ptrBuffer, std::uint32_t nBytes)
    {
        std::uint8_t* out = static_cast<std::uint8_t*>(ptrBuffer);
        std::uint32_t done = 0;
        while (done < nBytes) {
            if (m_start == m_end && !Fill())
                break;
            std::uint32_t n = m_end - m_start;
            if (n > nBytes - done)
                n = nBytes - done;
            std::memcpy(out + done, m_buffer + m_start, n);
            m_start += n;
            done += n;
        }
        return done;
    }

private:
    static constexpr std::uint32_t kPiece = 1u << 20;

    bool Fill()
    {
        const std::uint64_t left = m_failed ? 0 : m_archive.RemainingInRecord();
        if (left == 0)
            return false;
        const std::uint32_t want = left < kPiece ? std::uint32_t(left) : kPiece;
        if (want > m_capacity) {
            // A small body takes a small buffer; a large one the whole piece at once.
            std::uint8_t* grown = static_cast<std::uint8_t*>(kit::Allocate(want));
            if (!grown) {
                m_failed = true;
                return false;
            }
            kit::Free(m_buffer);
            m_buffer = grown;
            m_capacity = want;
        }
        const std::uint32_t got = m_archive.QMCFile::Read(m_buffer, want);
        m_start = 0;
        m_end = got;
        if (got < want)
            m_failed = true;
        return got != 0;
    }

    QRISAArchive& m_archive;
    std::uint8_t* m_buffer = nullptr;
    std::uint32_t m_capacity = 0;
    std::uint32_t m_start = 0;
    std::uint32_t m_end = 0;
    bool m_failed = false;
};

QSLStatus QRISAArchive::LoadDirectory()
{
    // The record the listing lies in (the container's root record for the root directory).
    const RECORD_INFO* outer = GetTopRecord();
    const std::uint64_t recordStart = outer ? outer->nBodyStart : 0;
    const std::uint64_t recordLength = outer ? outer->nLength : 0;
    if (DescendRecord(nullptr) != eslErrSuccess)
        return eslErrGeneral;
    if (std::memcmp(GetTopRecord()->tag, kDirEntryTag, kTagBytes) != 0) {
        AscendRecord();
        return eslErrGeneral;
    }
    std::uint8_t word[kEntryCountBytes];
    if (Read(word, sizeof word) != sizeof word) {
        AscendRecord();
        return eslErrGeneral;
    }
    std::uint32_t count = kit::LoadLE32(word);
    EDirectory* dir = new EDirectory;
    if (!dir) {
        AscendRecord();
        return eslErrGeneral;
    }
    bool ok = true;
    // Every entry but a last one cut short takes at least its fixed fields, so the body
    // bounds what the count may reserve.
    std::uint64_t fit = RemainingInRecord() / kEntryFixedBytes + 1;
    if (!dir->Reserve(static_cast<std::uint32_t>(count < fit ? count : fit)))
        ok = false;
    // The body is read in large pieces and parsed from memory: one read for a directory of
    // any usual size rather than four per entry.
    BodyReader body(*this);
    for (std::uint32_t i = 0; ok && i < count; ++i) {
        // An entry that starts at the body's end: the body is too short for the count.
        if (body.Remaining() == 0) {
            ok = false;
            break;
        }
        // Fields beyond the body's end keep their zeros.
        // A read that stops before the body's end is a failing file, not a short body.
        std::uint8_t fixed[kEntryFixedBytes] = {};
        if (body.Take(fixed, sizeof fixed) != sizeof fixed && body.Remaining() != 0) {
            ok = false;
            break;
        }
        FILE_INFO* info = new FILE_INFO;
        if (!info) {
            ok = false;
            break;
        }
        info->nBytes = kit::LoadLE64(fixed + kEntryContentBytes);
        info->dwAttribute = kit::LoadLE32(fixed + kEntryAttribute);
        info->dwEncodeType = kit::LoadLE32(fixed + kEntryEncodeType);
        info->nOffset = kit::LoadLE64(fixed + kEntryOffset);
        info->ftFileTime = LoadEntryTime(fixed + kEntryTime);
        info->dwExtraInfoBytes = kit::LoadLE32(fixed + kEntryExtraBytes);
        if (info->dwExtraInfoBytes) {
            if (info->dwExtraInfoBytes > body.Remaining() ||
                !(info->ptrExtraInfo = static_cast<std::uint8_t*>(kit::Allocate(info->dwExtraInfoBytes))) ||
                body.Take(info->ptrExtraInfo, info->dwExtraInfoBytes) != info->dwExtraInfoBytes) {
                delete info;
                ok = false;
                break;
            }
        }
        std::uint8_t lengthWord[kEntryNameLengthBytes] = {};
        if (body.Take(lengthWord, sizeof lengthWord) != sizeof lengthWord && body.Remaining() != 0) {
            delete info;
            ok = false;
            break;
        }
        std::uint32_t stored = kit::LoadLE32(lengthWord);
        info->dwFileNameLength = 0;
        if (stored) {
            char* raw = nullptr;
            if (stored > body.Remaining() || !(raw = static_cast<char*>(kit::Allocate(std::size_t(stored) + 1))) ||
                body.Take(raw, stored) != stored) {
                kit::Free(raw);
                delete info;
                ok = false;
                break;
            }
            raw[stored] = 0;
            std::uint32_t n = std::uint32_t(std::strlen(raw));
            // A name held otherwise than stored (cut at a zero before its stored end, or a
            // UTF-8 name that the code page gives back as another name) gets length 0, so
            // that a caller sees that the two disagree.
            bool altered = n + 1 != stored;
            if (info->dwAttribute & attrUTF8Name) {
                const std::uint64_t failures = kit::AllocationFailures();
                EWideString wide;
                DecodeUtf8Lenient(raw, n, wide);
                for (std::uint32_t k = 0; k < wide.GetLength(); ++k)
                    altered = altered || wide[k] == 0;  // an overlong form of zero
                EString narrow(wide);
                // A character the code page lacks becomes '?' or a look-alike ('e' for 'é').
                altered = altered || !(EWideString(narrow) == wide);
                kit::Free(raw);
                n = narrow.GetLength();
                raw = CopyText(narrow.GetString(), n);
                if (!raw || kit::AllocationFailures() != failures) {  // a name cut short
                    kit::Free(raw);
                    delete info;
                    ok = false;
                    break;
                }
            }
            info->ptrFileName = raw;
            info->dwFileNameLength = altered ? 0 : n + 1;
        }
        // Entries written in order are appended; others go to their sorted place, before
        // any equal name.
        EFileName tag(info->GetName());
        if (tag.GetLength() != std::strlen(info->GetName())) {
            delete info;  // the name's copy failed: memory ran out
            ok = false;
            break;
        }
        std::uint32_t size = dir->GetSize();
        bool added = (size && dir->GetTagAt(size - 1).CompareTag(tag) > 0) ? dir->Add(tag, info)
                                                                           : dir->AddLast(tag, info);
        if (!added)
            ok = false;
    }
    AscendRecord();
    if (!ok) {
        delete dir;
        return eslErrGeneral;
    }
    dir->m_nRecordStart = recordStart;
    dir->m_nRecordLength = recordLength;
    dir->m_pParent = m_pDirectory;
    m_pDirectory = dir;
    return eslErrSuccess;
}

QSLStatus QRISAArchive::GetFileEntries(EDirectory& directory) const
{
    if (!m_pDirectory)
        return eslErrGeneral;
    for (std::uint32_t i = 0; i < m_pDirectory->GetSize(); ++i) {
        FILE_INFO* copy = m_pDirectory->GetValueAt(i)->Clone();
        if (!copy)
            return eslErrGeneral;
        EFileName tag(copy->GetName());
        if (tag.GetLength() != std::strlen(copy->GetName())) {
            delete copy;
            return eslErrGeneral;
        }
        if (!directory.SetTag(tag, copy))
            return eslErrGeneral;
    }
    return eslErrSuccess;
}

QSLStatus QRISAArchive::DescendDirectory(const char* pszName)
{
    CloseFileEntry();
    if (!m_pDirectory)
        return eslErrGeneral;
    const FILE_INFO* info = m_pDirectory->Lookup(pszName);
    if (!info || !info->IsDirectory())
        return eslErrGeneral;
    // A refused seek leaves the position elsewhere: the record there is not this entry's.
    if (SeekLarge(static_cast<std::int64_t>(info->nOffset), FromBegin) != info->nOffset ||
        DescendRecord(nullptr) != eslErrSuccess)
        return eslErrGeneral;
    if (EDirectory* parked = Unpark()) {
        parked->m_pParent = m_pDirectory;
        m_pDirectory = parked;
    } else if (LoadDirectory() != eslErrSuccess) {
        AscendRecord();
        return eslErrGeneral;
    }
    m_pDirectory->m_name = info->GetName();
    return eslErrSuccess;
}

QSLStatus QRISAArchive::AscendDirectory()
{
    CloseFileEntry();
    // The root stays current: its record is the container's root record.
    if (!m_pDirectory || !m_pDirectory->m_pParent)
        return eslErrSuccess;
    PopDirectory(true);
    return AscendRecord();
}

QSLStatus QRISAArchive::OpenFileEntry(const char* pszName, const char* pszPassword, std::uint32_t nStreaming)
{
    CloseFileEntry();
    if (!m_pDirectory)
        return eslErrGeneral;
    return OpenEntry(m_pDirectory->Lookup(pszName), pszPassword, nStreaming);
}

QSLStatus QRISAArchive::OpenFileEntryAt(std::uint32_t index, const char* pszPassword, std::uint32_t nStreaming)
{
    CloseFileEntry();
    if (!m_pDirectory || index >= m_pDirectory->GetCount())
        return eslErrGeneral;
    return OpenEntry(m_pDirectory->GetInfo(index), pszPassword, nStreaming);
}

QSLStatus QRISAArchive::OpenEntry(const FILE_INFO* info, const char* pszPassword, std::uint32_t nStreaming)
{
    if (!info || info->IsDirectory())
        return eslErrGeneral;
    // A refused seek leaves the position elsewhere: the record there is not this entry's.
    if (SeekLarge(static_cast<std::int64_t>(info->nOffset), FromBegin) != info->nOffset ||
        DescendRecord(nullptr) != eslErrSuccess)
        return eslErrGeneral;
    if (info->dwEncodeType != etRaw) {
        QSLStatus st = OpenEncodedEntry(*info, pszPassword, nStreaming);
        if (st != eslErrSuccess) {
            AscendRecord();
            return st;
        }
    }
    m_pOpenEntry = info;
    return eslErrSuccess;
}

QSLStatus QRISAArchive::CloseFileEntry()
{
    if (!m_pOpenEntry) {
        m_encoded.Reset();
        return eslErrSuccess;
    }
    QSLStatus st = eslErrSuccess;
    if (m_pOpenEntry->dwEncodeType != etRaw) {
        st = m_encoded.Close();
        ForgetFilePosition();  // the check may have read the record's end
    }
    m_pOpenEntry = nullptr;
    AscendRecord();
    return st;
}

bool QRISAArchive::GetEntryRecordAt(std::uint32_t index, std::uint64_t* pStart, std::uint64_t* pLength)
{
    if (m_pOpenEntry || !m_pDirectory || index >= m_pDirectory->GetCount())
        return false;
    const FILE_INFO* info = m_pDirectory->GetInfo(index);
    if (!info || info->IsDirectory() ||
        SeekLarge(static_cast<std::int64_t>(info->nOffset), FromBegin) != info->nOffset ||
        DescendRecord(nullptr) != eslErrSuccess)
        return false;
    const RECORD_INFO* record = GetTopRecord();
    *pStart = record->nBodyStart;
    *pLength = record->nLength;
    AscendRecord();
    return true;
}

bool QRISAArchive::GetOpenEntryRange(std::uint64_t* pStart, std::uint64_t* pLength) const
{
    const RECORD_INFO* record = GetTopRecord();
    if (!m_pOpenEntry || m_pOpenEntry->dwEncodeType != etRaw || m_encoded.WholeFile() || !record)
        return false;
    *pStart = record->nBodyStart;
    *pLength = record->nLength;
    return true;
}

// Whole-entry decoding's progress, told to OnProgress.
class QRISAArchive::Progress final : public archive::DecodeProgress
{
public:
    explicit Progress(QRISAArchive& archive) : m_archive(archive) {}
    QSLStatus OnDecoded(std::uint32_t nDone, std::uint32_t nTotal) override
    {
        return m_archive.OnProgress(nDone, nTotal);
    }

private:
    QRISAArchive& m_archive;
};

QSLStatus QRISAArchive::OpenEncodedEntry(const FILE_INFO& info, const char* pszPassword, std::uint32_t nStreaming)
{
    const archive::EncodeType* type = archive::FindEncodeType(info.dwEncodeType);
    const RECORD_INFO* record = GetTopRecord();
    if (!type || !record || !m_pFile) {
        m_encoded.Reset();
        return eslErrGeneral;
    }
    archive::EncodedEntrySource source;
    source.file = m_pFile;
    source.bodyStart = record->nBodyStart;
    source.bodyBytes = record->nLength;
    source.contentBytes = info.nBytes;
    source.extra = info.ptrExtraInfo;
    source.extraBytes = info.dwExtraInfoBytes;
    source.base = m_pDeltaBase;
    Progress progress(*this);
    const QSLStatus st = m_encoded.Open(*type, source, pszPassword, nStreaming == 0, &progress);
    ForgetFilePosition();  // the decoders moved the underlying file behind the container's back
    return st;
}

QSLStatus QRISAArchive::OnProgress(std::uint32_t nDone, std::uint32_t nTotal)
{
    (void)nDone;
    (void)nTotal;
    return eslErrSuccess;
}

QSLFileObject* QRISAArchive::OpenRelative(const char16_t* pwszName, std::uint32_t nMode)
{
    (void)nMode;
    if (!m_pDirectory || !pwszName)
        return nullptr;
    EString name(pwszName);
    const FILE_INFO* info = m_pDirectory->Lookup(name.GetString());
    if (!info)
        return nullptr;
    QMCFile* copy = static_cast<QMCFile*>(QMCFile::Duplicate());
    if (!copy)
        return nullptr;
    if (m_pOpenEntry)
        copy->AscendRecord();
    if (copy->SeekLarge(static_cast<std::int64_t>(info->nOffset), FromBegin) != info->nOffset ||
        copy->DescendRecord(nullptr) != eslErrSuccess) {
        delete copy;
        return nullptr;
    }
    return copy;
}

// ---- Reading the open entry -------------------------------------------------------------

std::uint32_t QRISAArchive::Read(void* ptrBuffer, std::uint32_t nBytes)
{
    if (EMemoryFile* whole = m_encoded.WholeFile())
        return whole->Read(ptrBuffer, nBytes);
    if (!m_encoded.IsStreaming())
        return QMCFile::Read(ptrBuffer, nBytes);
    const std::uint32_t got = m_encoded.Read(ptrBuffer, nBytes);
    ForgetFilePosition();  // the decoders moved the underlying file behind the container's back
    return got;
}

QSLFileObject* QRISAArchive::Duplicate()
{
    if (EMemoryFile* whole = m_encoded.WholeFile())
        return whole->Duplicate();
    return QMCFile::Duplicate();
}

std::uint64_t QRISAArchive::GetLargeLength()
{
    if (EMemoryFile* whole = m_encoded.WholeFile())
        return whole->GetLargeLength();
    return m_pOpenEntry ? m_pOpenEntry->nBytes : QMCFile::GetLargeLength();
}

std::uint32_t QRISAArchive::GetLength() { return static_cast<std::uint32_t>(GetLargeLength()); }

std::uint64_t QRISAArchive::SeekLarge(std::int64_t nOffset, std::uint32_t nOrigin)
{
    if (EMemoryFile* whole = m_encoded.WholeFile())
        return whole->SeekLarge(nOffset, nOrigin);
    // Moving the record under running decoders would corrupt their state: refused.
    if (m_encoded.IsStreaming())
        return m_encoded.Delivered();
    return QMCFile::SeekLarge(nOffset, nOrigin);
}

std::uint32_t QRISAArchive::Seek(std::int32_t nOffset, std::uint32_t nOrigin)
{
    if (EMemoryFile* whole = m_encoded.WholeFile())
        return whole->Seek(nOffset, nOrigin);
    return static_cast<std::uint32_t>(SeekLarge(nOffset, nOrigin));
}

std::uint64_t QRISAArchive::GetLargePosition()
{
    if (EMemoryFile* whole = m_encoded.WholeFile())
        return whole->GetLargePosition();
    if (m_encoded.IsStreaming())
        return m_encoded.Delivered();
    return QMCFile::GetLargePosition();
}

std::uint32_t QRISAArchive::GetPosition() { return static_cast<std::uint32_t>(GetLargePosition()); }
