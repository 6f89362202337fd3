// SQSLFileInterface: a file object presented as an input stream of the decoder family.
#pragma once

#include <cstdint>

#include "codec/inputstream.h"
#include "file/fileobject.h"

class SQSLFileInterface : public SSystem::SInputStream
{
    QSL_DECLARE_CLASS(SQSLFileInterface)
public:
    // Wraps pFile; with bOwned the adapter destroys it.
    SQSLFileInterface(QSLFileObject* pFile, bool bOwned) : m_pFile(pFile), m_bOwned(bOwned) {}
    ~SQSLFileInterface() override;
    SQSLFileInterface(const SQSLFileInterface&) = delete;
    SQSLFileInterface& operator=(const SQSLFileInterface&) = delete;

    std::uint32_t Read(void* ptrBuffer, std::uint32_t nBytes) override;
    std::uint32_t Write(const void* ptrBuffer, std::uint32_t nBytes);
    std::uint64_t GetLength();
    std::uint64_t Seek(std::int64_t nOffset, std::uint32_t nOrigin);
    std::uint64_t GetPosition();
    QSLStatus SetEndOfFile();
    // Adapters over the file's Duplicate or OpenRelative result, owning it; null when the
    // file gives none.
    SQSLFileInterface* Duplicate();
    SQSLFileInterface* OpenRelative(const char16_t* pwszName, std::uint32_t nMode);

    QSLFileObject* GetFile() const { return m_pFile; }

private:
    static SQSLFileInterface* Owning(QSLFileObject* pFile);

    QSLFileObject* m_pFile;
    std::uint8_t m_bOwned;
};
