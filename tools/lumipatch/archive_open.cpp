// Opening an archive named on the command line, passwords, and the walk over its entries.
#include "tools/lumipatch/archive_open.h"

#include <cstdio>

#include "platform/hostfs.h"
#include "platform/utf.h"
#include "archive/walker.h"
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
    const bool ok = plat::host::ReadLineHidden(line);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return ok;
}

enum class LineRead
{
    Ok,
    CannotOpen,
    CannotRead,
};

// The first line of the host file path, without its line feed.
LineRead ReadFirstLine(const std::string& path, std::string& line)
{
    line.clear();
    const plat::host::Handle h = plat::host::OpenRead(path);
    if (h == plat::host::kInvalid)
        return LineRead::CannotOpen;
    LineRead result = LineRead::Ok;
    char buf[256];
    for (bool more = true; more;) {
        std::uint32_t got = 0;
        if (!plat::host::Read(h, buf, sizeof buf, &got)) {
            result = LineRead::CannotRead;
            break;
        }
        more = got > 0;
        for (std::uint32_t i = 0; i < got; ++i) {
            if (buf[i] == '\n') {
                more = false;
                break;
            }
            line += buf[i];
        }
    }
    volatile char* p = buf;
    for (std::size_t i = 0; i < sizeof buf; ++i)
        p[i] = 0;
    plat::host::Close(h);
    return result;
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

bool PasswordToAnsi(const std::string& line, std::string* narrow, std::string* what)
{
    if (line.find('\0') != std::string::npos) {
        *what = "the password holds a NUL byte";
        return false;
    }
    if (!plat::IsUtf8(line)) {
        *narrow = line;  // already code page 932 bytes
        return true;
    }
    bool lossy = false;
    *narrow = ToAnsi(line, &lossy);
    if (lossy) {
        Wipe(*narrow);
        *what = "the password cannot be expressed in code page 932";
        return false;
    }
    return true;
}

bool PasswordSource::ReadFile(const std::string& path, std::string* what)
{
    std::string line;
    switch (ReadFirstLine(path, line)) {
    case LineRead::Ok: break;
    case LineRead::CannotOpen: *what = "cannot open the password file"; return false;
    case LineRead::CannotRead:
        Wipe(line);
        *what = "cannot read the password file";
        return false;
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    std::string narrow;
    const bool ok = PasswordToAnsi(line, &narrow, what);
    Wipe(line);
    if (!ok)
        return false;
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
        if (plat::host::StdinIsConsole()) {
            std::string first, second;
            if (AskHidden("Password: ", first) && !first.empty()) {
                if (confirm && (!AskHidden("Password again: ", second) || second != first)) {
                    m_failed = true;
                    m_problem = "the passwords do not match";
                } else {
                    m_have = PasswordToAnsi(first, &m_password, &m_problem);
                    m_failed = !m_have;
                    if (m_failed && !confirm)
                        Error(m_problem);
                }
            }
            Wipe(first);
            Wipe(second);
        }
    }
    return m_have ? m_password.c_str() : nullptr;
}

namespace {
// The tool's visitors seen through the archive's one walker.
class VisitorAdapter : public archive::WalkVisitor
{
public:
    explicit VisitorAdapter(ArchiveVisitor& v) : m_v(v) {}
    archive::WalkAction OnFile(const QRISAArchive::FILE_INFO& e, const std::string& path) override
    {
        m_v.OnFile(e, path);
        return archive::WalkAction::Continue;
    }
    archive::WalkAction OnDirectory(const QRISAArchive::FILE_INFO& e, const std::string& path) override
    {
        return m_v.OnDirectory(e, path) ? archive::WalkAction::Continue : archive::WalkAction::Skip;
    }
    void OnLeave() override { m_v.OnLeave(); }

private:
    ArchiveVisitor& m_v;
};
}  // namespace

bool WalkArchive(QRISAArchive& archive, ArchiveVisitor& visitor, std::string* what)
{
    archive::ArchiveWalker walker(archive);
    VisitorAdapter adapter(visitor);
    if (walker.Walk(adapter) == eslErrSuccess)
        return true;
    *what = walker.ProblemPath().empty() ? std::string(walker.ProblemText())
                                         : ToUtf8(walker.ProblemPath()) + ": " + walker.ProblemText();
    return false;
}

bool ArchiveContentSize(QRISAArchive& archive, std::uint64_t* files, std::uint64_t* bytes)
{
    struct Counter : ArchiveVisitor
    {
        void OnFile(const QRISAArchive::FILE_INFO& e, const std::string&) override
        {
            ++files;
            bytes += e.nBytes;
        }
        bool OnDirectory(const QRISAArchive::FILE_INFO&, const std::string&) override { return true; }
        std::uint64_t files = 0, bytes = 0;
    } counter;
    std::string what;
    const bool ok = WalkArchive(archive, counter, &what);
    *files = ok ? counter.files : 0;
    *bytes = ok ? counter.bytes : 0;
    return ok;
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
