// PackTree and WriteReplacing: host trees into archives, files replaced once complete.
#include "tools/lumipatch/packtree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <new>

#include "archive/writer.h"
#include "file/rawfile.h"
#include "platform/file.h"
#include "tools/lumipatch/archive_open.h"
#include "tools/lumipatch/command.h"

namespace fs = std::filesystem;

namespace lumi {
namespace {

constexpr std::uint32_t kPieceBytes = 1u << 20;

// A read-only host file by its UTF-8 path, so that any host name can be stored.
class HostFile : public QSLFileObject
{
public:
    explicit HostFile(int fd) : m_fd(fd) { m_openMode = modeRead; }
    ~HostFile() override { close(m_fd); }
    QSLFileObject* Duplicate() override { return nullptr; }
    std::uint32_t Read(void* p, std::uint32_t n) override
    {
        for (;;) {
            ssize_t r = read(m_fd, p, n);
            if (r >= 0)
                return std::uint32_t(r);
            if (errno != EINTR)
                return 0;
        }
    }
    std::uint32_t Write(const void*, std::uint32_t) override { return 0; }
    std::uint32_t GetLength() override { return std::uint32_t(GetLargeLength()); }
    std::uint32_t Seek(std::int32_t off, std::uint32_t origin) override { return std::uint32_t(SeekLarge(off, origin)); }
    std::uint32_t GetPosition() override { return std::uint32_t(GetLargePosition()); }
    std::uint64_t GetLargeLength() override
    {
        struct stat st;
        return fstat(m_fd, &st) == 0 ? std::uint64_t(st.st_size) : 0;
    }
    std::uint64_t SeekLarge(std::int64_t off, std::uint32_t origin) override
    {
        int whence = origin == FromCurrent ? SEEK_CUR : origin == FromEnd ? SEEK_END : SEEK_SET;
        off_t r = lseek(m_fd, off_t(off), whence);
        return r < 0 ? 0 : std::uint64_t(r);
    }
    std::uint64_t GetLargePosition() override { return SeekLarge(0, FromCurrent); }

private:
    int m_fd;
};

// The writer reading each file by the host path kept in the node.
class HostWriter : public QRISAArchiveWriter
{
protected:
    QSLFileObject* OpenSource(const ENode& node, bool* pOwned) override
    {
        *pOwned = false;
        int fd = open(node.m_sourcePath.GetString(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::string why = std::string(node.m_sourcePath.GetString()) + ": " + std::strerror(errno);
            std::u16string w = lumi::Utf8ToUtf16(why);
            SetError(u"cannot open", EWideString(w.c_str()));
            return nullptr;
        }
        *pOwned = true;
        return new HostFile(fd);
    }
};

struct Walk
{
    bool haveOutput = false;
    dev_t outDev = 0;
    ino_t outIno = 0;
    std::string error;
    QRISAEntryEncoder* encoder = nullptr;  // null stores raw
};

// Adds the entries of the host directory dir under node; false with walk.error set.
bool AddTree(Walk& walk, const fs::path& dir, QRISAArchiveWriter::ENode& node)
{
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        const std::string host = p.string();
        struct stat ls, st;
        if (lstat(host.c_str(), &ls) != 0 || stat(host.c_str(), &st) != 0) {
            walk.error = host + ": " + std::strerror(errno);
            return false;
        }
        if (walk.haveOutput && st.st_dev == walk.outDev && st.st_ino == walk.outIno)
            continue;  // the archive being replaced
        std::u16string name = lumi::Utf8ToUtf16(p.filename().string());
        QRISAArchiveWriter::ENode* child;
        if (S_ISDIR(st.st_mode)) {
            if (S_ISLNK(ls.st_mode)) {
                walk.error = host + ": symbolic link to a directory";
                return false;
            }
            child = node.AddDirectory(name.c_str());
            if (child && !AddTree(walk, p, *child))
                return false;
        } else if (S_ISREG(st.st_mode)) {
            child = node.AddFile(name.c_str(), host.c_str());
            if (child)
                child->m_pEncoder = walk.encoder;
        } else {
            walk.error = host + ": not a regular file or directory";
            return false;
        }
        if (!child) {
            walk.error = host + ": out of memory";
            return false;
        }
        child->m_time = EntryTimeFromUnix(std::int64_t(st.st_mtime));
    }
    if (ec) {
        walk.error = dir.string() + ": " + ec.message();
        return false;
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
    struct stat os;
    if (!skipPath.empty() && stat(skipPath.c_str(), &os) == 0) {
        walk.haveOutput = true;
        walk.outDev = os.st_dev;
        walk.outIno = os.st_ino;
    }
    if (!AddTree(walk, fs::path(dir), m_root->node)) {
        *error = walk.error;
        return false;
    }
    return true;
}

bool HostTree::Write(QSLFileObject& out, std::string* error)
{
    if (!m_root) {
        *error = "nothing gathered";
        return false;
    }
    HostWriter writer;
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
