// The archive reader: a directory tree stored in the record container, listed one directory
// at a time, with one opened entry presented as the archive's own stream content.
#pragma once

#include <cstdint>

#include "archive/encoded_entry.h"
#include "archive/encodetypes.h"
#include "archive/qmcfile.h"
#include "kit/array.h"
#include "kit/string.h"

class EMemoryFile;

class QRISAArchive : public QMCFile
{
    QSL_DECLARE_CLASS(QRISAArchive)
public:
    // Attribute bits that the reader interprets; all others are carried without meaning.
    static constexpr std::uint32_t attrDirectory = 0x00000010;
    static constexpr std::uint32_t attrUTF8Name = 0x01000000;

    // Encode types: how an entry's content is stored (archive/encodetypes.h has a row each).
    static constexpr std::uint32_t etRaw = archive::kEncodeRaw;
    static constexpr std::uint32_t etCrypt32 = archive::kEncodeCrypt32;
    static constexpr std::uint32_t etBSHF = archive::kEncodeBshf;
    static constexpr std::uint32_t etQrisaN = archive::kEncodeQrisaN;
    static constexpr std::uint32_t etQrisaNCrypt32 = archive::kEncodeQrisaNCrypt32;
    static constexpr std::uint32_t etQrisaNBSHF = archive::kEncodeQrisaNBshf;

    // Limits of whole-entry decoding (see archive::EncodedEntryReader); OnProgress is called
    // after each piece.
    static constexpr std::uint64_t kMaxWholeEntryBytes = archive::EncodedEntryReader::kMaxWholeEntryBytes;
    static constexpr std::uint64_t kMaxExpansion = archive::EncodedEntryReader::kMaxExpansion;
    static constexpr std::uint32_t kWholeEntryPiece = archive::EncodedEntryReader::kWholeEntryPiece;

    // Time stamp of an entry; stored and carried, never interpreted by the reader.
    using ENTRY_TIME = qmcformat::EntryTime;

    // One directory entry. Owns its extra information and name buffers (kit heap).
    struct FILE_INFO
    {
        std::uint64_t nBytes = 0;
        std::uint32_t dwAttribute = 0;
        std::uint32_t dwEncodeType = 0;
        std::uint64_t nOffset = 0;  // record header position from the directory body's start
        ENTRY_TIME ftFileTime = {};
        std::uint32_t dwExtraInfoBytes = 0;
        std::uint8_t* ptrExtraInfo = nullptr;
        std::uint32_t dwFileNameLength = 0;  // length of the name as held, plus 1; 0 when the
                                             // name held is not the name stored (see the reader)
        char* ptrFileName = nullptr;         // narrow text

        FILE_INFO() = default;
        ~FILE_INFO();
        FILE_INFO(const FILE_INFO&) = delete;
        FILE_INFO& operator=(const FILE_INFO&) = delete;
        // A deep copy, or null when memory runs out.
        FILE_INFO* Clone() const;
        const char* GetName() const { return ptrFileName ? ptrFileName : ""; }
        bool IsDirectory() const { return (dwAttribute & attrDirectory) != 0; }

        static void* operator new(std::size_t n) noexcept;  // null when memory runs out
        static void operator delete(void* p) noexcept;
    };

    // A narrow entry name ordered by the archive's name comparison: bytes as unsigned values
    // with only ASCII a-z folded to A-Z; a name sorts before every longer name it begins.
    class EFileName : public EString
    {
        QSL_DECLARE_CLASS(EFileName)
    public:
        using EString::EString;
        EFileName() = default;
        EFileName(const EString& s) : EString(s) {}
        int CompareTag(const EFileName& other) const;
    };

    // One loaded directory: entries sorted by name, its own name (empty for the root) and the
    // directory below it on the stack.
    class EDirectory : public ETagSortArray<EFileName, FILE_INFO>
    {
        QSL_DECLARE_CLASS(EDirectory)
    public:
        FILE_INFO* Lookup(const char* pszName) const { return Find(EFileName(pszName)); }
        std::uint32_t GetCount() const { return GetSize(); }
        FILE_INFO* GetInfo(std::uint32_t i) const { return GetValueAt(i); }

        EString m_name;
        EDirectory* m_pParent = nullptr;

    private:
        friend class QRISAArchive;
        // The directory entry's record the listing was read in, and the listings of
        // subdirectories left (owned here, oldest first), kept for entering them again.
        std::uint64_t m_nRecordStart = 0;
        std::uint64_t m_nRecordLength = 0;
        EDirectory* m_pParkedHead = nullptr;
        EDirectory* m_pParkedTail = nullptr;
        EDirectory* m_pNextParked = nullptr;
    };

    // Most entries (each listing counting one more) the parked listings hold at once; a
    // directory left beyond it is freed.
    static constexpr std::uint64_t kMaxParkedEntries = std::uint64_t(1) << 18;

    QRISAArchive() = default;
    ~QRISAArchive() override;

    // Verifies the container header and loads the root directory; 0, 1, or the container's
    // status. pDirectory is only for creating an archive, which this class does not do:
    // readers pass null.
    QSLStatus Open(QSLFileObject* pFile, const EDirectory* pDirectory = nullptr);
    void Close();

