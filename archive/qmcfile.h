// The record container: a 64-byte header followed by nested, tagged, length-prefixed records,
// read through any file object with a stack of entered records.
#pragma once

#include <cstdint>

#include "archive/format.h"
#include "file/fileobject.h"

class QMCFile : public QSLFileObject
{
    QSL_DECLARE_CLASS(QMCFile)
public:
    // One entered record; the stack is linked from the innermost record down.
    struct RECORD_INFO
    {
        RECORD_INFO* pParent;
        std::uint32_t dwWriting;    // 0 for every record entered while reading
        std::uint64_t nBodyStart;   // position of the first body byte in the underlying file
        std::uint8_t tag[8];        // zero for the root record
        std::uint64_t nLength;      // body length

        static void* operator new(std::size_t n) noexcept;  // null when memory runs out
        static void operator delete(void* p) noexcept;
    };

    QMCFile() = default;
    ~QMCFile() override;
    QMCFile(const QMCFile&) = delete;
    QMCFile& operator=(const QMCFile&) = delete;

    // Attaches to file (not owned) and enters the root record; 0, or 1 for a header that is
    // short or carries a wrong signature or reserved word.
    QSLStatus Open(QSLFileObject* pFile);
    // Leaves every record, forgets the underlying file and destroys the owned copy.
    void Close();

    QSLFileObject* Duplicate() override;
    std::uint32_t Read(void* ptrBuffer, std::uint32_t nBytes) override;
    std::uint32_t Write(const void* ptrBuffer, std::uint32_t nBytes) override;
    std::uint32_t GetLength() override;
    std::uint32_t Seek(std::int32_t nOffset, std::uint32_t nOrigin) override;
    std::uint32_t GetPosition() override;
    QSLStatus SetEndOfFile() override;
    std::uint64_t GetLargeLength() override;
    std::uint64_t SeekLarge(std::int64_t nOffset, std::uint32_t nOrigin) override;
    std::uint64_t GetLargePosition() override;

    // Enters the next record at the current position, or with an 8-byte tag the next record
    // carrying that tag; 1 when no complete record header can be read inside the top record.
    virtual QSLStatus DescendRecord(const char* pszTag = nullptr);
    // Leaves the top record and positions right after it; always 0.
    virtual QSLStatus AscendRecord();

    QSLFileObject* GetUnderlyingFile() const { return m_pFile; }
    const RECORD_INFO* GetTopRecord() const { return m_pRecord; }
    const std::uint8_t* GetHeader() const { return m_header; }

protected:
    // Bytes of the top record from the current position to its end (0 with no record).
    std::uint64_t RemainingInRecord();
    // The underlying file's position. It is asked for once and then followed through this
    // object's own reads, writes and seeks, which saves a system call per read; code that
    // moves the underlying file itself calls ForgetFilePosition afterwards.
    std::uint64_t FilePosition();
    void ForgetFilePosition() { m_bFilePosKnown = false; }

    QSLFileObject* m_pFile = nullptr;
    QSLFileObject* m_pOwnedCopy = nullptr;
    RECORD_INFO* m_pRecord = nullptr;
    std::uint8_t m_header[qmcformat::kHeaderBytes] = {};

private:
    std::uint64_t SeekFile(std::uint64_t nPosition);

    std::uint64_t m_nFilePos = 0;
    bool m_bFilePosKnown = false;
};
