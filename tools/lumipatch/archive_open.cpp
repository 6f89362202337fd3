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
    m_resource.View(nullptr, false, 0, 0);
    m_file.Close();
}

RangeFile::~RangeFile() { View(nullptr, false, 0, 0); }

void RangeFile::View(QSLFileObject* file, bool owned, std::uint64_t offset, std::uint64_t length)
{
    if (m_owned)
        delete m_file;
    m_file = file;
    m_owned = owned;
    m_offset = offset;
    m_length = length;
    m_position = 0;
    m_openMode = file ? modeRead : 0;
}

QSLFileObject* RangeFile::Duplicate()
{
    if (!m_file)
        return nullptr;
    QSLFileObject* file = m_file->Duplicate();
    if (!file)
        return nullptr;
    RangeFile* copy = new RangeFile;  // the kit heap: null when memory runs out
    if (!copy) {
        delete file;
        return nullptr;
    }
    copy->View(file, true, m_offset, m_length);
    copy->m_position = m_position;
    return copy;
}

std::uint32_t RangeFile::Read(void* buffer, std::uint32_t bytes)
{
    if (!m_file || m_position >= m_length)
        return 0;
    const std::uint64_t left = m_length - m_position;
    const std::uint32_t want = left < bytes ? std::uint32_t(left) : bytes;
    if (m_file->SeekLarge(std::int64_t(m_offset + m_position), FromBegin) != m_offset + m_position)
        return 0;
    const std::uint32_t got = m_file->Read(buffer, want);
    m_position += got;
    return got;
}

std::uint64_t RangeFile::SeekLarge(std::int64_t offset, std::uint32_t origin)
{
    const std::int64_t base = origin == FromCurrent ? std::int64_t(m_position)
                              : origin == FromEnd   ? std::int64_t(m_length)
                                                    : 0;
    const std::int64_t to = base + offset;
    // Out of range: the position stays, as a failed seek of a file leaves it.
    if (to >= 0 && std::uint64_t(to) <= m_length)
        m_position = std::uint64_t(to);
    return m_position;
}

std::string StatusTextEnglish(QSLStatus status)
{
    // The kit's status texts are the installer's (Japanese); the tool's stderr is English.
    static const struct
    {
        QSLStatus status;
        const char* text;
    } kTexts[] = {
        {eslErrGeneral, "failed"},
        {eslErrAbort, "interrupted"},
        {eslErrInvalidParam, "invalid parameter"},
        {eslErrNotSupported, "not supported"},
        {QSLStatus(EXEImageFileObject::kErrNotPEImage), "not a valid PE image"},
        {QSLStatus(EXEImageFileObject::kErrNotOpened), "image not opened"},
        {QSLStatus(EXEImageFileObject::kErrNoResourceSection), "no resource section"},
        {QSLStatus(EXEImageFileObject::kErrTypeNotFound), "resource type not found"},
        {QSLStatus(EXEImageFileObject::kErrNameNotFound), "resource name not found"},
        {QSLStatus(EXEImageFileObject::kErrLanguageNotFound), "resource language not found"},
        {QSLStatus(EXEImageFileObject::kErrBadDataEntry), "damaged resource data entry"},
        {QSLStatus(EXEImageFileObject::kErrDataNotFound), "resource data not found"},
    };
    for (const auto& t : kTexts)
        if (t.status == status)
            return t.text;
    return "error " + std::to_string(std::uint64_t(status) & 0xFFFF);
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
            *what = "PE image without its archive resource: " + StatusTextEnglish(st);
            return false;
        }
        m_resource.View(&m_file, false, m_image.GetDataOffset(), m_image.GetDataSize());
        source = &m_resource;
        m_isImage = true;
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
    const archive::EncodeType* type = archive::FindEncodeType(encodeType);
    return type ? For(*type, confirm) : nullptr;
}

const char* PasswordSource::For(const archive::EncodeType& type, bool confirm)
{
    if (!type.Keyed())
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
