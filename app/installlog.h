// The install log uninst.log: an XML description of installed directories and files that
// the patch reads, extends with the files it writes, and writes back.
#pragma once

#include <cstdint>

#include "description/description.h"

class EInstallLog : public EDescription
{
public:
    // Why a log was not taken: rewriting it from what was read would change what it says.
    enum class Problem
    {
        None,
        ReadFailed,        // the file could not be read to its end
        OutOfMemory,       // the tree could not be built whole
        Damaged,           // the reader found a structural error
        CutShort,          // the text ends inside an element, a tag, a comment or a value
        UnknownEncoding,   // the bytes are not valid in the encoding they would be read in
        EncodingConflict,  // a UTF-8 byte-order mark before a declaration of another encoding
        AmbiguousFormat,   // no declaration, and the escaped and the XML reading differ
    };

    EInstallLog() = default;
    ~EInstallLog() override;

    // Reads the rest of the file (8 KiB pieces) as an XML document, UTF-8 by default; a
    // UTF-8 byte-order mark is skipped. 0 only when the tree holds exactly what the file
    // says, so that writing it back keeps the log's content; otherwise the reader's
    // status, or 1, and GetProblem tells why.
    QSLStatus ReadLog(QSLFileObject& file);
    Problem GetProblem() const { return m_problem; }
    // A short English sentence for a problem ("" for None).
    static const char* ProblemText(Problem p);
    // The directory element for a path without a final '\', or null; null with GetProblem
    // OutOfMemory when a deep search could not go on.
    EDescription* FindDirectory(const char16_t* pwszPath);
    // Appends a file element for name under node unless one with that path (ASCII case
    // ignored) is already there. False when it is not recorded: no node, or no memory.
    bool AddFileRecord(EDescription* node, const char16_t* pwszName);
    // Removes every file element under node whose path is name (ASCII case ignored); how
    // many went.
    int RemoveFileRecord(EDescription* node, const char16_t* pwszName);
    // Appends a directory element with the given path (relative to node's directory, '\'
    // between names) under node, for a directory the patch makes, and returns it; null
    // when no memory was left (nothing is added then).
    EDescription* AddDirectoryRecord(EDescription* node, const char16_t* pwszPath);
    // Writes the document as UTF-8 XML with a declaration at the file's position; 0 only
    // when every byte of it was written.
    QSLStatus WriteLog(QSLFileObject& file);

private:
    class FileIndex;
    FileIndex* IndexFor(EDescription* node);
    void DropIndexes();
    // Parses the log's bytes into this document; *status receives the reader's status.
    Problem Parse(EStreamBuffer& bytes, QSLStatus* status);
    // Removes the end mark that Parse appends; false when the text swallowed it.
    bool TakeEndMark();
    // Whether the tree, written as this log would be, reads back as the same tree.
    bool WritesBackTheSame();

    FileIndex* m_indexes = nullptr;  // one per directory element that received records
    Problem m_problem = Problem::None;
};
