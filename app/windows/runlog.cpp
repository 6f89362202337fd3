// The run record's file: UTF-8 lines written as they come.
#include "app/windows/runlog.h"

#include "kit/string.h"
#include "platform/utf.h"

namespace app {

bool RunLog::Open(const std::string& path)
{
    Close();
    m_open = m_file.Open(path.c_str(), modeCreate | modeWrite) == eslErrSuccess;
    if (!m_open)
        return false;
    // The byte order mark lets every editor of the system take the file for UTF-8.
    static const char kBom[] = "\xEF\xBB\xBF";
    m_open = m_file.Write(kBom, 3) == 3;
    return m_open;
}

void RunLog::Line(const std::string& text)
{
    if (!m_open)
        return;
    // A text of several lines keeps them, each ended as the file's lines are.
    std::string line;
    for (char c : ToUtf8(text))
        line += c == '\n' ? std::string("\r\n") : std::string(1, c);
    line += "\r\n";
    if (m_file.Write(line.data(), std::uint32_t(line.size())) != line.size())
        Close();  // a disk that refuses the log does not stop the patch
}

void RunLog::Close()
{
    if (m_open)
        m_file.Close();
    m_open = false;
}

std::string RunLog::ToUtf8(const std::string& text)
{
    EWideString wide(EString(text.c_str()));
    return plat::Utf16ToUtf8(std::u16string(wide.GetString(), wide.GetLength()));
}

}  // namespace app
