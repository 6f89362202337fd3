// A resource of a PE image (read from a file object, not loaded) seen as a read-only file.
#pragma once

#include <cstdint>

#include "file/fileobject.h"

// Reads the image's headers and resource directory once, finds one resource by type, name
// and language, and then views that resource's byte range of the source file. The source
// is not owned and shares its file position with the view.
class EXEImageFileObject : public QSLFileObject
{
    QSL_DECLARE_CLASS(EXEImageFileObject)
public:
    EXEImageFileObject() = default;
    ~EXEImageFileObject() override;
    EXEImageFileObject(const EXEImageFileObject&) = delete;
    EXEImageFileObject& operator=(const EXEImageFileObject&) = delete;

    // A resource type or name given as a numeric ID (the MAKEINTRESOURCE convention).
    static const char* MakeIntResource(std::uint16_t id)
    {
        return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(id));
    }

    // 0, or the text status "not a valid PE image". `file` stands at the image's start.
    QSLStatus OpenPEImageFile(QSLFileObject* file);
    // Selects a resource; type and name are narrow text or MAKEINTRESOURCE IDs, language 0
    // takes the first language. 0, or one of the text statuses; on failure the previous
    // selection stays.
    QSLStatus OpenResource(const char* type, const char* name, std::uint16_t language);
    void Close();

    // Position of the selected resource in the source, and its length.
    std::uint32_t GetDataOffset() const { return m_dataOffset; }
    std::uint32_t GetDataSize() const { return m_dataSize; }

    QSLFileObject* Duplicate() override { return nullptr; }
    std::uint32_t Read(void* ptrBuffer, std::uint32_t nBytes) override;
    std::uint32_t Write(const void*, std::uint32_t) override { return 0; }
    std::uint32_t GetLength() override { return m_dataSize; }
    std::uint32_t Seek(std::int32_t nOffset, std::uint32_t nOrigin) override;
    std::uint32_t GetPosition() override;
    QSLStatus SetEndOfFile() override { return eslErrGeneral; }

    // The failure texts.
    static const char kErrNotPEImage[];
    static const char kErrNotOpened[];
    static const char kErrNoResourceSection[];
    static const char kErrTypeNotFound[];
    static const char kErrNameNotFound[];
    static const char kErrLanguageNotFound[];
    static const char kErrBadDataEntry[];
    static const char kErrDataNotFound[];

private:
    QSLStatus FailOpen();
    // Position of the viewed range's current byte relative to its start (may be negative
    // when the source was moved before it).
    std::int64_t ViewPosition();

    QSLFileObject* m_source = nullptr;
    std::uint8_t* m_head = nullptr;
    std::uint32_t m_headSize = 0;
    std::uint32_t m_fileLength = 0;
    const std::uint8_t* m_fileHeader = nullptr;
    const std::uint8_t* m_optionalHeader = nullptr;
    const std::uint8_t* m_sectionTable = nullptr;
    const std::uint8_t* m_resourceSection = nullptr;
    std::uint32_t m_dataOffset = 0;
    std::uint32_t m_dataSize = 0;
};
