// EStreamBuffer: a chain of heap chunks that reuses the free end of its tail block.
#include "file/streambuffer.h"

#include <cstring>

#include "file/fileobject.h"
#include "kit/memory.h"

// Queues bytes in a singly linked chain of heap chunks: data enters at the tail and leaves from
// the head. Write and ReadFromFile get room from PutBuffer, fill it, and only then add to the
// tail's count and to m_total, so the two must stay in step. Read frees each chunk as it empties,
// while GetBuffer shows queued bytes in one contiguous piece without consuming them. Nothing here
// takes a lock.
QSL_IMPLEMENT_CLASS(EStreamBuffer, QSLObject, "EStreamBuffer")

namespace {
constexpr std::uint32_t kReadPiece = 8192;
constexpr std::uint64_t kMaxBlock = 0xFFFFF000u;
}  // namespace

EStreamBuffer::~EStreamBuffer() { Clear(); }

void EStreamBuffer::Clear()
{
    for (CHUNK* c = m_head; c;) {
        CHUNK* next = c->next;
        kit::Free(c->data);
        kit::Free(c);
        c = next;
    }
    m_head = m_tail = nullptr;
    m_total = 0;
}

// Room for k more bytes: a bigger block (count + k rounded up to 4096) with the queued
// bytes copied to its start, or the queued bytes moved to the start of the present block.
bool EStreamBuffer::Prepare(CHUNK* c, std::uint32_t k)
{
    // Bytes already consumed before start count as room, since both branches bring the queued
    // bytes to offset 0. With 5000 queued and k = 8192, a block too small is replaced by one of
    // 16384.
    if (std::uint64_t(c->capacity) < std::uint64_t(c->count) + k) {
        std::uint64_t size = (std::uint64_t(c->count) + k + 4095) & ~std::uint64_t(4095);
        if (size > kMaxBlock)
            return false;
        std::uint8_t* p = static_cast<std::uint8_t*>(kit::Allocate(std::size_t(size)));
        if (!p)
            return false;
        if (c->count)
            std::memcpy(p, c->data + c->start, c->count);
        // Freed only after the new block exists and is filled, so a failed allocation leaves the
        // chunk as it was.
        kit::Free(c->data);
        c->data = p;
        c->capacity = std::uint32_t(size);
    } else if (c->start != 0 && c->count != 0) {
        std::memmove(c->data, c->data + c->start, c->count);
    }
    c->start = 0;
    return true;
}

EStreamBuffer::CHUNK* EStreamBuffer::NewChunk(std::uint32_t k)
{
    CHUNK* c = static_cast<CHUNK*>(kit::Allocate(sizeof(CHUNK)));
    if (!c)
        return nullptr;
    c->next = nullptr;
    c->data = nullptr;
    c->start = c->count = c->capacity = 0;
    if (!Prepare(c, k)) {
        kit::Free(c);
        return nullptr;
    }
    return c;
}

void* EStreamBuffer::PutBuffer(std::uint32_t n)
{
    // Enough capacity is known here, so Prepare at most slides the queued bytes down and never
    // reallocates.
    if (m_tail && m_tail->capacity - m_tail->count >= n) {
        if (!Prepare(m_tail, n))
            return nullptr;
        return m_tail->data + m_tail->count;
    }
    CHUNK* c = NewChunk(n);
    if (!c)
        return nullptr;
    if (m_tail)
        m_tail->next = c;
    else
        m_head = c;
    // The new chunk is linked with count 0; the caller adds what it really stored.
    m_tail = c;
    return c->data;
}

bool EStreamBuffer::Write(const void* ptrBuffer, std::uint32_t n)
{
    if (n == 0)
        return true;
    if (std::uint64_t(m_total) + n > 0xFFFFFFFFu)
        return false;
    void* p = PutBuffer(n);
    if (!p)
        return false;
    if (n)
        std::memcpy(p, ptrBuffer, n);
    m_tail->count += n;
    m_total += n;
    return true;
}

QSLStatus EStreamBuffer::ReadFromFile(QSLFileObject& file)
{
    for (;;) {
        if (std::uint64_t(m_total) + kReadPiece > 0xFFFFFFFFu)
            return eslErrGeneral;
        void* p = PutBuffer(kReadPiece);
        if (!p)
            return eslErrGeneral;
        std::uint32_t a = file.Read(p, kReadPiece);
        if (a > kReadPiece)
            a = kReadPiece;  // a file object that claims more than it was asked for
        m_tail->count += a;
        m_total += a;
        // A short read ends the loop. A source of exactly 8192 bytes takes a second pass that
        // reads 0 and leaves an empty tail chunk.
        if (a != kReadPiece)
            return eslErrSuccess;
    }
}

std::uint32_t EStreamBuffer::Read(void* ptrBuffer, std::uint32_t n)
{
    std::uint8_t* out = static_cast<std::uint8_t*>(ptrBuffer);
    std::uint32_t s = 0;
    while (s < n && m_head) {
        CHUNK* c = m_head;
        std::uint32_t m = c->count < n - s ? c->count : n - s;
        if (m)
            std::memcpy(out + s, c->data + c->start, m);
        c->start += m;
        c->count -= m;
        m_total -= m;
        s += m;
        // Also drops chunks that were empty from the start, which keeps the loop moving.
        if (c->count == 0) {
            m_head = c->next;
            if (!m_head)
                m_tail = nullptr;
            kit::Free(c->data);
            kit::Free(c);
        }
    }
    return s;
}

const void* EStreamBuffer::GetBuffer(std::uint32_t n, std::uint32_t* count)
{
    if (count)
        *count = 0;
    if (!m_head)
        return nullptr;
    if (n == 0 || n > m_total)
        n = m_total;
    // Chunks of 3000 and 5000 with n = 4000 become a new head of 4000 and a rest of 4000.
    if (m_head->count < n) {
        CHUNK* c = NewChunk(n);
        if (!c)
            return nullptr;
        Read(c->data, n);
        c->count = n;
        // Read took these n bytes off the total; they are queued again.
        m_total += n;
        c->next = m_head;
        m_head = c;
        // Read clears m_tail when it drains the whole chain.
        if (!m_tail)
            m_tail = c;
    }
    if (count)
        *count = n < m_head->count ? n : m_head->count;
    return m_head->data + m_head->start;
}
