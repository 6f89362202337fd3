// Little-endian loads and stores, and one bounded reader over a byte range whose failure is
// sticky, for every binary format the kit reads or writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kit {

inline std::uint16_t LoadLE16(const void* p)
{
    const std::uint8_t* b = static_cast<const std::uint8_t*>(p);
    return std::uint16_t(b[0] | b[1] << 8);
}

inline std::uint32_t LoadLE32(const void* p)
{
    const std::uint8_t* b = static_cast<const std::uint8_t*>(p);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

inline std::uint64_t LoadLE64(const void* p)
{
    const std::uint8_t* b = static_cast<const std::uint8_t*>(p);
    return LoadLE32(b) | std::uint64_t(LoadLE32(b + 4)) << 32;
}

inline void StoreLE16(void* p, std::uint16_t v)
{
    std::uint8_t* b = static_cast<std::uint8_t*>(p);
    b[0] = std::uint8_t(v);
    b[1] = std::uint8_t(v >> 8);
}

inline void StoreLE32(void* p, std::uint32_t v)
{
    std::uint8_t* b = static_cast<std::uint8_t*>(p);
    for (int i = 0; i < 4; ++i)
        b[i] = std::uint8_t(v >> (8 * i));
}

inline void StoreLE64(void* p, std::uint64_t v)
{
    std::uint8_t* b = static_cast<std::uint8_t*>(p);
    StoreLE32(b, std::uint32_t(v));
    StoreLE32(b + 4, std::uint32_t(v >> 32));
}

// True when n bytes at offset lie inside a range of size bytes, computed without wrapping.
constexpr bool RangeFits(std::uint64_t size, std::uint64_t offset, std::uint64_t n)
{
    return offset <= size && n <= size - offset;
}

// Reads little-endian values from a byte range, at given offsets or in sequence. A read that
// does not lie wholly inside the range yields zeros and sets the failure flag, which stays
// set: a parser reads a whole structure and checks Ok() once.
class ByteCursor
{
public:
    ByteCursor(const void* data, std::size_t size) : m_data(static_cast<const std::uint8_t*>(data)), m_size(size) {}

    bool Ok() const { return !m_failed; }
    void Fail() { m_failed = true; }
    std::size_t Size() const { return m_size; }
    std::size_t Position() const { return m_pos; }
    std::size_t Remaining() const { return m_size - m_pos; }
    bool Fits(std::uint64_t offset, std::uint64_t n) const { return RangeFits(m_size, offset, n); }

    // The n bytes at offset, or null (and failed) when they do not fit.
    const std::uint8_t* BytesAt(std::uint64_t offset, std::uint64_t n)
    {
        if (!Fits(offset, n)) {
            m_failed = true;
            return nullptr;
        }
        return m_data + offset;
    }
    std::uint8_t U8At(std::uint64_t offset)
    {
        const std::uint8_t* p = BytesAt(offset, 1);
        return p ? *p : 0;
    }
    std::uint16_t U16At(std::uint64_t offset)
    {
        const std::uint8_t* p = BytesAt(offset, 2);
        return p ? LoadLE16(p) : 0;
    }
    std::uint32_t U32At(std::uint64_t offset)
    {
        const std::uint8_t* p = BytesAt(offset, 4);
        return p ? LoadLE32(p) : 0;
    }
    std::uint64_t U64At(std::uint64_t offset)
    {
        const std::uint8_t* p = BytesAt(offset, 8);
        return p ? LoadLE64(p) : 0;
    }

    // Sequential reads from the current position; a failed read leaves the position.
    void Seek(std::uint64_t offset)
    {
        if (offset > m_size)
            m_failed = true;
        else
            m_pos = std::size_t(offset);
    }
    const std::uint8_t* Bytes(std::uint64_t n)
    {
        const std::uint8_t* p = BytesAt(m_pos, n);
        if (p)
            m_pos += std::size_t(n);
        return p;
    }
    bool Copy(void* dst, std::uint64_t n)
    {
        const std::uint8_t* p = Bytes(n);
        if (p && n)
            std::memcpy(dst, p, std::size_t(n));
        return p != nullptr;
    }
    std::uint8_t U8()
    {
        const std::uint8_t* p = Bytes(1);
        return p ? *p : 0;
    }
    std::uint16_t U16()
    {
        const std::uint8_t* p = Bytes(2);
        return p ? LoadLE16(p) : 0;
    }
    std::uint32_t U32()
    {
        const std::uint8_t* p = Bytes(4);
        return p ? LoadLE32(p) : 0;
    }
    std::uint64_t U64()
    {
        const std::uint8_t* p = Bytes(8);
        return p ? LoadLE64(p) : 0;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
    bool m_failed = false;
};

}  // namespace kit
