// The install log uninst.log: an XML description of installed directories and files that
// the patch reads, extends with the files it writes, and writes back.
#pragma once

#include <cstdint>

#include "description/description.h"

class EInstallLog : public EDescription
{
public:
    EInstallLog() = default;
    ~EInstallLog() override;

    // Reads the rest of the file (8 KiB pieces) as an XML document, UTF-8 by default;
    // the reader's status.
    QSLStatus ReadLog(QSLFileObject& file);
    // The directory element for a path without a final '\', or null.
    EDescription* FindDirectory(const char16_t* pwszPath);
    // Appends a file element for name under node unless one with that path (ASCII case
    // ignored) is already there.
    void AddFileRecord(EDescription* node, const char16_t* pwszName);
    // Writes the document as UTF-8 XML with a declaration at the file's position.
    void WriteLog(QSLFileObject& file);

private:
    class FileIndex;
    FileIndex* IndexFor(EDescription* node);
    void DropIndexes();

    FileIndex* m_indexes = nullptr;  // one per directory element that received records
};
