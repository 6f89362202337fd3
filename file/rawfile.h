// A file of the operating system as a kit file object.
#pragma once

#include "file/fileobject.h"
#include "kit/string.h"
#include "platform/file.h"

class ERawFile : public QSLFileObject
{
    QSL_DECLARE_CLASS(ERawFile)
public:
    ERawFile() = default;
    ~ERawFile() override;

    // Opens a narrow (code page 932) path with the open-mode bits; 0 or 1.
    QSLStatus Open(const char* pszName, std::uint32_t nMode);
    void Close();
    bool IsOpen() const { return m_handle != plat::kInvalidFile; }
    const EString& GetFullPath() const { return m_fullPath; }
    // Pushes written data to the disk; 0 or 1.
    QSLStatus Flush();
    // Starts pushing written data to the disk (see plat::FileBeginFlush); 0 or 1.
    QSLStatus BeginFlush();
    // Copies n bytes of `source`, from its byte `offset` on, to this file's position (by
    // the kernel where it can); the source's position does not move. Returns the bytes
    // written: fewer than n when the source ends early or the system refuses.
    std::uint64_t CopyFrom(ERawFile& source, std::uint64_t offset, std::uint64_t n);

    // A second object over this very file, as the source of positioned copies (CopyFrom)
    // on another thread, and for nothing else: the handle is duplicated, never the name
    // opened again, so a file put at the name meanwhile is never the one read. Null when
    // the system refuses. Where such copies move the shared system position (Windows),
    // neither object answers a position from memory again.
    ERawFile* DuplicateForCopies();
    // A second object over this very file for reading on another thread, and for nothing
    // else: each of its reads is a positioned read from the position it follows itself, so
    // neither object's reads and seeks move the other's (see plat::FileReopenForReads: on
    // Windows the file is opened anew through its handle). Null when the system refuses.
    ERawFile* DuplicateForReads();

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
    QSLFileObject* OpenRelative(const char16_t* pwszName, std::uint32_t nMode) override;

private:
    // The position after a call that moved it by a known amount; `moved` bytes on success,
    // anything else forgets it (the next query asks the system).
    void Advance(bool ok, std::uint64_t moved);
    // Moves the system's position to the followed one before a call that works at the
    // system's position (a write, a copy into this file, a truncation, a shared duplicate).
    bool CatchUp();

    plat::FileHandle m_handle = plat::kInvalidFile;
    EString m_fullPath;
    // The file position as this object last set or learnt it, so that position queries and
    // seeks to where the file already stands need no system call. Only trusted while no
    // other handle shares the position (a duplicate made by handle duplication).
    std::uint64_t m_position = 0;
    bool m_positionKnown = false;
    bool m_positionShared = false;
    // Seeks with a followed position only note where the file is to stand, and reads from
    // there are positioned reads: the system's position is then elsewhere until CatchUp.
    // Reading an archive entry by entry so makes no seek at all.
    bool m_systemBehind = false;
    // Made by DuplicateForReads: reads only, each at the followed position; seeks are noted.
    bool m_readsAt = false;
};

// Combines a base directory and a name: empty name -> the base; a name starting with a
// separator -> the base's drive prefix and the name; a name with ':' before any separator
// -> the name alone; otherwise base, '\' unless the base is empty or ends in a separator,
// and the name.
EWideString kitJoinPath(const EWideString& base, const char16_t* name);
