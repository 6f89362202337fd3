// Opening an archive named on the command line, shared by the subcommands that read one.
#pragma once

#include <string>

#include "archive/archive.h"
#include "file/rawfile.h"

namespace lumi {

// The kit's narrow (code page 932) form of a UTF-8 host path; false when the code page
// cannot express it.
bool KitPath(const std::string& utf8, std::string& narrow);

// An archive file opened for reading, with the archive over it.
class ArchiveInput
{
public:
    ArchiveInput() = default;
    ~ArchiveInput();
    ArchiveInput(const ArchiveInput&) = delete;
    ArchiveInput& operator=(const ArchiveInput&) = delete;

    // Opens path (UTF-8) and the archive in it; false with *what saying what is wrong.
    bool Open(const std::string& path, std::string* what);
    QRISAArchive& Archive() { return m_archive; }

private:
    ERawFile m_file;
    QRISAArchive m_archive;
};

}  // namespace lumi
