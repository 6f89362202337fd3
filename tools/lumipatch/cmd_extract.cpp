// lumipatch extract: writes the tree of an archive under a host directory, never outside it.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "app/entryname.h"
#include "archive/entrytime.h"
#include "platform/hostfs.h"
#include "tools/lumipatch/archive_open.h"
#include "tools/lumipatch/command.h"
#include "tools/lumipatch/progress.h"

namespace {

const char kUsage[] =
    "usage: lumipatch extract [--password-file F] [--progress | --quiet] FILE DIR\n\n"
    "Writes every entry of the archive FILE (an archive or a patch program that carries\n"
    "one) under DIR, creating DIR and the archive's directories. Names become UTF-8 host\n"
    "names. An entry whose name is not a plain file name (empty, '.', '..', a path\n"
    "separator or other character Windows refuses, a device name such as CON) is\n"
    "skipped and reported; symbolic links met under DIR are never followed. Each file is\n"
    "decoded into a temporary file beside its target and replaces the target only when\n"
    "it passes its check. Files and directories get the entries' stored times (UTC) as\n"
    "their modification times; an entry without a valid time keeps the time of writing.\n"
    "Passwords of keyed entries as for lumipatch cat.\n\n" LUMI_PROGRESS_HELP
    "\n"
    "exit status: 0 every entry written, 1 an entry was skipped or failed, or FILE is\n"
    "unreadable or damaged, or DIR unusable; 64 bad command line.\n";

class Extractor : public lumi::ArchiveVisitor
{
public:
    Extractor(QRISAArchive& archive, lumi::PasswordSource& passwords, plat::host::Handle root, lumi::Progress& progress)
        : m_archive(archive), m_passwords(passwords), m_progress(progress)
    {
        m_dirs.push_back(root);
    }
    ~Extractor() override
    {
        for (std::size_t i = 1; i < m_dirs.size(); ++i)
            plat::host::Close(m_dirs[i]);
    }

    bool OnDirectory(const QRISAArchive::FILE_INFO& e, const std::string& path) override
    {
        const std::string shown = lumi::ToUtf8(path);
        if (!app::IsSafeEntryName(e.GetName(), e.dwFileNameLength)) {
            Fail(shown + ": unsafe name, directory skipped");
            return false;
        }
        const std::string host = lumi::ToUtf8(e.GetName());
        if (!plat::host::MakeDirectoryAt(m_dirs.back(), host) && plat::host::LastError() != plat::host::Error::Exists) {
            Fail(shown + ": cannot create the directory: " + plat::host::LastErrorText());
            return false;
        }
        // A symbolic link in place of the directory is refused, not followed.
        const plat::host::Handle dir = plat::host::OpenDirectoryAt(m_dirs.back(), host);
        if (dir == plat::host::kInvalid) {
            Fail(shown + (plat::host::LastError() == plat::host::Error::NotADirectory
                              ? ": exists and is not a directory (or is a symbolic link)"
                              : ": cannot open: " + plat::host::LastErrorText()));
            return false;
        }
        m_dirs.push_back(dir);
        m_dirTimes.push_back(e.ftFileTime);
        m_dirNames.push_back(shown);
        return true;
    }

    void OnLeave() override
    {
        // After the directory's contents, whose writing changes its time.
        SetTime(m_dirs.back(), m_dirTimes.back(), m_dirNames.back());
        plat::host::Close(m_dirs.back());
        m_dirs.pop_back();
        m_dirTimes.pop_back();
        m_dirNames.pop_back();
    }

