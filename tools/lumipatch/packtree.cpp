// PackTree and WriteReplacing: host trees into archives, files replaced once complete.
#include "tools/lumipatch/packtree.h"

#include <cstdint>
#include <new>
#include <vector>

#include "app/entryname.h"
#include "app/texts.h"
#include "archive/writer.h"
#include "file/rawfile.h"
#include "platform/file.h"
#include "platform/hostfs.h"
#include "tools/lumipatch/archive_open.h"
#include "tools/lumipatch/command.h"
#include "tools/lumipatch/progress.h"

namespace lumi {
namespace {

constexpr std::uint32_t kPieceBytes = 1u << 20;

// What the files read so far add up to: the finished files and, of the open one, the furthest
// it was read (an encoder that reads a file twice does not count it twice).
struct ReadProgress
{
    Progress* progress = nullptr;
    std::uint64_t finished = 0;
};

// A read-only host file by its UTF-8 path, so that any host name can be stored.
class HostFile : public QSLFileObject
{
public:
    HostFile(plat::host::Handle h, ReadProgress& read) : m_h(h), m_read(read) { m_openMode = modeRead; }
    ~HostFile() override
    {
        plat::host::Close(m_h);
        if (m_read.progress) {
            m_read.finished += m_furthest;
            m_read.progress->Set(m_read.finished);
            m_read.progress->FileDone();
        }
    }
    QSLFileObject* Duplicate() override { return nullptr; }
    std::uint32_t Read(void* p, std::uint32_t n) override
    {
        std::uint32_t done = 0;
        plat::host::Read(m_h, p, n, &done);
        if (m_read.progress && done > 0) {
            const std::uint64_t at = GetLargePosition();
            if (at > m_furthest) {
                m_furthest = at;
                m_read.progress->Set(m_read.finished + m_furthest);
            }
        }
        return done;
    }
    std::uint32_t Write(const void*, std::uint32_t) override { return 0; }
    std::uint32_t GetLength() override { return std::uint32_t(GetLargeLength()); }
    std::uint32_t Seek(std::int32_t off, std::uint32_t origin) override { return std::uint32_t(SeekLarge(off, origin)); }
    std::uint32_t GetPosition() override { return std::uint32_t(GetLargePosition()); }
    std::uint64_t GetLargeLength() override
    {
        std::uint64_t size = 0;
        return plat::host::GetSize(m_h, &size) ? size : 0;
    }
    std::uint64_t SeekLarge(std::int64_t off, std::uint32_t origin) override
    {
        const std::uint32_t how = origin == FromCurrent ? plat::kSeekCurrent
                                  : origin == FromEnd   ? plat::kSeekEnd
                                                        : plat::kSeekBegin;
        std::uint64_t pos = 0;
        return plat::host::Seek(m_h, off, how, &pos) ? pos : 0;
    }
    std::uint64_t GetLargePosition() override { return SeekLarge(0, FromCurrent); }

private:
    plat::host::Handle m_h;
    ReadProgress& m_read;
    std::uint64_t m_furthest = 0;
};

// The writer reading each file by the host path kept in the node.
class HostWriter : public QRISAArchiveWriter
{
public:
    explicit HostWriter(Progress* progress) { m_read.progress = progress; }

protected:
    QSLFileObject* OpenSource(const ENode& node, bool* pOwned) override
    {
        *pOwned = false;
        const plat::host::Handle h = plat::host::OpenRead(node.m_sourcePath.GetString());
        if (h == plat::host::kInvalid) {
            std::string why = std::string(node.m_sourcePath.GetString()) + ": " + plat::host::LastErrorText();
            std::u16string w = lumi::Utf8ToUtf16(why);
            SetError(u"cannot open", EWideString(w.c_str()));
            return nullptr;
        }
        *pOwned = true;
        return new HostFile(h, m_read);
    }

private:
    ReadProgress m_read;
};

struct Walk
{
    bool haveOutput = false;
    plat::host::Info output;  // the archive being replaced, when it exists
    std::string error;
    QRISAEntryEncoder* encoder = nullptr;  // null stores raw
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// The path of name inside the host directory dir.
std::string Child(const std::string& dir, const std::string& name)
{
    if (dir.empty() || dir.back() == '/')
        return dir + name;
    return dir + "/" + name;
}

// Adds the entries of the host directory dir under node; false with walk.error set.
bool AddTree(Walk& walk, const std::string& dir, QRISAArchiveWriter::ENode& node)
{
    std::vector<std::string> names;
    if (!plat::host::ListDirectory(dir, &names)) {
        walk.error = dir + ": " + plat::host::LastErrorText();
        return false;
    }
    // Every name must reach the archive as the name the patch installs: in code page 932,
    // safe, and the only one of its directory that names its file on Windows.
    app::EntryNameSet seen;
    for (const std::string& entry : names) {
        const std::string host = Child(dir, entry);
        std::string narrow;
        if (const char* why = app::EntryNameFromHost(entry, &narrow)) {
            walk.error = host + ": the name " + why + "; the patch could not install it";
            return false;
        }
        plat::host::Info st;
        if (!plat::host::GetInfo(host, &st)) {
            walk.error = host + ": " + plat::host::LastErrorText();
            return false;
        }
        if (walk.haveOutput && st.device == walk.output.device && st.inode == walk.output.inode)
            continue;  // the archive being replaced
        std::string earlier;
        if (!seen.Add(narrow.c_str(), &earlier)) {
            walk.error = host + ": the name is not a safe file name: on Windows it names the same file as " +
                         lumi::ToUtf8(earlier) + (earlier == narrow ? "" : " (letter case)") +
                         (std::string(app::kInstallLogName) == earlier ? ", the install log the patch keeps itself" : "");
            return false;
        }
        std::u16string name = lumi::Utf8ToUtf16(entry);
        QRISAArchiveWriter::ENode* child;
        if (st.kind == plat::host::Kind::Directory) {
            if (st.link) {
                walk.error = host + ": symbolic link to a directory";
                return false;
            }
            child = node.AddDirectory(name.c_str());
            if (child && !AddTree(walk, host, *child))
                return false;
        } else if (st.kind == plat::host::Kind::File) {
            child = node.AddFile(name.c_str(), host.c_str());
            if (child)
                child->m_pEncoder = walk.encoder;
            ++walk.files;
            walk.bytes += st.size;
        } else {
            walk.error = host + ": not a regular file or directory";
            return false;
        }
        if (!child) {
            walk.error = host + ": out of memory";
            return false;
        }
        child->m_time = EntryTimeFromUnix(st.modified);
    }
    return true;
}

}  // namespace

struct HostTree::Root
{
    QRISAArchiveWriter::ENode node{ u"", true };
};

HostTree::HostTree() : m_root(nullptr) {}

HostTree::~HostTree() { delete m_root; }

QRISAArchiveWriter::ENode* HostTree::RootNode() { return m_root ? &m_root->node : nullptr; }

bool HostTree::Gather(const std::string& dir, QRISAEntryEncoder* encoder, const std::string& skipPath,
                      std::string* error)
{
    delete m_root;
    m_root = new (std::nothrow) Root;
    if (!m_root) {
        *error = dir + ": out of memory";
        return false;
    }
    Walk walk;
    walk.encoder = encoder;
    walk.haveOutput = !skipPath.empty() && plat::host::GetInfo(skipPath, &walk.output);
    if (!AddTree(walk, dir, m_root->node)) {
        *error = walk.error;
        return false;
    }
    m_files = walk.files;
    m_bytes = walk.bytes;
    return true;
}

bool HostTree::Write(QSLFileObject& out, std::string* error, Progress* progress)
{
    if (!m_root) {
        *error = "nothing gathered";
        return false;
    }
    if (progress)
        progress->SetTotal(m_bytes);
    HostWriter writer(progress);
    if (writer.Write(out, m_root->node) != eslErrSuccess) {
        const EWideString& e = writer.GetErrorText();
        *error = Utf16ToUtf8(std::u16string(e.GetString(), e.GetLength()));
        return false;
    }
    return true;
}

bool WriteReplacing(const std::string& path, const std::function<bool(QSLFileObject&, std::string*)>& fill,
                    std::string* error)
{
    std::string narrowOut, narrowTemp;
    if (!KitPath(path, narrowOut) || !KitPath(path + ".part", narrowTemp)) {
        *error = path + ": path cannot be expressed in code page 932";
        return false;
    }
    // Written beside the target and moved over it once complete.
    ERawFile file;
    if (file.Open(narrowTemp.c_str(), modeCreate | modeWrite) != eslErrSuccess) {
        *error = path + ".part: cannot create";
        return false;
    }
    std::string failure;
    bool ok = fill(file, &failure);
    if (ok && file.Flush() != eslErrSuccess) {
        ok = false;
        failure = "cannot write the archive";
    }
    file.Close();
    if (ok && !plat::FileReplace(narrowTemp.c_str(), narrowOut.c_str())) {
        ok = false;
        failure = "cannot replace the file";
    }
    if (!ok) {
        plat::FileRemove(narrowTemp.c_str());
        *error = path + ": " + failure;
    }
    return ok;
}

bool WriteBytesReplacing(const std::string& path, const std::string& data, std::string* error)
{
    const auto fill = [&data](QSLFileObject& file, std::string* failure) {
        for (std::size_t done = 0; done < data.size();) {
            const std::size_t left = data.size() - done;
            const std::uint32_t piece = left < kPieceBytes ? std::uint32_t(left) : kPieceBytes;
            if (file.Write(&data[done], piece) != piece) {
                *failure = "cannot write";
                return false;
            }
            done += piece;
        }
        return true;
    };
    return WriteReplacing(path, fill, error);
}

bool ReadWholeFile(const std::string& path, std::uint64_t maxBytes, std::string* data, std::string* why)
{
    std::string narrow;
    ERawFile in;
    if (!KitPath(path, narrow) || in.Open(narrow.c_str(), modeRead | shareRead) != eslErrSuccess) {
        *why = "cannot open";
        return false;
    }
    const std::uint64_t n = in.GetLargeLength();
    if (n > maxBytes || n > SIZE_MAX) {
        *why = "too large";
        return false;
    }
    data->assign(std::size_t(n), '\0');
    for (std::size_t done = 0; done < data->size();) {
        const std::size_t left = data->size() - done;
        const std::uint32_t piece = left < kPieceBytes ? std::uint32_t(left) : kPieceBytes;
        const std::uint32_t got = in.Read(&(*data)[done], piece);
        if (got == 0) {
            *why = "read error";
            return false;
        }
        done += got;
    }
    return true;
}

}  // namespace lumi