    // Copies every entry of the current directory into directory; 1 when none is loaded.
    QSLStatus GetFileEntries(EDirectory& directory) const;
    // The current directory (null when none is loaded); valid until the directory changes.
    const EDirectory* GetCurrentDirectory() const { return m_pDirectory; }
    // Enters a subdirectory of the current directory; 0, or 1 leaving the current one as it was.
    QSLStatus DescendDirectory(const char* pszName);
    // Returns to the directory below the current one. At the root it stays there; always 0.
    QSLStatus AscendDirectory();

    // Opens the named file entry of the current directory for Read; 0 or 1 (or a non-zero
    // OnProgress result). pszPassword keys the BSHF and Crypt32 kinds (null: none). With
    // nStreaming 0 an encoded entry is decoded and checked whole before this returns;
    // otherwise each Read decodes what it asks for and CloseFileEntry reports the check.
    QSLStatus OpenFileEntry(const char* pszName, const char* pszPassword = nullptr, std::uint32_t nStreaming = 1);
    // The same for the entry at position index of the current directory's listing (as
    // GetInfo numbers it): the very entry listed, also where names equal by the archive's
    // comparison share the listing, and no search by name. 1 for an index past the end.
    QSLStatus OpenFileEntryAt(std::uint32_t index, const char* pszPassword = nullptr, std::uint32_t nStreaming = 1);
    // Where the stored bytes of the file entry at position index of the current directory lie
    // (positions of GetUnderlyingFile()): its record body's first byte and length, for a
    // reader of its own that decodes the entry elsewhere. Opens nothing (no entry may be
    // open); false for a directory, an index past the end or a record that cannot be read.
    bool GetEntryRecordAt(std::uint32_t index, std::uint64_t* pStart, std::uint64_t* pLength);
    // Closes the open entry; 0, or 1 when an encoded entry fails its check.
    QSLStatus CloseFileEntry();
    const FILE_INFO* GetOpenEntry() const { return m_pOpenEntry; }
    // Where the open entry's stored bytes lie in the file the archive reads (positions of
    // GetUnderlyingFile()): its record body's first byte and length. Only an entry stored
    // raw is its stored bytes, so only one gives true; its content is the first nBytes of
    // the range (a range shorter than nBytes is an entry cut short).
    bool GetOpenEntryRange(std::uint64_t* pStart, std::uint64_t* pLength) const;

    // A whole-decoded entry serves its memory copy; a streamed one its decoder output, never
    // beyond nBytes. Seeking a streamed encoded entry is refused: its position stays.
    QSLFileObject* Duplicate() override;
    std::uint32_t Read(void* ptrBuffer, std::uint32_t nBytes) override;
    std::uint64_t GetLargeLength() override;
    std::uint32_t GetLength() override;
    std::uint64_t SeekLarge(std::int64_t nOffset, std::uint32_t nOrigin) override;
    std::uint32_t Seek(std::int32_t nOffset, std::uint32_t nOrigin) override;
    std::uint64_t GetLargePosition() override;
    std::uint32_t GetPosition() override;
    // A container view of the named entry's stored bytes, owned by the caller, or null.
    QSLFileObject* OpenRelative(const char16_t* pwszName, std::uint32_t nMode) override;

    // The installed file that delta entries opened from now on apply to (not owned; it must
    // stay while such an entry is open), until set again. Without one (null, the default) a
    // delta entry fails to open with qslTextStatus(archive::kErrDeltaNeedsBase).
    void SetDeltaBase(codec::DeltaBase* base) { m_pDeltaBase = base; }

    // Called after each piece decoded in whole-entry mode; a non-zero result stops decoding.
    virtual QSLStatus OnProgress(std::uint32_t nDone, std::uint32_t nTotal);

protected:
    // The memory file of whole-entry decoding while it exists (also during OnProgress).
    const EMemoryFile* GetWholeEntryFile() const { return m_encoded.WholeFile(); }

private:
    class BodyReader;
    class Progress;
    // Loads the directory whose body starts at the current position and pushes it; 1 leaves
    // the stacks as they were.
    QSLStatus LoadDirectory();
    // Leaves the current directory; with park its listing is kept by the directory below,
    // for entering it again.
    void PopDirectory(bool park);
    // The parked listing of the subdirectory whose entry record is the top record, taken
    // back from the current directory; or null.
    EDirectory* Unpark();
    // Frees a listing and every listing parked below it.
    void DeleteDirectory(EDirectory* d);
    // Opens entry info of the current directory (no entry open).
    QSLStatus OpenEntry(const FILE_INFO* info, const char* pszPassword, std::uint32_t nStreaming);

    // Entered with the entry's record on top: opens the encoded entry info in m_encoded.
    QSLStatus OpenEncodedEntry(const FILE_INFO& info, const char* pszPassword, std::uint32_t nStreaming);

    EDirectory* m_pDirectory = nullptr;
    const FILE_INFO* m_pOpenEntry = nullptr;
    // Entries of all parked listings (a walk over the tree enters every directory again,
    // and reading a listing costs allocations for each of its entries).
    std::uint64_t m_nParkedEntries = 0;

    // The open encoded entry: its decoders or its whole-decoded copy.
    archive::EncodedEntryReader m_encoded;
    codec::DeltaBase* m_pDeltaBase = nullptr;
};
