// Finds a resource in a PE image file and views its bytes as a read-only file object.
#include "archive/exeimage.h"

#include <cstring>

#include "archive/pe.h"
#include "kit/bytes.h"
#include "kit/memory.h"
#include "kit/string.h"

QSL_IMPLEMENT_CLASS(EXEImageFileObject, QSLFileObject, "EXEImageFileObject")

const char EXEImageFileObject::kErrNotPEImage[] = "有効な PE イメージファイルではありません。";
const char EXEImageFileObject::kErrNotOpened[] = "OpenPEImageFile 関数でイメージファイルが開かれていません。";
const char EXEImageFileObject::kErrNoResourceSection[] = "リソースセクションがありません。";
const char EXEImageFileObject::kErrTypeNotFound[] = "リソースタイプが見つかりません。";
const char EXEImageFileObject::kErrNameNotFound[] = "リソース識別子が見つかりません。";
const char EXEImageFileObject::kErrLanguageNotFound[] = "言語識別子が見つかりません。";
const char EXEImageFileObject::kErrBadDataEntry[] = "データエントリが不正です。";
const char EXEImageFileObject::kErrDataNotFound[] = "リソースデータが見つかりませんでした。";

namespace {

using pe::kResHighBit;
using pe::kSecPointerToRawData;
using pe::kSecSizeOfRawData;
using pe::kSecVirtualAddress;

// A real resource tree has a few thousand entries; a tree whose walk visits more than this
// is built to make the walk endless (entries pointing back up the tree) and is refused.
constexpr std::uint32_t kMaxScannedEntries = 1u << 18;
// Bytes of the resource section read in one go for the scan.
constexpr std::uint32_t kScanPiece = 64u << 10;
// Upper bound of the in-memory copy of the image head.
constexpr std::uint32_t kMaxHeadSize = 256u << 20;


// Reads at absolute offsets of the source through one window of up to kScanPiece bytes,
// moved to a request that falls outside it: a resource directory (a few kilobytes at the
// section's start, as linkers place it) is read in one piece, and a large or scattered one
// in a few, never the resource data after it. A tree spread so widely that the window
// keeps moving is read piece by piece after kMaxMoves moves (each request straight from
// the source), so a hostile one costs small reads rather than a piece per entry.
class SourceReader
{
public:
    SourceReader(QSLFileObject* src, std::uint64_t length) : m_src(src), m_length(length) {}
    ~SourceReader() { kit::Free(m_window); }
    SourceReader(const SourceReader&) = delete;
    SourceReader& operator=(const SourceReader&) = delete;

    // True when all n bytes at off were read.
    bool ReadAt(std::uint64_t off, void* dst, std::uint32_t n)
    {
        if (!kit::RangeFits(m_length, off, n))
            return false;
        if (!InWindow(off, n) && n <= kScanPiece && m_moves < kMaxMoves) {
            ++m_moves;
            Load(off);
        }
        if (InWindow(off, n)) {
            std::memcpy(dst, m_window + (off - m_windowStart), n);
            return true;
        }
        if (m_src->SeekLarge(std::int64_t(off), FromBegin) != off)
            return false;
        return m_src->Read(dst, n) == n;
    }

private:
    bool InWindow(std::uint64_t off, std::uint32_t n) const
    {
        return m_window && off >= m_windowStart && off - m_windowStart <= m_windowSize &&
               n <= m_windowSize - (off - m_windowStart);
    }

    void Load(std::uint64_t start)
    {
        std::uint32_t n = m_length - start < kScanPiece ? std::uint32_t(m_length - start) : kScanPiece;
        if (!m_window)
            m_window = static_cast<std::uint8_t*>(kit::Allocate(kScanPiece));
        m_windowSize = 0;
        if (!m_window || m_src->SeekLarge(std::int64_t(start), FromBegin) != start)
            return;
        m_windowStart = start;
        m_windowSize = m_src->Read(m_window, n);
    }

    QSLFileObject* m_src;
    std::uint64_t m_length;
    static constexpr std::uint32_t kMaxMoves = 64;
    std::uint8_t* m_window = nullptr;
    std::uint64_t m_windowStart = 0;
    std::uint32_t m_windowSize = 0;
    std::uint32_t m_moves = 0;
};

// The cursor the shared header reading takes, over the source file: each request is read
// from the file, at most kMaxRequest bytes, and checked against the file's length.
class FileCursor
{
public:
    FileCursor(QSLFileObject* src, std::uint64_t length) : m_src(src), m_length(length) {}

