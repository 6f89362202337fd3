// A file object whose content is one growable block of the kit heap.
#pragma once

#include <cstdint>

#include "file/fileobject.h"

// The content is limited to 4 GiB - 1 bytes: a write or a seek that would pass that limit
// fails (writes nothing, leaves the position) instead of wrapping.
class EMemoryFile : public QSLFileObject
{
    QSL_DECLARE_CLASS(EMemoryFile)
public:
    EMemoryFile() = default;
    ~EMemoryFile() override;
    EMemoryFile(const EMemoryFile&) = delete;
    EMemoryFile& operator=(const EMemoryFile&) = delete;

    // Drops the content and allocates an owned, empty buffer of the given capacity;
    // the file is then open for reading and writing. 0, or 1 when the heap fails.
    QSLStatus Create(std::uint32_t nCapacity);

    QSLFileObject* Duplicate() override;
    std::uint32_t Read(void* ptrBuffer, std::uint32_t nBytes) override;
    std::uint32_t Write(const void* ptrBuffer, std::uint32_t nBytes) override;
    std::uint32_t GetLength() override;
    std::uint32_t Seek(std::int32_t nOffset, std::uint32_t nOrigin) override;
    std::uint32_t GetPosition() override;
    QSLStatus SetEndOfFile() override;

    // The content bytes (GetLength() of them), valid until the next write or seek.
    const std::uint8_t* GetData() const { return m_buffer; }
    std::uint32_t GetCapacity() const { return m_capacity; }

private:
    // Makes the buffer cover end bytes, growing as a write of n bytes would.
    bool Cover(std::uint32_t end, std::uint32_t n);
    void Drop();

    std::uint8_t* m_buffer = nullptr;
    std::uint32_t m_length = 0;
    std::uint32_t m_position = 0;
    std::uint32_t m_capacity = 0;
};
