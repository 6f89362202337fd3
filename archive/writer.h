// The archive writer: stores a tree of directories and files as a container archive that
// QRISAArchive reads, streaming each file's content in pieces.
#pragma once

#include <cstdint>

#include "archive/archive.h"
#include "archive/entry_encoder.h"
#include "file/fileobject.h"
#include "kit/array.h"
#include "kit/string.h"

class QRISAArchiveWriter : public QSLObject
{
    QSL_DECLARE_CLASS(QRISAArchiveWriter)
public:
    // One entry of the tree to store: a directory with children, or a file whose content
    // comes from a path or a file object.
    class ENode : public QSLObject
    {
        QSL_DECLARE_CLASS(ENode)
    public:
        ENode(const char16_t* pwszName, bool bDirectory);
        ENode(const ENode&) = delete;
        ENode& operator=(const ENode&) = delete;

        // Children; the node owns them. Null only when the heap fails.
        ENode* AddDirectory(const char16_t* pwszName);
        ENode* AddFile(const char16_t* pwszName, const char* pszSourcePath);
        ENode* AddFile(const char16_t* pwszName, QSLFileObject* pSource);
        std::uint32_t GetChildCount() const { return m_children.GetSize(); }
        ENode* GetChild(std::uint32_t i) const { return static_cast<ENode*>(m_children.GetAt(i)); }

        EWideString m_name;
        bool m_bDirectory;
        // Stored as given, except that the writer decides attrDirectory and attrUTF8Name.
        std::uint32_t m_dwAttribute = 0;
        QRISAArchive::ENTRY_TIME m_time = {};
        // Content: a path for OpenSource (by default a narrow kit path opened with ERawFile),
        // or a file object that the caller keeps alive and that is read from position 0.
        EString m_sourcePath;
        QSLFileObject* m_pSource = nullptr;
        // Null stores the content raw; otherwise not owned.
        QRISAEntryEncoder* m_pEncoder = nullptr;

    private:
        EObjArray m_children;
    };

    QRISAArchiveWriter() = default;
    ~QRISAArchiveWriter() override;

    // Writes the whole archive for root (a directory; its name is not stored) to out from its
    // current position, then ends out there where the object allows it. 0, or 1 with
    // GetErrorText() saying what went wrong.
    QSLStatus Write(QSLFileObject& out, const ENode& root);
    const EWideString& GetErrorText() const { return m_error; }

    // Visits the file nodes under root (a directory) in the order Write stores their contents
    // (the reader's name order, depth first), each with its path as the reader holds it
    // (narrow, '\\' between names). A visit that returns false ends the walk. False, with
    // GetErrorText() saying why, when a name is one Write refuses or the visitor stopped.
    using FileVisitor = bool (*)(const ENode& node, const EString& path, void* context);
    QSLStatus VisitFiles(const ENode& root, FileVisitor visit, void* context);

    // The stored form of a name: CP932 bytes when the name converts without loss, else UTF-8
    // with attrUTF8Name set in *pAttribute. held gets the name as the reader will hold it.
    static bool EncodeName(const EWideString& name, EString& stored, EString& held, std::uint32_t* pAttribute);

protected:
    // The content of a file node, positioned anywhere; *pOwned tells whether the writer
    // destroys it afterwards. Null (with an error set by SetError) fails the write.
    virtual QSLFileObject* OpenSource(const ENode& node, bool* pOwned);
    void SetError(const char16_t* pwszWhat, const EWideString& name);
    void SetError(const char16_t* pwszWhat, const EWideString& first, const EWideString& second);

private:
    struct Item;
    QSLStatus SortChildren(const ENode& dir, const EWideString& path,
                           ETagSortArray<QRISAArchive::EFileName, Item>& items);
    QSLStatus VisitDirectory(const ENode& dir, const EWideString& path, const EString& held, FileVisitor visit,
                             void* context);
    QSLStatus WriteDirectory(QSLFileObject& out, const ENode& dir, std::uint64_t nBodyStart, const EWideString& path);
    QSLStatus WriteContent(QSLFileObject& out, const ENode& node, const EWideString& path, std::uint64_t* pnContent,
                           std::uint8_t* ptrExtra);
    bool WriteAt(QSLFileObject& out, std::uint64_t nPos, const void* p, std::uint32_t n);
    bool WriteAll(QSLFileObject& out, const void* p, std::uint32_t n, const EWideString& path);

    EWideString m_error;
    std::uint8_t* m_pBuffer = nullptr;  // copy buffer, kit heap
};

// The UTC calendar time of seconds since 1970-01-01 as an entry time stamp.
QRISAArchive::ENTRY_TIME EntryTimeFromUnix(std::int64_t nSeconds);
