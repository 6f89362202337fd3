// Opening an archive named on the command line.
#include "tools/lumipatch/archive_open.h"

#include "tools/lumipatch/command.h"

namespace lumi {

bool KitPath(const std::string& utf8, std::string& narrow)
{
    bool lossy = false;
    narrow = ToAnsi(utf8, &lossy);
    return !lossy && !narrow.empty();
}

ArchiveInput::~ArchiveInput()
{
    // The archive reads through the file: close it first.
    m_archive.Close();
    m_file.Close();
}

bool ArchiveInput::Open(const std::string& path, std::string* what)
{
    std::string narrow;
    if (!KitPath(path, narrow)) {
        *what = "path cannot be expressed in code page 932";
        return false;
    }
    if (m_file.Open(narrow.c_str(), modeRead | shareRead) != eslErrSuccess) {
        *what = "cannot open";
        return false;
    }
    if (m_archive.Open(&m_file, nullptr) != eslErrSuccess) {
        *what = "not an archive, or its root directory is damaged";
        return false;
    }
    return true;
}

}  // namespace lumi
