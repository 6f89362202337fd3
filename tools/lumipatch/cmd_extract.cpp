// lumipatch extract: writes the tree of an archive under a host directory, never outside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/entryname.h"
#include "archive/entrytime.h"
#include "platform/hosttime.h"
#include "tools/lumipatch/archive_open.h"
#include "tools/lumipatch/command.h"

namespace {

const char kUsage[] =
    "usage: lumipatch extract [--password-file F] FILE DIR\n\n"
    "Writes every entry of the archive FILE (an archive or a patch program that carries\n"
    "one) under DIR, creating DIR and the archive's directories. Names become UTF-8 host\n"
    "names. An entry whose name is not a plain file name (empty, '.', '..', a path\n"
    "separator or other character Windows refuses, a device name such as CON) is\n"
    "skipped and reported; symbolic links met under DIR are never followed. Each file is\n"
    "decoded into a temporary file beside its target and replaces the target only when\n"
    "it passes its check. Files and directories get the entries' stored times (UTC) as\n"
    "their modification times; an entry without a valid time keeps the time of writing.\n"
    "Passwords of keyed entries as for lumipatch cat.\n\n"
    "exit status: 0 every entry written, 1 an entry was skipped or failed, or FILE is\n"
    "unreadable or damaged, or DIR unusable; 64 bad command line.\n";

class Extractor : public lumi::ArchiveVisitor
{
public:
    Extractor(QRISAArchive& archive, lumi::PasswordSource& passwords, int root)
        : m_archive(archive), m_passwords(passwords)
    {
        m_dirs.push_back(root);
    }
    ~Extractor() override
    {
        for (std::size_t i = 1; i < m_dirs.size(); ++i)
            close(m_dirs[i]);
    }

    bool OnDirectory(const QRISAArchive::FILE_INFO& e, const std::string& path) override
    {
        const std::string shown = lumi::ToUtf8(path);
        if (!app::IsSafeEntryName(e.GetName())) {
            Fail(shown + ": unsafe name, directory skipped");
            return false;
        }
        const std::string host = lumi::ToUtf8(e.GetName());
        if (mkdirat(m_dirs.back(), host.c_str(), 0777) != 0 && errno != EEXIST) {
            Fail(shown + ": cannot create the directory: " + std::strerror(errno));
            return false;
        }
        // O_NOFOLLOW: a symbolic link in place of the directory is refused, not followed.
        const int fd = openat(m_dirs.back(), host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            Fail(shown + (errno == ELOOP || errno == ENOTDIR ? ": exists and is not a directory (or is a symbolic link)"
                                                             : std::string(": cannot open: ") + std::strerror(errno)));
            return false;
        }
        m_dirs.push_back(fd);
        m_dirTimes.push_back(e.ftFileTime);
        m_dirNames.push_back(shown);
        return true;
    }

    void OnLeave() override
    {
        // After the directory's contents, whose writing changes its time.
        SetTime(m_dirs.back(), m_dirTimes.back(), m_dirNames.back());
        close(m_dirs.back());
        m_dirs.pop_back();
        m_dirTimes.pop_back();
        m_dirNames.pop_back();
    }

    void OnFile(const QRISAArchive::FILE_INFO& e, const std::string& path) override
    {
        const std::string shown = lumi::ToUtf8(path);
        if (!app::IsSafeEntryName(e.GetName())) {
            Fail(shown + ": unsafe name, skipped");
            return;
        }
        const std::string host = lumi::ToUtf8(e.GetName());
        const int dir = m_dirs.back();
        // The temporary name is new (O_EXCL) and never a followed link; rename replaces a
        // link at the target itself, not what it points to.
        std::string temp;
        int fd = -1;
        for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
            temp = "." + host + ".lumipatch-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
            fd = openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
            if (fd < 0 && errno != EEXIST)
                break;
        }
        if (fd < 0) {
            Fail(shown + ": cannot create: " + std::strerror(errno));
            return;
        }
        std::string problem = Copy(e, fd);
        if (problem.empty())
            SetTime(fd, e.ftFileTime, shown);
        if (close(fd) != 0 && problem.empty())
            problem = std::string("cannot write: ") + std::strerror(errno);
        if (problem.empty() && renameat(dir, temp.c_str(), dir, host.c_str()) != 0)
            problem = std::string("cannot replace the target: ") + std::strerror(errno);
        if (!problem.empty()) {
            unlinkat(dir, temp.c_str(), 0);
            Fail(shown + ": " + problem);
        }
    }

