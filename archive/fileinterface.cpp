// SQSLFileInterface: forwards every stream operation to the wrapped file object.
#include "archive/fileinterface.h"

QSL_IMPLEMENT_CLASS(SQSLFileInterface, SSystem::SInputStream, "SQSLFileInterface")

SQSLFileInterface::~SQSLFileInterface()
{
    if (m_bOwned)
        delete m_pFile;
}

std::uint32_t SQSLFileInterface::Read(void* ptrBuffer, std::uint32_t nBytes)
{
    if (!m_pFile)
        return 0;
    const std::uint32_t got = m_pFile->Read(ptrBuffer, nBytes);
    return got > nBytes ? nBytes : got;
}

std::uint32_t SQSLFileInterface::Write(const void* ptrBuffer, std::uint32_t nBytes)
{
    return m_pFile ? m_pFile->Write(ptrBuffer, nBytes) : 0;
}

std::uint64_t SQSLFileInterface::GetLength() { return m_pFile ? m_pFile->GetLargeLength() : 0; }

std::uint64_t SQSLFileInterface::Seek(std::int64_t nOffset, std::uint32_t nOrigin)
{
    return m_pFile ? m_pFile->SeekLarge(nOffset, nOrigin) : 0;
}

std::uint64_t SQSLFileInterface::GetPosition() { return m_pFile ? m_pFile->GetLargePosition() : 0; }

QSLStatus SQSLFileInterface::SetEndOfFile() { return m_pFile ? m_pFile->SetEndOfFile() : eslErrGeneral; }

SQSLFileInterface* SQSLFileInterface::Owning(QSLFileObject* pFile)
{
    if (!pFile)
        return nullptr;
    SQSLFileInterface* f = new SQSLFileInterface(pFile, true);
    if (!f)
        delete pFile;  // it was handed over to be owned
    return f;
}

SQSLFileInterface* SQSLFileInterface::Duplicate() { return m_pFile ? Owning(m_pFile->Duplicate()) : nullptr; }

SQSLFileInterface* SQSLFileInterface::OpenRelative(const char16_t* pwszName, std::uint32_t nMode)
{
    return m_pFile ? Owning(m_pFile->OpenRelative(pwszName, nMode)) : nullptr;
}
