// CRC-32 (reflected polynomial 0xEDB88320) and the stream that keeps it over passing bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/inputstream.h"

namespace codec {

// Advances a CRC register over n bytes (no initial or final complement).
std::uint32_t Crc32Update(std::uint32_t reg, const void* data, std::size_t n);

// The standard CRC-32 of a byte range: register 0xFFFFFFFF, result complemented.
inline std::uint32_t Crc32(const void* data, std::size_t n)
{
    return ~Crc32Update(0xFFFFFFFFu, data, n);
}

}  // namespace codec

namespace KiruneCL {

// The CRC register as a record of its own; CRC32InputStream embeds it.
struct CRC32Context
{
    static const QSLClassInfo classInfo;
    std::uint32_t m_crc = 0xFFFFFFFFu;
};

// Passes the bytes of its source through unchanged and keeps their CRC in the register.
class CRC32InputStream : public SSystem::SInputStream, public CRC32Context
{
    QSL_DECLARE_CLASS(CRC32InputStream)
public:
    explicit CRC32InputStream(SSystem::SInputStream* pSource = nullptr) : m_pSource(pSource) {}
    bool IsKindOf(const QSLClassInfo* pClass) const override;
    // For CRC32Context::classInfo the result is the embedded register record, reinterpreted;
    // use CRC32ContextOf to get it typed.
    QSLObject* DynamicCast(const QSLClassInfo* pClass) override;

    std::uint32_t Read(void* ptrBuffer, std::uint32_t nBytes) override;

    void SetSource(SSystem::SInputStream* pSource) { m_pSource = pSource; }
    void SetRegister(std::uint32_t reg) { m_crc = reg; }
    std::uint32_t GetRegister() const { return m_crc; }
    // The CRC-32 of the bytes passed so far when the register started at 0xFFFFFFFF.
    std::uint32_t GetCrc() const { return ~m_crc; }

private:
    SSystem::SInputStream* m_pSource;
};

// The register record of an object whose DynamicCast yields one, or null.
CRC32Context* CRC32ContextOf(QSLObject* p);

}  // namespace KiruneCL