    bool Fits(std::uint64_t offset, std::uint64_t n) const { return kit::RangeFits(m_length, offset, n); }
    // The n bytes at offset, valid until the next request; null when they cannot be read.
    const std::uint8_t* BytesAt(std::uint64_t offset, std::uint64_t n)
    {
        if (n > sizeof m_buf || !Fits(offset, n) || m_src->SeekLarge(std::int64_t(offset), FromBegin) != offset ||
            m_src->Read(m_buf, std::uint32_t(n)) != n)
            return nullptr;
        return m_buf;
    }
    std::uint16_t U16At(std::uint64_t offset)
    {
        const std::uint8_t* p = BytesAt(offset, 2);
        return p ? kit::LoadLE16(p) : 0;
    }
    std::uint32_t U32At(std::uint64_t offset)
    {
        const std::uint8_t* p = BytesAt(offset, 4);
        return p ? kit::LoadLE32(p) : 0;
    }

private:
    static constexpr std::uint32_t kMaxRequest = pe::kSectionHeaderBytes;
    QSLFileObject* m_src;
    std::uint64_t m_length;
    std::uint8_t m_buf[kMaxRequest];
};

// Walk of the three directory levels (type, name, language) that finds the earliest byte
// of resource data in the file.
struct DataScan
{
    SourceReader* reader;
    std::uint64_t sectionStart;   // PointerToRawData
    std::uint32_t virtualAddress; // VirtualAddress
    std::uint32_t budget = kMaxScannedEntries;
    bool exhausted = false;
    std::uint32_t dataEntries = 0;
    std::uint64_t earliest = 0x7FFFFFFF;

    void Directory(std::uint32_t offset, int level)
    {
        std::uint8_t head[pe::kResTableBytes];
        const std::uint64_t at = sectionStart + offset;
        if (!reader->ReadAt(at, head, sizeof head))
            return;
        const std::uint32_t count = pe::TableEntryCount(head);
        std::uint8_t probe[1];
        if (count && !reader->ReadAt(at + pe::kResTableBytes + std::uint64_t(count) * pe::kResEntryBytes - 1, probe, 1))
            return;  // the entry array cannot be read in full
        for (std::uint32_t i = 0; i < count; ++i) {
            if (budget == 0) {
                exhausted = true;
                return;
            }
            --budget;
            std::uint8_t entry[pe::kResEntryBytes];
            if (!reader->ReadAt(at + pe::kResTableBytes + std::uint64_t(i) * pe::kResEntryBytes, entry, sizeof entry))
                return;
            const std::uint32_t target = kit::LoadLE32(entry + 4) & ~kResHighBit;
            if (level < 2) {
                Directory(target, level + 1);
                if (exhausted)
                    return;
                continue;
            }
            std::uint8_t data[pe::kResDataEntryBytes];
            if (!reader->ReadAt(sectionStart + target, data, sizeof data))
                continue;
            ++dataEntries;
            const std::int64_t pos = std::int64_t(kit::LoadLE32(data)) - virtualAddress + std::int64_t(sectionStart);
            if (pos >= 0 && std::uint64_t(pos) < earliest)
                earliest = std::uint64_t(pos);
        }
    }
};

enum class Lookup
{
    Found,
    NotFound,
    OutsideHead,
};

// A resource type or name to look for: an ID, or UTF-16 text.
struct ResourceKey
{
    bool isId;
    std::uint16_t id;
    EWideString text;
};

ResourceKey MakeKey(const char* p)
{
    ResourceKey k;
    const std::uintptr_t v = reinterpret_cast<std::uintptr_t>(p);
    k.isId = (v >> 16) == 0;
    k.id = std::uint16_t(v);
    if (!k.isId)
        k.text = EWideString(p);
    return k;
}

}  // namespace

EXEImageFileObject::~EXEImageFileObject() { Close(); }

void EXEImageFileObject::Close()
{
    kit::Free(m_head);
    m_head = nullptr;
    m_headSize = 0;
    m_source = nullptr;
    m_fileLength = 0;
    m_fileHeader = m_optionalHeader = m_sectionTable = m_resourceSection = nullptr;
    m_dataOffset = m_dataSize = 0;
}

QSLStatus EXEImageFileObject::FailOpen()
{
    kit::Free(m_head);
    m_head = nullptr;
    m_headSize = 0;
    m_fileHeader = m_optionalHeader = m_sectionTable = m_resourceSection = nullptr;
    return qslTextStatus(kErrNotPEImage);
}

