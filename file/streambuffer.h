// A first-in first-out byte queue in heap blocks rounded to 4 KiB, also used as scratch memory.
#pragma once

#include <cstdint>

#include "kit/object.h"
#include "kit/status.h"

class QSLFileObject;

class EStreamBuffer : public QSLObject
{
    QSL_DECLARE_CLASS(EStreamBuffer)
public:
    EStreamBuffer() = default;
    ~EStreamBuffer() override;
    EStreamBuffer(const EStreamBuffer&) = delete;
    EStreamBuffer& operator=(const EStreamBuffer&) = delete;

    // n writable bytes after the queued bytes of the tail chunk; writing there queues
    // nothing. Valid until the next operation on the buffer. Null when the heap fails.
    void* PutBuffer(std::uint32_t n);
    // Appends everything the file delivers from its position to its end. 0, or 1 when
    // memory ran out or the queue would pass 4 GiB - 1 bytes (what was read stays queued).
    QSLStatus ReadFromFile(QSLFileObject& file);
    // A contiguous view of the first n queued bytes (all of them for n = 0 or n > total),
    // without removing them; *count receives the bytes in view. Null when nothing is queued.
    const void* GetBuffer(std::uint32_t n, std::uint32_t* count);
    // Removes up to n bytes from the front into buffer; returns the bytes copied.
    std::uint32_t Read(void* ptrBuffer, std::uint32_t n);

    // Queues n bytes at the end; false when memory ran out.
    bool Write(const void* ptrBuffer, std::uint32_t n);
    // Frees every chunk.
    void Clear();
    std::uint32_t GetTotal() const { return m_total; }

private:
    struct CHUNK
    {
        CHUNK* next;
        std::uint8_t* data;
        std::uint32_t start;
        std::uint32_t count;
        std::uint32_t capacity;
    };
    static bool Prepare(CHUNK* c, std::uint32_t k);
    CHUNK* NewChunk(std::uint32_t k);

    CHUNK* m_head = nullptr;
    CHUNK* m_tail = nullptr;
    std::uint32_t m_total = 0;
};