    void OnFile(const QRISAArchive::FILE_INFO& e, const std::string& path) override
    {
        const std::string shown = lumi::ToUtf8(path);
        if (!app::IsSafeEntryName(e.GetName(), e.dwFileNameLength)) {
            Fail(shown + ": unsafe name, skipped");
            return;
        }
        const std::string host = lumi::ToUtf8(e.GetName());
        const plat::host::Handle dir = m_dirs.back();
        // The temporary name is new and never a followed link; the rename replaces a link at
        // the target itself, not what it points to.
        std::string temp;
        plat::host::Handle file = plat::host::kInvalid;
        for (int attempt = 0; file == plat::host::kInvalid && attempt < 100; ++attempt) {
            temp = "." + host + ".lumipatch-" + std::to_string(plat::host::ProcessId()) + "-" + std::to_string(attempt);
            file = plat::host::CreateNewAt(dir, temp);
            if (file == plat::host::kInvalid && plat::host::LastError() != plat::host::Error::Exists)
                break;
        }
        if (file == plat::host::kInvalid) {
            Fail(shown + ": cannot create: " + plat::host::LastErrorText());
            return;
        }
        std::string problem = Copy(e, file);
        if (problem.empty())
            SetTime(file, e.ftFileTime, shown);
        if (!plat::host::Close(file) && problem.empty())
            problem = "cannot write: " + plat::host::LastErrorText();
        if (problem.empty() && !plat::host::ReplaceAt(dir, temp, host))
            problem = "cannot replace the target: " + plat::host::LastErrorText();
        if (!problem.empty()) {
            plat::host::RemoveAt(dir, temp);
            Fail(shown + ": " + problem);
        } else {
            m_progress.FileDone();
        }
    }

    std::uint64_t failed = 0;

private:
    // Decodes the open entry into file; an empty string on success, else what went wrong.
    std::string Copy(const QRISAArchive::FILE_INFO& e, plat::host::Handle file)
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
            if (!plat::host::WriteAll(file, m_buffer, n))
                problem = "cannot write: " + plat::host::LastErrorText();
            done += n;
            m_progress.Add(n);
        }
        const bool passed = m_archive.CloseFileEntry() == eslErrSuccess;
        if (!problem.empty())
            return problem;
        if (done < e.nBytes)
            return "ends after " + std::to_string(done) + " of " + std::to_string(e.nBytes) + " bytes";
        return passed ? std::string() : std::string("fails its check, not written");
    }

    // Gives the open file or directory the entry's time; a stamp that is no valid time is
    // left alone.
    void SetTime(plat::host::Handle h, const QRISAArchive::ENTRY_TIME& t, const std::string& shown)
    {
        std::int64_t seconds = 0;
        if (UnixFromEntryTime(t, &seconds) && !plat::host::SetTime(h, seconds))
            Fail(shown + ": cannot set its time: " + plat::host::LastErrorText());
    }

    void Fail(const std::string& message)
    {
        ++failed;
        m_progress.Clear();
        lumi::Error(message);
    }

    QRISAArchive& m_archive;
    lumi::PasswordSource& m_passwords;
    lumi::Progress& m_progress;
    std::vector<plat::host::Handle> m_dirs;  // the root, then one per directory entered
    std::vector<QRISAArchive::ENTRY_TIME> m_dirTimes;  // one per directory entered
    std::vector<std::string> m_dirNames;
    char m_buffer[64 * 1024];
};

int Run(const std::vector<std::string>& allArgs)
{
    std::vector<std::string> args = allArgs;
    const lumi::ProgressMode mode = lumi::TakeProgressOptions(args);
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
    plat::host::MakeDirectories(dir);  // a failure shows when the directory is opened
    const plat::host::Handle root = plat::host::OpenDirectory(dir);
    if (root == plat::host::kInvalid) {
        lumi::Error(dir + ": cannot use as the target directory: " + plat::host::LastErrorText());
        return lumi::kExitFailure;
    }
    std::uint64_t failed = 0;
    std::string what;
    bool walked;
    lumi::Progress progress("extracting", mode);
    std::uint64_t files = 0, bytes = 0;
    lumi::ArchiveContentSize(input.Archive(), &files, &bytes);
    progress.SetTotal(bytes);
    {
        Extractor extractor(input.Archive(), passwords, root, progress);
        walked = lumi::WalkArchive(input.Archive(), extractor, &what);
        failed = extractor.failed;
    }
    plat::host::Close(root);
    progress.Clear();
    if (!walked) {
        lumi::Error(file + ": " + what);
        return lumi::kExitFailure;
    }
    if (failed)
        return lumi::kExitFailure;
    progress.Finish("extracted");
    return lumi::kExitOk;
}

}  // namespace

LUMI_COMMAND("extract", "write the tree of an archive under a directory", kUsage, Run);