QSLStatus EXEImageFileObject::OpenPEImageFile(QSLFileObject* file)
{
    Close();
    if (!file)
        return qslTextStatus(kErrNotPEImage);
    m_source = file;
    m_openMode = modeRead;
    m_fileLength = file->GetLength();
    const std::uint64_t length = m_fileLength;

    // The DOS header is read where the source stands; only its new-header offset is used.
    std::uint8_t dos[pe::kDosHeaderBytes];
    if (file->Read(dos, sizeof dos) != sizeof dos)
        return FailOpen();
    const std::uint32_t peOffset = kit::LoadLE32(dos + pe::kDosNewHeader);
    if (length < std::uint64_t(peOffset) + 228)
        return FailOpen();

    FileCursor in(file, length);
    pe::Headers h;
    if (pe::ReadNtHeaders(in, peOffset, &h) != pe::ImageError::None || h.sectionCount == 0)
        return FailOpen();
    const int resourceIndex = pe::FindResourceSection(in, h);
    if (resourceIndex < 0)
        return FailOpen();
    const std::uint64_t sectionTable = h.sectionTable;
    const std::uint64_t resourcePos = h.Section(std::uint32_t(resourceIndex));
    std::uint8_t section[pe::kSectionHeaderBytes];
    const std::uint8_t* header = in.BytesAt(resourcePos, sizeof section);
    if (!header)
        return FailOpen();
    std::memcpy(section, header, sizeof section);

    // Everything before the earliest resource data byte is copied; the directory is there.
    const std::uint32_t rawPointer = kit::LoadLE32(section + kSecPointerToRawData);
    std::uint64_t earliest;
    {
        SourceReader reader(file, length);
        DataScan scan;
        scan.reader = &reader;
        scan.sectionStart = rawPointer;
        scan.virtualAddress = kit::LoadLE32(section + kSecVirtualAddress);
        scan.Directory(0, 0);
        if (scan.exhausted || scan.dataEntries == 0)
            return FailOpen();
        earliest = scan.earliest;
    }
    // Data placed beyond the end of the file leaves the whole file as the head.
    const std::uint64_t headSize = earliest < length ? earliest : length;
    if (headSize > kMaxHeadSize || headSize < resourcePos + pe::kSectionHeaderBytes)
        return FailOpen();
    m_head = static_cast<std::uint8_t*>(kit::Allocate(std::size_t(headSize)));
    if (!m_head)
        return FailOpen();
    m_headSize = std::uint32_t(headSize);
    if (file->SeekLarge(0, FromBegin) != 0 || file->Read(m_head, m_headSize) != m_headSize)
        return FailOpen();
    m_fileHeader = m_head + peOffset + pe::kSignatureBytes;
    m_optionalHeader = m_fileHeader + pe::kFileHeaderBytes;
    m_sectionTable = m_head + sectionTable;
    m_resourceSection = m_head + resourcePos;
    return eslErrSuccess;
}

