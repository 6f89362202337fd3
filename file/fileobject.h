// The common file interface through which every byte stream of the kit is reached.
#pragma once

#include <cstdint>

#include "kit/object.h"
#include "kit/status.h"
#include "platform/sync.h"

// Open-mode bits.
constexpr std::uint32_t modeCreate = 0x01;
constexpr std::uint32_t modeRead = 0x02;
constexpr std::uint32_t modeWrite = 0x04;
// With modeCreate: the open fails when the file exists already (nothing is overwritten).
constexpr std::uint32_t modeExclusive = 0x08;
constexpr std::uint32_t shareRead = 0x10;
constexpr std::uint32_t shareWrite = 0x20;

// Seek origins (the numbers of Win32's FILE_BEGIN, FILE_CURRENT, FILE_END).
constexpr std::uint32_t FromBegin = 0;
constexpr std::uint32_t FromCurrent = 1;
constexpr std::uint32_t FromEnd = 2;

class QSLFileObject : public QSLObject
{
    QSL_DECLARE_CLASS(QSLFileObject)
public:
    QSLFileObject() = default;
    ~QSLFileObject() override = default;

    virtual QSLFileObject* Duplicate() = 0;
    virtual std::uint32_t Read(void* ptrBuffer, std::uint32_t nBytes) = 0;
    virtual std::uint32_t Write(const void* ptrBuffer, std::uint32_t nBytes) = 0;
    virtual std::uint32_t GetLength() = 0;
    virtual std::uint32_t Seek(std::int32_t nOffset, std::uint32_t nOrigin) = 0;
    virtual std::uint32_t GetPosition() = 0;
    virtual QSLStatus SetEndOfFile() { return eslErrGeneral; }
    virtual std::uint64_t GetLargeLength() { return GetLength(); }
    virtual std::uint64_t SeekLarge(std::int64_t nOffset, std::uint32_t nOrigin)
    {
        return Seek(static_cast<std::int32_t>(static_cast<std::uint32_t>(nOffset)), nOrigin);
    }
    virtual std::uint64_t GetLargePosition() { return GetPosition(); }
    // A file named relative to this one, owned by the caller, or null.
    virtual QSLFileObject* OpenRelative(const char16_t* pwszName, std::uint32_t nMode)
    {
        (void)pwszName;
        (void)nMode;
        return nullptr;
    }

    std::uint32_t GetOpenMode() const { return m_openMode; }

protected:
    plat::CriticalSection m_cs;
    std::uint32_t m_openMode = 0;
};
