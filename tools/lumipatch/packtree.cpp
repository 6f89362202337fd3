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

namespace lumi {
namespace {

constexpr std::uint32_t kPieceBytes = 1u << 20;

struct Walk
{
    bool haveOutput = false;
    plat::host::Info output;  // the archive being replaced, when it exists
    std::string error;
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

bool HostTree::Gather(const std::string& dir, const std::string& skipPath, std::string* error)
{
    delete m_root;
    m_root = new (std::nothrow) Root;
    if (!m_root) {
        *error = dir + ": out of memory";
        return false;
    }
    Walk walk;
    walk.haveOutput = !skipPath.empty() && plat::host::GetInfo(skipPath, &walk.output);
    if (!AddTree(walk, dir, m_root->node)) {
        *error = walk.error;
        return false;
    }
    m_files = walk.files;
    m_bytes = walk.bytes;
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
