// lumipatch pack: stores a host directory tree as an archive, raw or in one encoded kind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/entry_encoders.h"
#include "archive/writer.h"
#include "file/rawfile.h"
#include "platform/file.h"
#include "tools/lumipatch/archive_open.h"
#include "tools/lumipatch/command.h"

namespace fs = std::filesystem;

namespace {

const char kUsage[] =
    "usage: lumipatch pack DIR -o FILE [--encode KIND] [--password-file F] [--no-fallback]\n\n"
    "Stores the tree under DIR as the archive FILE: names in code page 932, or in UTF-8\n"
    "where code page 932 cannot express them, time stamps from the files' modification\n"
    "times (UTC). FILE is replaced only once it is complete.\n"
    "Two names in one directory that differ only in ASCII letter case are refused, as\n"
    "are symbolic links to directories and special files.\n\n"
    "--encode KIND stores every file as KIND (directories stay raw):\n"
    "  raw              as it is (the default)\n"
    "  bshf             BSHF cipher, with an XOR checksum\n"
    "  qrisa-n          QRISA-N compression, with an XOR checksum\n"
    "  qrisa-n-bshf     QRISA-N, then BSHF, with an XOR checksum\n"
    "  crypt32          Crypt32 cipher, with a CRC-32\n"
    "  qrisa-n-crypt32  QRISA-N, then Crypt32, with a CRC-32\n"
    "Encoded files are held in memory while they are encoded; files above 256 MiB are\n"
    "refused. The keyed kinds take the first line of the file F as their password, or\n"
    "ask for it twice when standard input is a terminal; without either they use the\n"
    "built-in default key, which protects nothing.\n"
    "A file that QRISA-N does not shrink is stored without the compression: qrisa-n as\n"
    "raw, qrisa-n-bshf as bshf, qrisa-n-crypt32 as crypt32 (--fallback, the default).\n"
    "--no-fallback stores every file as KIND even when that makes it larger.\n\n"
    "exit status: 0 written, 1 DIR unreadable or unsuitable, FILE not writable or a\n"
    "file not encodable; 64 bad command line.\n";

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

int Run(const std::vector<std::string>& args)
{
    std::string dir, out, passwordFile;
    bool haveDir = false, haveOut = false, fallback = true;
    std::uint32_t encodeType = QRISAArchive::etRaw;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--encode") {
            if (i + 1 >= args.size() || !lumi::EncodeTypeFromName(args[i + 1], encodeType)) {
                lumi::Error("pack: --encode needs one of raw, bshf, qrisa-n, qrisa-n-bshf, crypt32, qrisa-n-crypt32");
                return lumi::kExitUsage;
            }
            ++i;
        } else if (a == "--password-file") {
            if (i + 1 >= args.size()) {
                lumi::Error("pack: --password-file needs a file (see lumipatch pack --help)");
                return lumi::kExitUsage;
            }
            passwordFile = args[++i];
        } else if (a == "--fallback") {
            fallback = true;
        } else if (a == "--no-fallback") {
            fallback = false;
        } else if (a == "-o" || a == "--output") {
            if (i + 1 >= args.size() || haveOut) {
                lumi::Error("pack: -o needs one FILE (see lumipatch pack --help)");
                return lumi::kExitUsage;
            }
            out = args[++i];
            haveOut = true;
        } else if (a.size() > 1 && a[0] == '-') {
            lumi::Error("pack: unknown option '" + a + "' (see lumipatch pack --help)");
            return lumi::kExitUsage;
        } else if (!haveDir) {
            dir = a;
            haveDir = true;
        } else {
            lumi::Error("pack: more than one DIR given");
            return lumi::kExitUsage;
        }
    }
    if (!haveDir || !haveOut || out.empty()) {
        lumi::Error("pack: expects DIR -o FILE (see lumipatch pack --help)");
        return lumi::kExitUsage;
    }
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        lumi::Error(dir + ": not a directory");
        return lumi::kExitFailure;
    }
    std::string narrowOut, narrowTemp;
    if (!lumi::KitPath(out, narrowOut) || !lumi::KitPath(out + ".part", narrowTemp)) {
        lumi::Error(out + ": path cannot be expressed in code page 932");
        return lumi::kExitFailure;
    }

    lumi::PasswordSource passwords;
    if (!passwords.ReadFileOrReport(passwordFile))
        return lumi::kExitFailure;
    const char* password = passwords.For(encodeType, true);
    if (passwords.Failed()) {
        lumi::Error("pack: the passwords do not match");
        return lumi::kExitFailure;
    }
    if (lumi::IsKeyedType(encodeType) && !password)
        lumi::Error("pack: warning: no password given; the entries use the built-in default key");
    QRISACodecEntryEncoder encoder(encodeType, password, fallback);

    Walk walk;
    if (encodeType != QRISAArchive::etRaw)
        walk.encoder = &encoder;
    struct stat os;
    if (stat(out.c_str(), &os) == 0) {
        walk.haveOutput = true;
        walk.outDev = os.st_dev;
        walk.outIno = os.st_ino;
    }
    QRISAArchiveWriter::ENode root(u"", true);
    if (!AddTree(walk, fs::path(dir), root)) {
        lumi::Error(walk.error);
        return lumi::kExitFailure;
    }

    // Written beside the target and moved over it once complete.
    ERawFile file;
    if (file.Open(narrowTemp.c_str(), modeCreate | modeWrite) != eslErrSuccess) {
        lumi::Error(out + ".part: cannot create");
        return lumi::kExitFailure;
    }
    HostWriter writer;
    bool ok = writer.Write(file, root) == eslErrSuccess;
    std::string failure;
    if (!ok) {
        const EWideString& e = writer.GetErrorText();
        failure = lumi::Utf16ToUtf8(std::u16string(e.GetString(), e.GetLength()));
    } else if (file.Flush() != eslErrSuccess) {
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
        lumi::Error(out + ": " + failure);
        return lumi::kExitFailure;
    }
    return lumi::kExitOk;
}

}  // namespace

LUMI_COMMAND("pack", "store a directory tree as an archive", kUsage, Run);
