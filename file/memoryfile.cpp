// EMemoryFile: reads, writes and seeks over one heap block that grows by half again.
#include "file/memoryfile.h"

#include <cstring>

#include "kit/heap/heap.h"
#include "kit/memory.h"

QSL_IMPLEMENT_CLASS(EMemoryFile, QSLFileObject, "EMemoryFile")

namespace {
// The largest block the kit heap can be asked for.
constexpr std::uint64_t kMaxBlock = 0xFFFFF000u;
}  // namespace

EMemoryFile::~EMemoryFile() { Drop(); }

void EMemoryFile::Drop()
{
    if (m_buffer && (m_openMode & modeWrite))
        kit::Free(m_buffer);
    m_buffer = nullptr;
    m_length = m_position = m_capacity = 0;
}

QSLStatus EMemoryFile::Create(std::uint32_t nCapacity)
{
    plat::Guard g(m_cs);
    Drop();
    m_openMode = 0;
    m_buffer = static_cast<std::uint8_t*>(kit::Allocate(nCapacity ? nCapacity : 1));
    if (!m_buffer)
        return eslErrGeneral;
    m_capacity = nCapacity;
    m_openMode = modeCreate | modeRead | modeWrite;
    return eslErrSuccess;
}

// New capacity: (end + capacity / 2 + n + 4095) rounded down to 4096. Computed in 64 bits;
// when that passes what the heap can give, the block is cut to the largest size that
// still covers end.
bool EMemoryFile::Cover(std::uint32_t end, std::uint32_t n)
{
    if (end <= m_capacity)
        return true;
    if (!(m_openMode & modeWrite)) {
        if (m_buffer || m_openMode)
            return false;  // a foreign or closed buffer is never grown
        if (Create(0) != eslErrSuccess)
            return false;
    }
    std::uint64_t want = (std::uint64_t(end) + m_capacity / 2 + n + 4095) & ~std::uint64_t(4095);
    if (want > kMaxBlock)
        want = kMaxBlock;
    if (want < end)
        return false;
    // The heap may hand out a block longer than asked for. When it already covers want,
    // the request is for the whole block: that keeps it where it is (same size) and
    // claims all of it, where asking for want could give the room beyond back.
    std::uint32_t length = m_buffer ? qslHeapGetLength(nullptr, m_buffer) : 0;
    void* p = kit::Reallocate(m_buffer, length != 0xFFFFFFFFu && length >= want ? length : std::size_t(want));
    if (!p)
        return false;
    m_buffer = static_cast<std::uint8_t*>(p);
    m_capacity = std::uint32_t(want);
    return true;
}

std::uint32_t EMemoryFile::Read(void* ptrBuffer, std::uint32_t nBytes)
{
    plat::Guard g(m_cs);
    if (m_position >= m_length)
        return 0;
    if (nBytes > m_length - m_position)
        nBytes = m_length - m_position;
    if (nBytes)
        std::memcpy(ptrBuffer, m_buffer + m_position, nBytes);
    m_position += nBytes;
    return nBytes;
}

std::uint32_t EMemoryFile::Write(const void* ptrBuffer, std::uint32_t nBytes)
{
    plat::Guard g(m_cs);
    std::uint64_t end = std::uint64_t(m_position) + nBytes;
    if (end > 0xFFFFFFFFu)
        return 0;
    if (end > m_length) {
        if (!Cover(std::uint32_t(end), nBytes))
            return 0;
        // Bytes between the old length and a position beyond it read as zeros.
        if (m_position > m_length)
            std::memset(m_buffer + m_length, 0, m_position - m_length);
        m_length = std::uint32_t(end);
    }
    if (nBytes)
        std::memcpy(m_buffer + m_position, ptrBuffer, nBytes);
    m_position = std::uint32_t(end);
    return nBytes;
}

std::uint32_t EMemoryFile::Seek(std::int32_t nOffset, std::uint32_t nOrigin)
{
    plat::Guard g(m_cs);
    std::int64_t pos;
    switch (nOrigin) {
    case FromBegin:
        pos = nOffset;
        break;
    case FromCurrent:
        pos = std::int64_t(m_position) + nOffset;
        break;
    case FromEnd:
        pos = std::int64_t(m_length) + nOffset;
        break;
    default:
        return m_position;
    }
    if (pos < 0)
        pos = 0;
    if (pos > 0xFFFFFFFF)
        return m_position;
    std::uint32_t p = std::uint32_t(pos);
    if (p > m_length && (m_openMode & modeWrite)) {
        if (!Cover(p, 0))
            return m_position;
        std::memset(m_buffer + m_length, 0, p - m_length);
        m_length = p;
    }
    m_position = p;
    return m_position;
}

std::uint32_t EMemoryFile::GetLength() { return m_length; }

std::uint32_t EMemoryFile::GetPosition() { return m_position; }

QSLStatus EMemoryFile::SetEndOfFile()
{
    // Only a read-only file can stand beyond its end; its length never passes its buffer.
    if (m_position > m_length)
        return eslErrGeneral;
    m_length = m_position;
    return eslErrSuccess;
}

QSLFileObject* EMemoryFile::Duplicate()
{
    plat::Guard g(m_cs);
    EMemoryFile* copy = new EMemoryFile;
    if (!copy)
        return nullptr;
    if (copy->Create(m_length) != eslErrSuccess || copy->Write(m_buffer, m_length) != m_length) {
        delete copy;
        return nullptr;
    }
    copy->Seek(0, FromBegin);
    return copy;
}