    std::uint64_t failed = 0;

private:
    // Decodes the open entry into fd; an empty string on success, else what went wrong.
    std::string Copy(const QRISAArchive::FILE_INFO& e, int fd)
    {
        if (m_archive.OpenFileEntry(e.GetName(), m_passwords.For(e.dwEncodeType), 1) != eslErrSuccess) {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%08" PRIX32, e.dwEncodeType);
            return std::string("cannot open (encode type ") + hex + ")";
        }
        std::string problem;
        std::uint64_t done = 0;
        while (done < e.nBytes && problem.empty()) {
            const std::uint64_t want = e.nBytes - done < sizeof m_buffer ? e.nBytes - done : sizeof m_buffer;
            const std::uint32_t n = m_archive.Read(m_buffer, static_cast<std::uint32_t>(want));
            if (n == 0)
                break;
            for (std::uint32_t at = 0; at < n;) {
                const ssize_t w = write(fd, m_buffer + at, n - at);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    problem = std::string("cannot write: ") + std::strerror(errno);
                    break;
                }
                at += static_cast<std::uint32_t>(w);
            }
            done += n;
        }
        const bool passed = m_archive.CloseFileEntry() == eslErrSuccess;
        if (!problem.empty())
            return problem;
        if (done < e.nBytes)
            return "ends after " + std::to_string(done) + " of " + std::to_string(e.nBytes) + " bytes";
        return passed ? std::string() : std::string("fails its check, not written");
    }

    // Gives fd the entry's time; a stamp that is no valid time is left alone.
    void SetTime(int fd, const QRISAArchive::ENTRY_TIME& t, const std::string& shown)
    {
        std::int64_t seconds = 0;
        if (UnixFromEntryTime(t, &seconds) && !plat::SetHostFileTime(fd, seconds))
            Fail(shown + ": cannot set its time: " + std::strerror(errno));
    }

    void Fail(const std::string& message)
    {
        ++failed;
        lumi::Error(message);
    }

    QRISAArchive& m_archive;
    lumi::PasswordSource& m_passwords;
    std::vector<int> m_dirs;  // the root, then one per directory entered
    std::vector<QRISAArchive::ENTRY_TIME> m_dirTimes;  // one per directory entered
    std::vector<std::string> m_dirNames;
    char m_buffer[64 * 1024];
};

int Run(const std::vector<std::string>& args)
{
    std::string passwordFile;
    std::vector<std::string> rest;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--password-file" && i + 1 < args.size()) {
            passwordFile = args[++i];
        } else if (args[i].size() > 1 && args[i][0] == '-') {
            lumi::Error("extract: unknown option '" + args[i] + "' (see lumipatch extract --help)");
            return lumi::kExitUsage;
        } else {
            rest.push_back(args[i]);
        }
    }
    if (rest.size() != 2) {
        lumi::Error("extract: expects FILE and DIR (see lumipatch extract --help)");
        return lumi::kExitUsage;
    }
    const std::string& file = rest[0];
    const std::string& dir = rest[1];
    lumi::PasswordSource passwords;
    if (!passwords.ReadFileOrReport(passwordFile))
        return lumi::kExitFailure;
    lumi::ArchiveInput input;
    if (!input.OpenOrReport(file))
        return lumi::kExitFailure;
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const int root = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        lumi::Error(dir + ": cannot use as the target directory: " + std::strerror(errno));
        return lumi::kExitFailure;
    }
    std::uint64_t failed = 0;
    std::string what;
    bool walked;
    {
        Extractor extractor(input.Archive(), passwords, root);
        walked = lumi::WalkArchive(input.Archive(), extractor, &what);
        failed = extractor.failed;
    }
    close(root);
    if (!walked) {
        lumi::Error(file + ": " + what);
        return lumi::kExitFailure;
    }
    return failed ? lumi::kExitFailure : lumi::kExitOk;
}

}  // namespace

LUMI_COMMAND("extract", "write the tree of an archive under a directory", kUsage, Run);
