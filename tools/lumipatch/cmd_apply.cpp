// lumipatch apply: the installer's Start sequence against a Wine prefix.
#include <atomic>
#include <cstdio>
#include <new>
#include <string>

#include "app/patchcore.h"
#include "app/registry.h"
#include "platform/file.h"
#include "platform/hostfs.h"
#include "platform/interrupt.h"
#include "platform/openfiles.h"
#include "platform/registry.h"
#include "tools/lumipatch/command.h"
#include "tools/lumipatch/dryrun_json.h"
#include "tools/lumipatch/prefix_choice.h"
#include "tools/lumipatch/progress.h"

namespace {

const char kUsage[] =
    "usage: lumipatch apply [--image FILE] [--prefix DIR] [--dir GAMEDIR] [--force] [--no-sync]\n"
    "                       [--threads N] [--dry-run] [--ignore-open-files] [--json]\n"
    "                       [--progress | --quiet]\n"
    "\n"
    "Runs the patch installer's Start sequence on Linux: reads the installation directory\n"
    "from the uninstall entry in the Wine prefix's registry, opens the archive resource\n"
    "\"IDR_ARCHIVE\" of type \"RT_RCDATA\" in the PE image, copies its files into the\n"
    "installation directory, records them in each directory's uninst.log and sets\n"
    "DisplayVersion to the patch version. Prints the outcome's message; when applying\n"
    "fails, one more line on stderr says which file failed and why; once applied, a summary\n"
    "line on stderr says how many files and bytes were written.\n"
    "\n"
    "A patch is all or nothing: every file that replaces one is first decoded and checked\n"
    "beside its target (a file whose name is free is written under that name), then all\n"
    "are put in place under a journal (~$lumi.jnl in the installation directory). A\n"
    "failure puts every old file back and removes the new ones; a run that was interrupted\n"
    "is undone (or, when every new file was already in place, finished) by the next run\n"
    "before it applies.\n"
    "\n"
    "A patch that carries a manifest (every patch made by mkpatch or the build) is checked\n"
    "before anything is written: the archive's SHA-256 (a damaged or cut download is\n"
    "refused), the installed version (DisplayVersion must be one the patch applies to, and\n"
    "never newer than the one it installs), the room on the disk for the new files beside\n"
    "the old ones (how much is missing is said) and every decoded file's SHA-256. An\n"
    "installation that is already as the patch leaves it is left alone (nothing is\n"
    "written); one at the patch's version whose files differ is repaired.\n"
    "\n"
    "  --image FILE   PE image holding the archive (default: this program, which only a\n"
    "                 Windows build can satisfy)\n"
    "  --prefix DIR   Wine prefix (default: $WINEPREFIX, else the one prefix of this user\n"
    "                 that holds the game: see lumipatch prefixes; which one is said on\n"
    "                 stderr)\n"
    "  --dir GAMEDIR  patch this directory instead of the one the uninstall entry names (for\n"
    "                 a copy without a registry entry): a Windows path of the prefix (C:\\...)\n"
    "                 or a host path inside one of its drives. It must hold uninst.log or\n"
    "                 files the patch replaces (else refused unless --force); DisplayVersion\n"
    "                 is written only when the uninstall entry names this directory\n"
    "  --force        go on although the installed version is not one the patch applies to\n"
    "                 (the patch writes every file whole), or GAMEDIR does not look like\n"
    "                 the game's\n"
    "  --no-sync      do not force each written file to the disk before it replaces the\n"
    "                 old one (faster; a power cut may then lose the new files)\n"
    "  --threads N    copy the payload's stored files, and decode its encoded ones, with\n"
    "                 N threads at once, 1 to 4 (default: copies, one per processor, at\n"
    "                 most 4, for a payload of 8 MiB or more, else 1; decoding, one per\n"
    "                 processor, at most 8, 4 in a 32-bit build); 1 suits a disk that\n"
    "                 slows down when written in several places at once\n"
    "  --dry-run      check everything (the payload's entries, the target directories and\n"
    "                 the install logs) and change nothing, registry included; prints one\n"
    "                 line per file: new|replace TAB size TAB target TAB the log that would\n"
    "                 record it (- for none); exits as apply would\n"
    "  --ignore-open-files\n"
    "                 apply although programs hold the game's files open or Windows\n"
    "                 programs run in the prefix: a program that holds a file keeps the\n"
    "                 old one until it closes it, and the registry is changed through\n"
    "                 the prefix's running wine server (`wine reg`)\n"
    "  --json         with --dry-run: one JSON object instead of the lines (below)\n" LUMI_PROGRESS_HELP
    "\n"
    "Before anything is written, apply refuses (exit 6) when a program holds a file that\n"
    "the patch replaces (each is named with its PID and program; a Wine program by its\n"
    "Windows program), or when the prefix's wine server runs: Windows programs running\n"
    "there would see their files change, and the server writes its copy of the registry\n"
    "over system.reg when it exits.\n"
    "\n"
    "apply --dry-run --json prints:\n"
    "\n"
    "  {\"outcome\": 0, \"result\": \"applied\", \"version\": \"1.01\",\n"
    "   \"files\": [{\"action\": \"replace\", \"size\": 5, \"target\": \"C:\\\\Game\\\\a.dat\",\n"
    "              \"log\": \"C:\\\\Game\\\\uninst.log\"}],\n"
    "   \"notes\": [], \"failure\": null}\n"
    "\n"
    "outcome is the exit status apply would have and result its name (applied, failed,\n"
    "not-installed, payload-not-found, damaged, wrong-version, files-in-use); version the\n"
    "DisplayVersion the patch sets (null when no prefix was chosen); action is new or\n"
    "replace, log null when no install log records the file, failure the reason the patch\n"
    "would fail or null.\n"
    "\n"
    "exit status: 0 applied, 1 error while applying or the game found in several prefixes\n"
    "(listed), 2 not installed (the places searched are listed when no prefix was named),\n"
    "3 payload not found, 4 the patch program is damaged (download it again), 5 wrong\n"
    "version (the installed and the expected version are named, and the first file that\n"
    "differs), 6 files in use or Windows programs running in the prefix, 64 bad command\n"
    "line.\n";

// Prints the message on stdout and the copy's progress on stderr (lumi::Progress).
class ConsoleUi : public app::PatchUi
{
public:
    explicit ConsoleUi(lumi::Progress& progress) : m_progress(progress) {}
    void ShowMessage(const char* pszText, std::uint32_t) override
    {
        m_progress.Clear();
        std::printf("%s\n", lumi::ToUtf8(pszText).c_str());
        std::fflush(stdout);
    }
    void OnProgress(std::uint64_t nDone, std::uint64_t nTotal) override
    {
        m_progress.SetTotal(nTotal);
        m_progress.Set(nDone);
    }

private:
    lumi::Progress& m_progress;
};

// Two Windows paths that name the same directory: ASCII case and the kind of separator do
// not count.
bool SamePath(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] == '/' ? '\\' : a[i], y = b[i] == '/' ? '\\' : b[i];
        if (x >= 'a' && x <= 'z')
            x = char(x - 32);
        if (y >= 'a' && y <= 'z')
            y = char(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

// The installer's patch as the tool runs it. With a directory named by hand, the uninstall
// entry is read and written only when it names that directory.
class CliPatch : public app::CPatchCore
{
public:
    void SetDirectory(const std::string& dir) { m_dir = dir; }
    EString GetInstallLocation() override
    {
        return m_dir.empty() ? app::CPatchCore::GetInstallLocation() : EString(m_dir.c_str());
    }
    std::string GetInstalledVersion() override
    {
        return EntryIsOurs() ? app::CPatchCore::GetInstalledVersion() : std::string();
    }
    bool RecordsVersion() override
    {
        if (EntryIsOurs())
            return true;
        lumi::Error("apply: note: the uninstall entry does not name " + lumi::ToUtf8(m_dir) +
                    "; DisplayVersion is left as it is");
        return false;
    }

private:
    bool EntryIsOurs()
    {
        if (m_dir.empty())
            return true;
        const EString location = app::ReadInstallLocation();
        return !location.IsEmpty() && SamePath(location.GetString(), m_dir);
    }
    std::string m_dir;  // narrow, ending with '\'; empty: the uninstall entry's
};

// The Windows path (narrow, ending with '\') of GAMEDIR: as given when it is one (a drive
// letter and ':'), else the host directory found under one of the prefix's drives, by the
// identity of the drive's directory and of GAMEDIR's ancestors. Empty with *why when
// neither.
std::string WindowsDirectory(const std::string& given, std::string* why)
{
    std::string dir = given;
    if (dir.size() >= 2 && dir[1] == ':' && ((dir[0] >= 'A' && dir[0] <= 'Z') || (dir[0] >= 'a' && dir[0] <= 'z'))) {
        bool lossy = false;
        dir = lumi::ToAnsi(dir, &lossy);
        if (lossy) {
            *why = given + ": path cannot be expressed in code page 932";
            return std::string();
        }
        if (dir.back() != '\\' && dir.back() != '/')
            dir += '\\';
        return dir;
    }
    const std::string devices = plat::GetWinePrefix() + "/dosdevices";
    std::vector<std::string> names;
    plat::host::ListDirectory(devices, &names);
    struct Drive
    {
        char letter;
        plat::host::Info info;
    };
    std::vector<Drive> drives;
    for (const std::string& n : names) {
        Drive d;
        if (n.size() == 2 && n[1] == ':' && n[0] >= 'a' && n[0] <= 'z' &&
            plat::host::GetInfo(devices + "/" + n, &d.info) && d.info.kind == plat::host::Kind::Directory) {
            d.letter = char(n[0] - 32);
            drives.push_back(d);
        }
    }
    // From GAMEDIR up to the root, the first directory that is a drive's gives the letter.
    if (given.empty() || given[0] != '/') {
        *why = given + ": --dir takes a Windows path (C:\\...) or an absolute host path";
        return std::string();
    }
    std::string host = given;
    while (host.size() > 1 && host.back() == '/')
        host.pop_back();
    std::string rest;
    for (;;) {
        plat::host::Info info;
        if (plat::host::GetInfo(host, &info))
            for (const Drive& d : drives)
                if (d.info.device == info.device && d.info.inode == info.inode) {
                    bool lossy = false;
                    const std::string path = lumi::ToAnsi(std::string(1, d.letter) + ":" + rest + "\\", &lossy);
                    if (lossy) {
                        *why = given + ": path cannot be expressed in code page 932";
                        return std::string();
                    }
                    return path;
                }
        if (host == "/")
            break;
        const std::size_t slash = host.find_last_of('/');
        rest = "\\" + host.substr(slash + 1) + rest;
        host = slash == 0 ? std::string("/") : host.substr(0, slash);
    }
    *why = given + ": is neither a Windows path nor a directory inside one of the drives of the prefix " +
           plat::GetWinePrefix();
    return std::string();
}

// The run that a signal asks to stop, and the first signal that came.
std::atomic<app::CPatchCore*> g_running{nullptr};
std::atomic<int> g_signal{0};

void OnInterrupt(int number)
{
    int none = 0;
    g_signal.compare_exchange_strong(none, number);
    if (app::CPatchCore* patch = g_running.load())
        patch->RequestCancel();
}

// Says on stderr why the outcome is what it is, in one line of English.
void ReportCause(const app::CPatchCore& patch, app::Outcome outcome)
{
    using Kind = app::CPatchCore::FailureKind;
    const app::CPatchCore::FailureCause& cause = patch.GetFailureCause();
    if (outcome == app::Outcome::Failed) {
        const std::string state = patch.IsInstallationIntact() ? "; nothing was changed"
                                                               : "; the installation is made whole by the next run";
        if (cause.kind == Kind::Interrupted)
            lumi::Error("apply: interrupted" + state);
        else if (cause.kind == Kind::OutOfMemory)
            lumi::Error("apply: out of memory" + state +
                        (cause.text.empty() ? std::string() : " (" + lumi::ToUtf8(cause.text) + ")"));
        else
            lumi::Error("apply: " + lumi::ToUtf8(cause.text) + state);
    } else if (outcome != app::Outcome::Applied && !cause.text.empty()) {
        lumi::Error("apply: " + lumi::ToUtf8(cause.text));
    } else if (outcome == app::Outcome::NotInstalled) {
        lumi::Error("apply: the registry of the Wine prefix " + plat::GetWinePrefix() +
                    " has no uninstall entry of the game with an InstallLocation");
    }
}

// Says on stderr what the user should know besides the outcome.
void ReportNotes(const app::CPatchCore& patch)
{
    for (const std::string& note : patch.GetNotes())
        lumi::Error("apply: note: " + lumi::ToUtf8(note));
}

// Names every file in use and the program that holds it.
void ReportFilesInUse(const app::CPatchCore& patch)
{
    for (const app::CPatchCore::FileInUse& f : patch.GetFilesInUse())
        lumi::Error("apply: " + lumi::ToUtf8(f.target) + ": in use by " +
                    (f.program.empty() ? std::string("another program") : lumi::ToUtf8(f.program)) +
                    (f.pid ? " (PID " + std::to_string(f.pid) + ")" : std::string()));
    lumi::Error("apply: nothing was changed; close the program and apply again (or apply with --ignore-open-files)");
}

// Refuses a prefix whose wine server runs: its Windows programs may use the game's files, and
// the server keeps the registry in memory. True when refused (the message is given).
bool RefuseRunningPrefix()
{
    const std::string prefix = plat::GetWinePrefix();
    if (!plat::WineServerRunning(prefix))
        return false;
    // The programs named are those not of Wine itself (C:\windows\...), which run as long
    // as the server does.
    std::vector<plat::FileHolder> programs;
    plat::FindWinePrograms(prefix, programs);
    std::string list;
    for (const plat::FileHolder& p : programs) {
        const std::string name = lumi::ToUtf8(p.program);
        std::string lower = name.substr(0, 11);
        for (char& c : lower)
            c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (lower != "c:\\windows\\")
            list += (list.empty() ? ": " : ", ") + name + " (PID " + std::to_string(p.pid) + ")";
    }
    list = prefix + (list.empty() ? ": its wine server runs" : list);
    std::printf("%s\n", lumi::ToUtf8(app::OutcomeMessage(app::Outcome::FilesInUse)).c_str());
    lumi::Error("apply: Windows programs are running in this prefix (" + list +
                "); close them, or run `wineserver -k` with WINEPREFIX set");
    return true;
}

int DryRun(CliPatch& patch)
{
    app::Outcome outcome = patch.CheckPatch();
    for (const app::PlannedFile& f : patch.GetPlan())
        std::printf("%s\t%llu\t%s\t%s\n", f.replaces ? "replace" : "new", (unsigned long long)f.size,
                    lumi::ToUtf8(f.target).c_str(), f.log.empty() ? "-" : lumi::ToUtf8(f.log).c_str());
    ReportNotes(patch);
    if (patch.WasAlreadyCurrent())
        lumi::Error("apply: the installation is already as the patch leaves it; nothing would be written");
    const bool refused = outcome == app::Outcome::Failed || outcome == app::Outcome::Damaged ||
                         outcome == app::Outcome::WrongVersion;
    if (refused)
        lumi::Error("apply: the patch would fail: " + lumi::ToUtf8(patch.GetFailure()));
    else if (outcome == app::Outcome::FilesInUse)
        ReportFilesInUse(patch);
    else if (outcome != app::Outcome::Applied)
        lumi::Error("apply: " + lumi::OutcomeText(outcome));
    if (outcome != app::Outcome::Applied && !refused && outcome != app::Outcome::FilesInUse)
        ReportCause(patch, outcome);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        lumi::Error("apply: cannot write to standard output");
        return lumi::kExitFailure;
    }
    return int(outcome);
}

int RunApply(const std::vector<std::string>& allArgs)
{
    std::vector<std::string> args = allArgs;
    const lumi::ProgressMode mode = lumi::TakeProgressOptions(args);
    std::string image, prefix, dir;
    bool sync = true, dryRun = false, force = false, ignoreOpenFiles = false, json = false;
    unsigned threads = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if ((args[i] == "--image" || args[i] == "--prefix") && i + 1 < args.size()) {
            (args[i] == "--image" ? image : prefix) = args[i + 1];
            ++i;
        } else if (args[i] == "--no-sync") {
            sync = false;
        } else if (args[i] == "--threads" && i + 1 < args.size()) {
            const std::string& n = args[++i];
            if (n.size() != 1 || n[0] < '1' || n[0] > char('0' + app::CPatchCore::kMaxCopyThreads)) {
                lumi::Error("apply: --threads takes a number from 1 to " +
                            std::to_string(app::CPatchCore::kMaxCopyThreads) + ", not '" + n + "'");
                return lumi::kExitUsage;
            }
            threads = unsigned(n[0] - '0');
        } else if (args[i] == "--dry-run") {
            dryRun = true;
        } else if (args[i] == "--force") {
            force = true;
        } else if (args[i] == "--dir" && i + 1 < args.size()) {
            dir = args[++i];
        } else if (args[i] == "--ignore-open-files") {
            ignoreOpenFiles = true;
        } else if (args[i] == "--json") {
            json = true;
        } else {
            lumi::Error("apply: unexpected argument '" + args[i] + "' (see lumipatch apply --help)");
            return lumi::kExitUsage;
        }
    }
    if (json && !dryRun) {
        lumi::Error("apply: --json goes with --dry-run (see lumipatch apply --help)");
        return lumi::kExitUsage;
    }
    if (prefix.empty() && !lumi::EnvironmentNamesPrefix() && !dir.empty() && dir[0] != '/') {
        // A Windows path needs its prefix named: the search finds only prefixes with the entry.
        lumi::Error("apply: --dir with a Windows path needs --prefix DIR (or WINEPREFIX)");
        return lumi::kExitUsage;
    }
    if (prefix.empty() && !lumi::EnvironmentNamesPrefix() && dir.empty()) {
        const int code = lumi::ChooseGamePrefix(&prefix);
        if (code >= 0 && json)
            return lumi::PrintDryRunJson(nullptr, app::Outcome(code));
        if (code == int(app::Outcome::NotInstalled))
            std::printf("%s\n", lumi::ToUtf8(app::OutcomeMessage(app::Outcome::NotInstalled)).c_str());
        if (code >= 0)
            return code;
    }
    if (!prefix.empty())
        plat::SetWinePrefix(prefix);
    plat::host::Info info;
    if (!plat::host::GetInfo(plat::GetWinePrefix(), &info) || info.kind != plat::host::Kind::Directory) {
        if (!dryRun)
            std::printf("%s\n", lumi::ToUtf8(app::OutcomeMessage(app::Outcome::NotInstalled)).c_str());
        lumi::Error("apply: " + plat::GetWinePrefix() +
                    ": no such directory (the Wine prefix is named with --prefix DIR or WINEPREFIX)");
        return int(app::Outcome::NotInstalled);
    }
#ifndef _WIN32
    if (image.empty()) {
        // This program is no Windows program: the patch comes in the Patch.exe given.
        if (!dryRun)
            std::printf("%s\n", lumi::ToUtf8(app::OutcomeMessage(app::Outcome::PayloadNotFound)).c_str());
        lumi::Error(
            "apply: no patch given: name the patch's Windows program with --image FILE (for example "
            "--image Patch.exe)");
        return int(app::Outcome::PayloadNotFound);
    }
#endif
    if (!ignoreOpenFiles && RefuseRunningPrefix())
        return int(app::Outcome::FilesInUse);
    plat::SetRegistryThroughWineServer(ignoreOpenFiles);
    CliPatch patch;
    patch.SetIgnoreOpenFiles(ignoreOpenFiles);
    patch.SetDurable(sync);
    patch.SetCopyThreads(threads);
    patch.SetForce(force);
    if (!image.empty()) {
        bool lossy = false;
        std::string narrow = lumi::ToAnsi(image, &lossy);
        if (lossy) {
            lumi::Error(image + ": path cannot be expressed in code page 932");
            return int(app::Outcome::PayloadNotFound);
        }
        patch.SetImagePath(narrow.c_str());
    }
    if (!dir.empty()) {
        std::string why;
        const std::string windows = WindowsDirectory(dir, &why);
        if (windows.empty()) {
            lumi::Error("apply: " + why);
            return int(app::Outcome::NotInstalled);
        }
        patch.SetDirectory(windows);
        if (!patch.LooksLikeInstallation(EString(windows.c_str()), &why)) {
            if (!force) {
                lumi::Error("apply: " + lumi::ToUtf8(why) + "; --force patches it anyway");
                return int(app::Outcome::NotInstalled);
            }
            lumi::Error("apply: note: " + lumi::ToUtf8(why) + "; going on as asked (--force)");
        }
    }
    if (dryRun)
        return json ? lumi::PrintDryRunJson(&patch, app::Outcome::Applied) : DryRun(patch);
    lumi::Progress progress("copying", mode);
    ConsoleUi ui(progress);
    // A signal from here on stops the patch at its next safe point instead of the program.
    g_running = &patch;
    plat::CatchInterrupts(OnInterrupt);
    app::Outcome outcome = patch.RunPatch(ui);
    g_running = nullptr;
    progress.Clear();
    ReportNotes(patch);
    if (outcome == app::Outcome::FilesInUse)
        ReportFilesInUse(patch);
    else
        ReportCause(patch, outcome);
    if (patch.WasAlreadyCurrent())
        lumi::Error("apply: the installation is already as the patch leaves it (version " +
                    std::string(patch.PatchVersion()) + "); nothing was written");
    const int signal = g_signal.load();
    if (signal && outcome == app::Outcome::Applied) {
        lumi::Error("apply: interrupted after the commit point: the patch was finished and is installed");
    } else if (outcome == app::Outcome::Applied) {
        progress.SetFiles(patch.GetPlan().size());
        progress.Finish("applied");
    }
    return signal ? 128 + signal : int(outcome);
}

int Run(const std::vector<std::string>& args)
{
    // Memory that runs out in a container of the tool's own (the patch's own steps report it
    // themselves) ends the run with that said, not with an abort.
    try {
        return RunApply(args);
    } catch (const std::bad_alloc&) {
        g_running = nullptr;
        std::fputs(
            "lumipatch: apply: out of memory; nothing was changed, or what was begun is made whole by the "
            "next run\n",
            stderr);
        return lumi::kExitFailure;
    }
}

}  // namespace

LUMI_COMMAND("apply", "apply the patch in a PE image to the game installed in a Wine prefix", kUsage, Run);
