// Opening an archive named on the command line, passwords, and the walk over its entries.
#include "tools/lumipatch/archive_open.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "archive/encodetypes.h"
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
    // The archive reads through the view, the view through the file: close in that order.
    m_archive.Close();
    m_image.Close();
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
    QSLFileObject* source = &m_file;
    if (m_image.OpenPEImageFile(&m_file) == eslErrSuccess) {
        QSLStatus st = m_image.OpenResource("RT_RCDATA", "IDR_ARCHIVE", 0);
        if (st != eslErrSuccess) {
            *what = std::string("PE image without its archive resource: ") + ToUtf8(qslGetStatusText(st));
            return false;
        }
        source = &m_image;
    } else {
        m_image.Close();
        if (m_file.SeekLarge(0, FromBegin) != 0) {
            *what = "cannot read";
            return false;
        }
    }
    if (m_archive.Open(source, nullptr) != eslErrSuccess) {
        *what = "not an archive, or its root directory is damaged";
        return false;
    }
    return true;
}

bool IsKeyedType(std::uint32_t t)
{
    const archive::EncodeType* type = archive::FindEncodeType(t);
    return type && type->keyed;
}

namespace {
void Wipe(std::string& s)
{
    volatile char* p = s.empty() ? nullptr : &s[0];
    for (std::size_t i = 0; i < s.size(); ++i)
        p[i] = 0;
    s.clear();
}

// One line from the terminal on standard input, with echo off.
bool AskHidden(const char* prompt, std::string& line)
{
    std::fprintf(stderr, "%s", prompt);
    std::fflush(stderr);
    termios saved;
    const bool haveTerm = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (haveTerm) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    line.clear();
    bool ok = false;
    for (;;) {
        char c;
        const ssize_t r = read(STDIN_FILENO, &c, 1);
        if (r <= 0)
            break;
        if (c == '\n') {
            ok = true;
            break;
        }
        line += c;
    }
    if (haveTerm)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return ok || !line.empty();
}
}  // namespace

const char* EncodeTypeName(std::uint32_t t)
{
    const archive::EncodeType* type = archive::FindEncodeType(t);
    return type ? type->name : "";
}

bool EncodeTypeFromName(const std::string& name, std::uint32_t& t)
{
    const archive::EncodeType* type = archive::FindEncodeTypeByName(name.c_str());
    if (type)
        t = type->value;
    return type != nullptr;
}

PasswordSource::~PasswordSource() { Wipe(m_password); }

bool PasswordSource::ReadFile(const std::string& path, std::string* what)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *what = "cannot open the password file";
        return false;
    }
    std::string line;
    std::getline(in, line);
    if (in.bad()) {
        *what = "cannot read the password file";
        return false;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    bool lossy = false;
    std::string narrow = ToAnsi(line, &lossy);
    Wipe(line);
    if (lossy) {
        Wipe(narrow);
        *what = "the password cannot be expressed in code page 932";
        return false;
    }
    Wipe(m_password);
    m_password = narrow;
    Wipe(narrow);
    m_have = true;
    m_asked = true;
    return true;
}

const char* PasswordSource::For(std::uint32_t encodeType, bool confirm)
{
    if (!IsKeyedType(encodeType))
        return nullptr;
    if (!m_asked) {
        m_asked = true;
        if (isatty(STDIN_FILENO)) {
            std::string first, second;
            if (AskHidden("Password: ", first) && !first.empty()) {
                if (confirm && (!AskHidden("Password again: ", second) || second != first)) {
                    m_failed = true;
                } else {
                    bool lossy = false;
                    m_password = ToAnsi(first, &lossy);
                    m_have = !lossy;
                    m_failed = lossy;
                }
            }
            Wipe(first);
            Wipe(second);
        }
    }
    return m_have ? m_password.c_str() : nullptr;
}

namespace {
struct Level
{
    std::unique_ptr<QRISAArchive::EDirectory> entries;
    std::uint32_t next = 0;
    std::string prefix;
};
}  // namespace

bool WalkArchive(QRISAArchive& archive, ArchiveVisitor& visitor, std::string* what)
{
    // Iterative: nesting is bounded only by the file. A directory record reached twice
    // would repeat whole subtrees, so it counts as damage.
    std::vector<Level> stack;
    std::set<std::uint64_t> seen;
    stack.emplace_back();
    stack.back().entries.reset(new QRISAArchive::EDirectory);
    if (archive.GetFileEntries(*stack.back().entries) != eslErrSuccess) {
        *what = "cannot list the root directory";
        return false;
    }
    while (!stack.empty()) {
        Level& level = stack.back();
        if (level.next >= level.entries->GetCount()) {
            stack.pop_back();
            if (!stack.empty()) {
                archive.AscendDirectory();
                visitor.OnLeave();
            }
            continue;
        }
        const QRISAArchive::FILE_INFO& e = *level.entries->GetInfo(level.next++);
        std::string path = level.prefix + e.GetName();
        if (!e.IsDirectory()) {
            visitor.OnFile(e, path);
            continue;
        }
        path += '\\';
        if (!visitor.OnDirectory(e, path))
            continue;
        Level sub;
        sub.prefix = path;
        sub.entries.reset(new QRISAArchive::EDirectory);
        if (archive.DescendDirectory(e.GetName()) != eslErrSuccess) {
            *what = ToUtf8(path) + ": damaged directory";
            return false;
        }
        if (!seen.insert(archive.GetTopRecord()->nBodyStart).second) {
            *what = ToUtf8(path) + ": directory record shared with another entry";
            return false;
        }
        if (archive.GetFileEntries(*sub.entries) != eslErrSuccess) {
            *what = ToUtf8(path) + ": cannot list";
            return false;
        }
        stack.push_back(std::move(sub));
    }
    return true;
}

bool ArchiveInput::OpenOrReport(const std::string& path)
{
    std::string what;
    if (Open(path, &what))
        return true;
    Error(path + ": " + what);
    return false;
}

bool PasswordSource::ReadFileOrReport(const std::string& path)
{
    std::string what;
    if (path.empty() || ReadFile(path, &what))
        return true;
    Error(path + ": " + what);
    return false;
}

}  // namespace lumi