QSLStatus EXEImageFileObject::OpenResource(const char* type, const char* name, std::uint16_t language)
{
    if (!m_source)
        return qslTextStatus(kErrNotOpened);
    if (!m_resourceSection)
        return qslTextStatus(kErrNoResourceSection);
    const std::uint64_t root = kit::LoadLE32(m_resourceSection + kSecPointerToRawData);
    const std::uint32_t virtualAddress = kit::LoadLE32(m_resourceSection + kSecVirtualAddress);
    const std::uint32_t rawSize = kit::LoadLE32(m_resourceSection + kSecSizeOfRawData);
    const std::uint64_t headSize = m_headSize;
    auto inHead = [headSize](std::uint64_t off, std::uint64_t n) { return kit::RangeFits(headSize, off, n); };

    // Finds the first entry of the directory at `dir` that matches; *target gets its
    // offset word without the subdirectory bit. A null key takes the first entry.
    auto find = [&](std::uint32_t dir, const ResourceKey* key, std::uint32_t* target) {
        const std::uint64_t at = root + dir;
        if (!inHead(at, pe::kResTableBytes))
            return Lookup::OutsideHead;
        const std::uint32_t count = pe::TableEntryCount(m_head + at);
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint64_t e = at + pe::kResTableBytes + std::uint64_t(i) * pe::kResEntryBytes;
            if (!inHead(e, pe::kResEntryBytes))
                return Lookup::OutsideHead;
            const std::uint32_t nameWord = kit::LoadLE32(m_head + e);
            bool match;
            if (!key) {
                match = true;
            } else if (key->isId) {
                match = nameWord == key->id;
            } else if (!(nameWord & kResHighBit)) {
                match = false;
            } else {
                const std::uint64_t s = root + (nameWord & ~kResHighBit);
                if (!inHead(s, 2))
                    return Lookup::OutsideHead;
                const std::uint32_t n = kit::LoadLE16(m_head + s);
                if (!inHead(s + 2, std::uint64_t(n) * 2))
                    return Lookup::OutsideHead;
                match = n == key->text.GetLength();
                for (std::uint32_t c = 0; match && c < n; ++c)
                    match = kit::LoadLE16(m_head + s + 2 + c * 2) == key->text[c];
            }
            if (match) {
                *target = kit::LoadLE32(m_head + e + 4) & ~kResHighBit;
                return Lookup::Found;
            }
        }
        return Lookup::NotFound;
    };

    const ResourceKey typeKey = MakeKey(type);
    const ResourceKey nameKey = MakeKey(name);
    ResourceKey langKey;
    langKey.isId = true;
    langKey.id = language;

    std::uint32_t typeDir, nameDir, dataEntry;
    switch (find(0, &typeKey, &typeDir)) {
    case Lookup::OutsideHead: return qslTextStatus(kErrDataNotFound);
    case Lookup::NotFound: return qslTextStatus(kErrTypeNotFound);
    case Lookup::Found: break;
    }
    switch (find(typeDir, &nameKey, &nameDir)) {
    case Lookup::OutsideHead: return qslTextStatus(kErrDataNotFound);
    case Lookup::NotFound: return qslTextStatus(kErrNameNotFound);
    case Lookup::Found: break;
    }
    switch (find(nameDir, language ? &langKey : nullptr, &dataEntry)) {
    case Lookup::OutsideHead: return qslTextStatus(kErrDataNotFound);
    case Lookup::NotFound: return qslTextStatus(kErrLanguageNotFound);
    case Lookup::Found: break;
    }

    const std::uint64_t d = root + dataEntry;
    if (!inHead(d, pe::kResDataEntryBytes))
        return qslTextStatus(kErrDataNotFound);
    const std::uint32_t rva = kit::LoadLE32(m_head + d);
    const std::uint32_t size = kit::LoadLE32(m_head + d + 4);
    // The data must lie inside the section's raw data (checked without wrapping).
    if (rva < virtualAddress || std::uint64_t(rva - virtualAddress) + size > rawSize)
        return qslTextStatus(kErrBadDataEntry);
    const std::uint64_t offset = root + (rva - virtualAddress);
    if (offset + size > 0xFFFFFFFFu)
        return qslTextStatus(kErrBadDataEntry);
    // A section may claim more raw data than the file holds; bytes the file does not have
    // are no resource (a view of them would end early and read as a damaged payload).
    if (offset + size > m_fileLength)
        return qslTextStatus(kErrBadDataEntry);
    m_dataOffset = std::uint32_t(offset);
    m_dataSize = size;
    m_source->SeekLarge(std::int64_t(offset), FromBegin);
    return eslErrSuccess;
}

std::int64_t EXEImageFileObject::ViewPosition()
{
    return std::int64_t(m_source->GetLargePosition()) - std::int64_t(m_dataOffset);
}

std::uint32_t EXEImageFileObject::Read(void* ptrBuffer, std::uint32_t nBytes)
{
    if (!m_source || (m_dataOffset == 0 && m_dataSize == 0))
        return 0;
    const std::int64_t p = ViewPosition();
    // A source moved outside the range (by its owner) gives nothing rather than bytes
    // that do not belong to the resource.
    if (p < 0 || p >= std::int64_t(m_dataSize))
        return 0;
    if (std::uint64_t(p) + nBytes > m_dataSize)
        nBytes = std::uint32_t(m_dataSize - p);
    return m_source->Read(ptrBuffer, nBytes);
}

std::uint32_t EXEImageFileObject::Seek(std::int32_t nOffset, std::uint32_t nOrigin)
{
    if (!m_source || (m_dataOffset == 0 && m_dataSize == 0))
        return 0;
    std::int64_t target = nOffset;
    if (nOrigin == FromCurrent)
        target += ViewPosition();
    else if (nOrigin == FromEnd)
        target += m_dataSize;
    if (target < 0)
        target = 0;
    if (target > std::int64_t(m_dataSize))
        target = m_dataSize;
    const std::uint64_t r = m_source->SeekLarge(std::int64_t(m_dataOffset) + target, FromBegin);
    return r < m_dataOffset ? 0 : std::uint32_t(r - m_dataOffset);
}

std::uint32_t EXEImageFileObject::GetPosition()
{
    if (!m_source || (m_dataOffset == 0 && m_dataSize == 0))
        return 0;
    const std::int64_t p = ViewPosition();
    return p < 0 ? 0 : std::uint32_t(p);
}
