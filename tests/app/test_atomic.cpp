// A patch is all or nothing: a failing system call anywhere, or a run killed anywhere, leaves
// the installation as it was or (past the commit point, or after recovery) fully patched.
#include "tests/app/delta_fixture.h"
#include "tests/app/patch_fixture.h"

#include <atomic>
#include <cstring>
#include <iterator>
#include <thread>

#include "app/journal.h"
#include "app/registry.h"
#include "platform/fault.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace patchtest;

namespace {

typedef std::map<std::string, std::string> Snap;

// The paths whose presence or content differs, for short failure messages.
std::string Diff(const Snap& a, const Snap& b)
{
    std::string out;
    for (const auto& kv : a) {
        auto it = b.find(kv.first);
        if (it == b.end() || it->second != kv.second)
            out += " " + kv.first;
    }
    for (const auto& kv : b)
        if (!a.count(kv.first))
            out += " +" + kv.first;
    return out;
}

// A small patch over an installed game: a replaced and a new file at the top and in a
// subdirectory, each level with its own log, one file of two pieces.
const Tree& SmallPatch()
{
    static const Tree t = {
        {"a.dat", "new a"},
        {"n.dat", "brand new"},
        {"data/b.dat", std::string(70000, 'b')},
        {"data/c.dat", "new c"},
    };
    return t;
}

// The installation's files, with the installation path in log contents replaced by a
// placeholder, so that different worlds (each its own directory on Windows) compare equal.
Snap State(World& w)
{
    Snap out = Snapshot(w);
    const std::string root = w.LogPath();
    for (auto& kv : out)
        for (std::size_t at; (at = kv.second.find(root)) != std::string::npos;)
            kv.second.replace(at, root.size(), "<root>");
#ifndef _WIN32
    // The version entry belongs to the installation's state where the world has a registry.
    if (fs::exists(w.Prefix() + "/system.reg")) {
        std::string version;
        bool present = false;
        out["<DisplayVersion>"] = app::ReadDisplayVersion(&version, &present) != 0 ? "<unreadable>"
                                  : present                                      ? version
                                                                                 : "<none>";
    }
#endif
    return out;
}

void Install(World& w)
{
    w.Put("a.dat", "old a");
    w.Put("keep.dat", "untouched");
    w.Put("data/b.dat", "old b");
    w.PutLog("uninst.log", w.LogPath(), {"a.dat", "keep.dat"});
    w.PutLog("data/uninst.log", w.LogPath("data"), {"b.dat"});
}

// An installation without the patch's files or logs: every file of the patch is new, so the
// commit has nothing to move.
void InstallBare(World& w) { fs::create_directories(w.Host("data")); }

#ifndef _WIN32
// The installed game with its uninstall entry (version 1.00), which the patch sets with its
// files.
void InstallWithEntry(World& w)
{
    Install(w);
    testutil::WriteFile(w.Prefix() + "/system.reg",
                        R"(WINE REGISTRY Version 2
;; All keys relative to \\Machine

[Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\\x30eb\x30df\x30a8\x30eb\x30ce\x30fc\x30c8] 1
"DisplayVersion"="1.00"
"InstallLocation"="C:\\Game"
)");
}

// The installed game whose data directory was moved elsewhere (another drive, say) and left
// behind as a symbolic link: the patch follows it, and so do undoing and finishing.
void InstallRelocated(World& w)
{
    const fs::path elsewhere = fs::path(w.Prefix()) / "drive_c" / "Elsewhere" / "data";
    fs::create_directories(elsewhere);
    fs::create_directory_symlink(elsewhere, w.Host("data"));
    Install(w);
}
#endif

// The small patch with more of a new version's tree: a directory it adds (with one inside),
// and files it removes: one beside kept files, one in a directory that keeps others, and the
// only files of a directory (and of the one inside it), which go with them.
const Tree& TreePatch()
{
    static const Tree t = [] {
        Tree more = SmallPatch();
        more["fresh/f.dat"] = "f";
        more["fresh/sub/g.dat"] = std::string(70000, 'g');
        return more;
    }();
    return t;
}

const manifest::Manifest& TreeManifest()
{
    static const manifest::Manifest m = ManifestOf(TreePatch(),
                                                   {"gone.dat", "data\\gone.dat", "old\\x.dat", "old\\sub\\y.dat"});
    return m;
}

void InstallTree(World& w)
{
    Install(w);
    w.Put("gone.dat", "g");
    w.Put("data/gone.dat", "dg");
    w.Put("old/x.dat", "x");
    w.Put("old/sub/y.dat", "y");
    w.PutLog("uninst.log", w.LogPath(), {"a.dat", "keep.dat", "gone.dat"});
    w.PutLog("data/uninst.log", w.LogPath("data"), {"b.dat", "gone.dat"});
}

// The small patch with its two replaced files carried as deltas against the installed ones.
std::string DeltaArchiveBytes()
{
    testutil::TempDir scratch;
    const Tree& t = SmallPatch();
    return archtest::Container(
        archtest::Directory({DeltaEntry(scratch / "a", "a.dat", "old a", t.at("a.dat")),
                             archtest::Dir("data", {DeltaEntry(scratch / "b", "b.dat", "old b", t.at("data/b.dat")),
                                                    archtest::File("c.dat", t.at("data/c.dat"))}),
                             archtest::File("n.dat", t.at("n.dat"))}));
}

const manifest::Manifest& SmallManifest()
{
    static const manifest::Manifest m = ManifestOf(SmallPatch());
    return m;
}

enum class PatchKind
{
    Small,  // SmallPatch(), its files whole
    Tree,   // TreePatch() with TreeManifest()'s removals
    Delta,  // DeltaArchiveBytes(), with its manifest
};

struct Setup
{
    const char* what;
    void (*install)(World&);
    bool version;  // the run sets the version entry with its files
    PatchKind patch = PatchKind::Small;
};
const Setup kSetups[] = {
    {"over the installed game", Install, false},
    {"every file new", InstallBare, false},
#ifndef _WIN32
    {"with the version entry", InstallWithEntry, true},
    {"data relocated by a symbolic link", InstallRelocated, false},
#endif
    {"with new directories and removals", InstallTree, false, PatchKind::Tree},
    {"with files carried as deltas", Install, false, PatchKind::Delta},
};

// Runs the engine on a world from an archive built once.
class Runner : public app::CPatchCore
{
public:
    explicit Runner(bool version = false, PatchKind patch = PatchKind::Small) : m_version(version), m_patch(patch) {}
    ~Runner() override { m_archive.Close(); }
    QSLStatus Apply(World& w, const std::string& archiveBytes, bool durable = true)
    {
        std::string arc = w.Scratch("payload.arc");
        if (!plat::PathExists(arc.c_str()))
            testutil::WriteFile(arc, archiveBytes);
        m_archive.Close();
        m_file.Close();
        if (m_file.Open(arc.c_str(), modeRead | shareRead) != eslErrSuccess || m_archive.Open(&m_file) != eslErrSuccess)
            return 99;
        SetDurable(durable);
        if (m_patch == PatchKind::Tree)
            m_manifest.Adopt(TreeManifest());
        if (m_patch == PatchKind::Delta)
            m_manifest.Adopt(SmallManifest());
        if (!m_version)
            return ApplyDirectory(EString(w.Root().c_str()));
        // As the Start sequence runs it: recovery, then the files with the version entry.
        BeginRun();
        const EString root(w.Root().c_str());
        QSLStatus s = LockInstallation(root);
        if (s == eslErrSuccess)
            s = RecoverDirectory(root);
        if (s == eslErrSuccess) {
            m_run.version.set = true;
            m_run.version.to = PatchVersion();
            s = ApplyRun(root);
        }
        UnlockInstallation();
        return s;
    }

private:
    bool m_version;
    PatchKind m_patch;
    ERawFile m_file;
};

std::string ArchiveBytes(const Tree& t)
{
    testutil::TempDir scratch;  // not a World: that would take over the Wine prefix
    std::string arc = scratch / "build.arc";
    BuildArchive(arc, t);
    return testutil::ReadFile(arc);
}

// The installation before and after a clean run of the small patch.
struct States
{
    std::string archive;
    Snap before, after;
    std::uint32_t calls[int(plat::FaultOp::Count_)] = {};
    std::uint32_t total = 0;
};

States* g_counting = nullptr;
// Memory the kit heap maps is not a file-system call, and whether a run maps any depends on
// what earlier runs in the process left in the heap.
bool IsFileSystemCall(plat::FaultOp op) { return op != plat::FaultOp::VirtualAlloc && op != plat::FaultOp::CodePage; }

void Count(plat::FaultOp op)
{
    if (!IsFileSystemCall(op))
        return;
    ++g_counting->calls[int(op)];
    ++g_counting->total;
}

// The reference run of the small patch over kSetups[setup].
States MakeReference(std::size_t setup)
{
    States r;
    const PatchKind kind = kSetups[setup].patch;
    r.archive = kind == PatchKind::Delta ? DeltaArchiveBytes()
                                         : ArchiveBytes(kind == PatchKind::Tree ? TreePatch() : SmallPatch());
    World w;
    kSetups[setup].install(w);
    r.before = State(w);
    Runner run(kSetups[setup].version, kSetups[setup].patch);
    TreeManifest();  // their digests are made once, not counted as calls of the run
    SmallManifest();
    g_counting = &r;
    plat::FaultSetObserver(Count);
    QSLStatus st = run.Apply(w, r.archive);
    plat::FaultReset();
    g_counting = nullptr;
    EXPECT_EQ(st, eslErrSuccess) << run.GetFailure();
    r.after = State(w);
    return r;
}

const States& Reference(std::size_t setup = 0)
{
    static std::vector<States> s = [] {
        std::vector<States> all;
        for (std::size_t i = 0; i < std::size(kSetups); ++i)
            all.push_back(MakeReference(i));
        return all;
    }();
    return s[setup];
}

}  // namespace

TEST(Atomic, CleanRunRecordsEveryFileAndLeavesNothingOfItsOwn)
{
    const States& s = Reference();
    World w;
    Install(w);
    Runner run;
    ASSERT_EQ(run.Apply(w, s.archive), eslErrSuccess);
    EXPECT_TRUE(State(w) == s.after);
    EXPECT_TRUE(Leftovers(w).empty());
    EXPECT_EQ(w.Get("a.dat"), "new a");
    EXPECT_EQ(Recorded(w, "uninst.log", w.LogPath()), (std::vector<std::string>{"a.dat", "keep.dat", "n.dat"}));
    EXPECT_EQ(Recorded(w, "data\\uninst.log", w.LogPath("data")), (std::vector<std::string>{"b.dat", "c.dat"}));
    // A second run over the patched game changes nothing.
    Runner again;
    ASSERT_EQ(again.Apply(w, s.archive), eslErrSuccess);
    EXPECT_TRUE(State(w) == s.after) << Diff(s.after, State(w));
}

namespace {
void SweepFailures(std::size_t setup)
{
    const States& s = Reference(setup);
    ASSERT_FALSE(s.before == s.after);
    ASSERT_GT(s.calls[int(plat::FaultOp::Copy)], 0u);  // the entries are copied as ranges
    // The deltas make what the whole files make.
    if (kSetups[setup].patch == PatchKind::Delta) {
        ASSERT_TRUE(s.after == Reference(0).after) << Diff(Reference(0).after, s.after);
    }
    if (kSetups[setup].patch == PatchKind::Tree) {
        // The clean run made the new directories and removed the files and the emptied ones.
        ASSERT_EQ(s.after.at("fresh/sub/g.dat"), std::string(70000, 'g'));
        ASSERT_EQ(s.after.count("gone.dat") + s.after.count("data/gone.dat") + s.after.count("old/"), 0u);
        ASSERT_EQ(s.before.count("old/sub/"), 1u);
        ASSERT_GT(s.calls[int(plat::FaultOp::MakeDirectory)], 0u);
    }
    if (kSetups[setup].version) {
        ASSERT_EQ(s.before.at("<DisplayVersion>"), "1.00");
        ASSERT_EQ(s.after.at("<DisplayVersion>"), "1.01");
        ASSERT_GT(s.calls[int(plat::FaultOp::RegistryWrite)], 0u);
    }
    const plat::FaultOp ops[] = {
        plat::FaultOp::Open,          plat::FaultOp::Read,  plat::FaultOp::Write,      plat::FaultOp::Seek,
        plat::FaultOp::Size,          plat::FaultOp::Flush, plat::FaultOp::Rename,     plat::FaultOp::Remove,
        plat::FaultOp::Truncate,      plat::FaultOp::Copy,  plat::FaultOp::KernelCopy, plat::FaultOp::RegistryRead,
        plat::FaultOp::RegistryWrite, plat::FaultOp::Link,  plat::FaultOp::Lock,       plat::FaultOp::MakeDirectory};
    int failed = 0, applied = 0;
    for (plat::FaultOp op : ops) {
        for (std::uint32_t n = 1; n <= s.calls[int(op)]; ++n) {
            World w;
            kSetups[setup].install(w);
            testutil::WriteFile(w.Scratch("payload.arc"), s.archive);
            Runner run(kSetups[setup].version, kSetups[setup].patch);
            plat::FaultFailNth(op, n);
            QSLStatus st = run.Apply(w, s.archive);
            plat::FaultReset();
            Snap now = State(w);
            const std::string where = std::string(kSetups[setup].what) + ", op " + std::to_string(int(op)) +
                                      " call " + std::to_string(n);
            if (st == eslErrSuccess) {
                ++applied;
                EXPECT_TRUE(now == s.after) << where << ": differs in" << Diff(s.after, now);
            } else {
                ++failed;
                EXPECT_TRUE(now == s.before) << where << ": " << run.GetFailure() << "; differs in" << Diff(s.before, now);
                if (st != 99) {  // not the test's own opening of the payload
                    EXPECT_FALSE(run.GetFailure().empty()) << where;
                }
            }
            EXPECT_TRUE(Leftovers(w).empty()) << where;
        }
    }
    // The sweep reached both phases: failures before the commit point and calls whose
    // failure the patch survives (the clean-up after it, or a retried removal).
    EXPECT_GT(failed, 10);
    EXPECT_GT(applied, 0);
}
}  // namespace

// Every failing file-system call of both phases, one at a time, over an installed game and
// over one where every file is new.
TEST(Atomic, FailureAtAnyCallLeavesTheOldOrTheWholeNewInstallation)
{
    for (std::size_t setup = 0; setup < std::size(kSetups); ++setup) {
        SweepFailures(setup);
        if (HasFailure())
            return;
    }
}

#ifndef _WIN32
namespace {
std::uint32_t g_killAt = 0;
void KillAtNthCall(plat::FaultOp op)
{
    if (!IsFileSystemCall(op))
        return;
    if (--g_killAt == 0)
        _exit(9);
}

// The process killed before each file-system call of a run; the next run recovers a whole
// installation first, then applies the patch.
void SweepKills(std::size_t setup)
{
    const States& s = Reference(setup);
    ASSERT_GT(s.total, 10u);
    if (kSetups[setup].version) {
        ASSERT_EQ(s.before.at("<DisplayVersion>"), "1.00");
        ASSERT_EQ(s.after.at("<DisplayVersion>"), "1.01");
    }
    int sawOld = 0, sawNew = 0;
    for (std::uint32_t k = 1; k <= s.total; ++k) {
        const std::string where = std::string(kSetups[setup].what) + ", call " + std::to_string(k);
        World w;
        kSetups[setup].install(w);
        testutil::WriteFile(w.Scratch("payload.arc"), s.archive);
        pid_t pid = fork();
        if (pid == 0) {
            Runner run(kSetups[setup].version, kSetups[setup].patch);
            g_killAt = k;
            plat::FaultSetObserver(KillAtNthCall);
            run.Apply(w, s.archive);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << where;

        Runner recover(kSetups[setup].version, kSetups[setup].patch);
        ASSERT_EQ(recover.RecoverDirectory(EString(w.Root().c_str())), eslErrSuccess) << where;
        Snap whole = State(w);
        EXPECT_TRUE(whole == s.before || whole == s.after) << where;
        sawOld += whole == s.before;
        sawNew += whole == s.after;
        EXPECT_TRUE(Leftovers(w).empty()) << where;

        Runner run(kSetups[setup].version, kSetups[setup].patch);
        if (kSetups[setup].patch == PatchKind::Delta && whole == s.after) {
            // Deltas apply only to the old files: over the finished patch they are refused.
            EXPECT_EQ(run.Apply(w, s.archive), eslErrGeneral) << where;
            EXPECT_EQ(run.GetFailureCause().kind, app::CPatchCore::FailureKind::WrongVersion) << where;
        } else {
            ASSERT_EQ(run.Apply(w, s.archive), eslErrSuccess) << where << ": " << run.GetFailure();
        }
        EXPECT_TRUE(State(w) == s.after) << where << ": differs in" << Diff(s.after, State(w));
    }
    // Kills before the commit point are undone, kills after it are finished.
    EXPECT_GT(sawOld, 0);
    EXPECT_GT(sawNew, 0);
}
}  // namespace

TEST(Atomic, KilledRunIsMadeWholeAndThenPatchedByTheNextRun)
{
    for (std::size_t setup = 0; setup < std::size(kSetups); ++setup) {
        SweepKills(setup);
        if (HasFailure())
            return;
    }
}
#endif

#ifndef _WIN32
// A directory of the game that is a symbolic link to one outside the installation is
// followed: its files are patched where they are, the link stays a link, and the log there
// records them. (The sweeps above undo and finish patches through such a link.)
TEST(Atomic, DirectoryLinkedOutOfTheInstallationIsPatchedWhereItLeads)
{
    const States& s = Reference(3);
    World w;
    InstallRelocated(w);
    Runner run;
    ASSERT_EQ(run.Apply(w, s.archive), eslErrSuccess) << run.GetFailure();
    EXPECT_TRUE(fs::is_symlink(w.Host("data")));
    const fs::path elsewhere = fs::path(w.Prefix()) / "drive_c" / "Elsewhere" / "data";
    EXPECT_EQ(testutil::ReadFile(elsewhere / "b.dat"), SmallPatch().at("data/b.dat"));
    EXPECT_EQ(testutil::ReadFile(elsewhere / "c.dat"), "new c");
    EXPECT_EQ(Recorded(w, "data\\uninst.log", w.LogPath("data")), (std::vector<std::string>{"b.dat", "c.dat"}));
    EXPECT_TRUE(State(w) == s.after);
}
#endif

#ifndef _WIN32
// A directory that refuses writes fails the patch with the system's reason and the file that
// met it, and nothing changes.
TEST(Atomic, AccessDeniedIsReportedAsSuchNamingTheFile)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "file permissions do not bind the super-user";
    const States& s = Reference();
    World w;
    Install(w);
    fs::permissions(w.Host("data"), fs::perms::owner_read | fs::perms::owner_exec);
    const Snap before = State(w);
    Runner run;
    EXPECT_EQ(run.Apply(w, s.archive), eslErrGeneral);
    fs::permissions(w.Host("data"), fs::perms::owner_all);
    EXPECT_EQ(run.GetFailureCause().kind, app::CPatchCore::FailureKind::AccessDenied) << run.GetFailure();
    EXPECT_NE(run.GetFailure().find("access denied"), std::string::npos) << run.GetFailure();
    EXPECT_NE(run.GetFailure().find("data\\"), std::string::npos) << run.GetFailure();
    EXPECT_TRUE(State(w) == before) << Diff(before, State(w));
}
#endif

// Journals as an interrupted run leaves them, at each stage, written by hand: a replaced file
// (a.dat), a new file that was staged (n.dat) and a new file written under its own name
// (m.dat, whose staging is its target).
TEST(Atomic, RecoveryUndoesAnUncommittedJournalAndFinishesACommittedOne)
{
    struct Case
    {
        const char* what;
        const char* marks;       // stage lines after the list
        bool moved;              // the renames were done
        const char* expectA;     // a.dat afterwards
        bool expectNew;          // n.dat and m.dat exist afterwards
    } cases[] = {
        {"list incomplete", "", false, "old a", false},
        {"listed, staging present", "end\n", false, "old a", false},
        {"renaming, nothing moved yet", "end\nrenaming\n", false, "old a", false},
        {"renaming, all moved", "end\nrenaming\n", true, "old a", false},
        {"committed", "end\nrenaming\ncommitted\n", true, "new a", true},
    };
    for (const char* header : {"LUMIPATCH JOURNAL 2\n", "LUMIPATCH JOURNAL 1\n"}) {
        const bool inPlace = std::strcmp(header, "LUMIPATCH JOURNAL 2\n") == 0;  // version 1 has none
        for (const Case& c : cases) {
            const std::string what = std::string(header, 19) + ", " + c.what;
            World w;
            w.Put("a.dat", "old a");
            const std::string root = w.Root();
            std::string list = header;
            list += "R " + root + "a.dat\t" + root + "~$0\t" + root + "~$1\n";
            list += "R " + root + "n.dat\t" + root + "~$2\t\n";
            if (inPlace)
                list += "R " + root + "m.dat\t" + root + "m.dat\t\n";
            if (c.moved) {
                fs::rename(w.Host("a.dat"), w.Host("~$1"));
                w.Put("a.dat", "new a");
                w.Put("n.dat", "new n");
            } else if (std::strlen(c.marks)) {
                w.Put("~$0", "new a");
                w.Put("~$2", "new n");
            }
            if (inPlace && std::strlen(c.marks))
                w.Put("m.dat", "new m");
            w.Put("~$lumi.jnl", list + c.marks);
            Runner r;
            ASSERT_EQ(r.RecoverDirectory(EString(root.c_str())), eslErrSuccess) << what << ": " << r.GetFailure();
            EXPECT_EQ(w.Get("a.dat"), c.expectA) << what;
            EXPECT_EQ(w.Has("n.dat"), c.expectNew) << what;
            if (inPlace) {
                EXPECT_EQ(w.Has("m.dat"), c.expectNew) << what;
                if (c.expectNew) {
                    EXPECT_EQ(w.Get("m.dat"), "new m") << what;
                }
            }
            EXPECT_TRUE(Leftovers(w).empty()) << what;
            EXPECT_FALSE(w.Has("~$lumi.jnl")) << what;
        }
    }
    // Not journals of ours: left alone, and the patch does not run over them. A file written
    // under its own name never had an old file, so a record of one with a backup is refused
    // rather than acted on (undoing it would remove the old file).
    const std::vector<std::pair<const char*, std::string>> foreign = {
        {"something else", "something else\n"},
        {"made in place with a backup", "LUMIPATCH JOURNAL 2\nR C:\\G\\a.dat\tC:\\G\\a.dat\tC:\\G\\~$1\nend\n"},
        {"a later version", "LUMIPATCH JOURNAL 3\nend\n"},
        {"a removal without its backup", "LUMIPATCH JOURNAL 2\nR C:\\G\\a.dat\t\t\nend\n"},
        {"a directory before a record", "LUMIPATCH JOURNAL 2\nM C:\\G\\d\nR C:\\G\\a.dat\tC:\\G\\~$0\t\nend\n"},
    };
    for (const auto& f : foreign) {
        World w;
        w.Put("~$lumi.jnl", f.second);
        Runner r;
        EXPECT_EQ(r.Apply(w, ArchiveBytes({{"a.dat", "x"}})), eslErrGeneral) << f.first;
        EXPECT_NE(r.GetFailure().find("journal"), std::string::npos) << f.first;
        EXPECT_FALSE(w.Has("a.dat")) << f.first;
        EXPECT_EQ(w.Get("~$lumi.jnl"), f.second) << f.first;
    }
}

#ifndef _WIN32
// A journal that records the version entry: a committed one sets it before anything else
// (and stays, reported, while the registry refuses), an undone one puts the old value back
// (or removes the value when there was none).
// A journal with a removed file and directories the patch made: undone, the file is back and
// the directories are gone; finished, the backup goes, and so do the directories the
// removals emptied, while the new directories stay.
TEST(Atomic, RecoveryPutsRemovedFilesBackOrFinishesRemovingThem)
{
    struct Case
    {
        const char* what;
        const char* marks;
        bool moved;     // the removals were moved to their backups
        bool finished;  // the patch is installed afterwards
    } cases[] = {
        {"listed", "end\n", false, false},
        {"renaming, nothing moved yet", "end\nrenaming\n", false, false},
        {"renaming, all moved", "end\nrenaming\n", true, false},
        {"committed", "end\nrenaming\ncommitted\n", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        const std::string root = w.Root();
        w.Put("keep.dat", "k");
        w.Put("gone.dat", "g");
        w.Put("old/sub/y.dat", "y");
        std::string list = "LUMIPATCH JOURNAL 2\n";
        list += "R " + root + "fresh\\sub\\x.dat\t" + root + "fresh\\sub\\x.dat\t\n";
        list += "R " + root + "gone.dat\t\t" + root + "~$3\n";
        list += "R " + root + "old\\sub\\y.dat\t\t" + root + "old\\sub\\~$0\n";
        list += "M " + root + "fresh\nM " + root + "fresh\\sub\n";
        w.Put("fresh/sub/x.dat", "x");
        if (c.moved) {
            fs::rename(w.Host("gone.dat"), w.Host("~$3"));
            fs::rename(w.Host("old/sub/y.dat"), w.Host("old/sub/~$0"));
        }
        w.Put("~$lumi.jnl", list + c.marks);
        Runner r;
        ASSERT_EQ(r.RecoverDirectory(EString(root.c_str())), eslErrSuccess) << r.GetFailure();
        EXPECT_TRUE(Leftovers(w).empty());
        EXPECT_EQ(w.Get("keep.dat"), "k");
        if (c.finished) {
            EXPECT_EQ(w.Get("fresh/sub/x.dat"), "x");
            EXPECT_FALSE(w.Has("gone.dat"));
            EXPECT_FALSE(w.Has("old"));
        } else {
            EXPECT_FALSE(w.Has("fresh"));
            EXPECT_EQ(w.Get("gone.dat"), "g");
            EXPECT_EQ(w.Get("old/sub/y.dat"), "y");
        }
    }
    // A file another program put into a directory the patch made: undoing the patch keeps it
    // (and so its directory), and the journal goes.
    World w;
    const std::string root = w.Root();
    w.Put("fresh/mine.dat", "m");
    w.Put("fresh/theirs.txt", "t");
    w.Put("~$lumi.jnl", "LUMIPATCH JOURNAL 2\nR " + root + "fresh\\mine.dat\t" + root + "fresh\\mine.dat\t\nM " + root +
                            "fresh\nend\nrenaming\n");
    Runner r;
    ASSERT_EQ(r.RecoverDirectory(EString(root.c_str())), eslErrSuccess) << r.GetFailure();
    EXPECT_FALSE(w.Has("fresh/mine.dat"));
    EXPECT_EQ(w.Get("fresh/theirs.txt"), "t");
    EXPECT_FALSE(w.Has("~$lumi.jnl"));
}

TEST(Atomic, RecoveryWritesTheJournalledVersionOrPutsTheOldOneBack)
{
    struct Case
    {
        const char* what;
        const char* version;  // the V line
        const char* marks;
        const char* before;   // DisplayVersion when recovery starts
        const char* expect;   // afterwards, "<none>" for no value
    } cases[] = {
        {"committed", "V 1.01\t=1.00\n", "end\nrenaming\ncommitted\n", "1.00", "1.01"},
        {"committed, version already written", "V 1.01\t=1.00\n", "end\nrenaming\ncommitted\n", "1.01", "1.01"},
        {"renaming, version written", "V 1.01\t=1.00\n", "end\nrenaming\n", "1.01", "1.00"},
        {"renaming, there was none", "V 1.01\t-\n", "end\nrenaming\n", "1.01", "<none>"},
        {"listed", "V 1.01\t=1.00\n", "end\n", "1.00", "1.00"},
    };
    for (const Case& c : cases) {
        World w;
        InstallWithEntry(w);
        ASSERT_EQ(app::StoreDisplayVersion(c.before), 0) << c.what;
        const std::string root = w.Root();
        w.Put("~$lumi.jnl", "LUMIPATCH JOURNAL 2\nR " + root + "n.dat\t" + root + "n.dat\t\n" + c.version + c.marks);
        // A registry that refuses every write leaves a committed journal for the next run.
        if (std::strcmp(c.before, c.expect) != 0) {
            Runner refused(true);
            plat::FaultFailFrom(plat::FaultOp::RegistryWrite, 1);
            EXPECT_EQ(refused.RecoverDirectory(EString(root.c_str())), eslErrGeneral) << c.what;
            plat::FaultReset();
            EXPECT_NE(refused.GetFailure().find("DisplayVersion"), std::string::npos) << c.what << ": " << refused.GetFailure();
            EXPECT_FALSE(refused.IsInstallationIntact()) << c.what;
            EXPECT_TRUE(w.Has("~$lumi.jnl")) << c.what;
        }
        Runner r(true);
        ASSERT_EQ(r.RecoverDirectory(EString(root.c_str())), eslErrSuccess) << c.what << ": " << r.GetFailure();
        EXPECT_EQ(State(w).at("<DisplayVersion>"), c.expect) << c.what;
        EXPECT_FALSE(w.Has("~$lumi.jnl")) << c.what;
    }
    // A V line out of place or of an unknown form is not a journal of ours.
    for (const char* bad :
         {"V 1.01\n", "V 1.01\t1.00\n", "V 1.01\t-\nV 1.02\t-\n", "V 1.01\t=1.00\tx\n", "V \t-\n"}) {
        World w;
        InstallWithEntry(w);
        w.Put("~$lumi.jnl", std::string("LUMIPATCH JOURNAL 2\n") + bad + "end\n");
        Runner r(true);
        EXPECT_EQ(r.RecoverDirectory(EString(w.Root().c_str())), eslErrGeneral) << bad;
        EXPECT_EQ(State(w).at("<DisplayVersion>"), "1.00") << bad;
    }
}

// A registry that refuses the version entry fails the patch before its commit point: every
// file stays old, and the failure says so.
TEST(Atomic, RegistryThatRefusesTheVersionFailsThePatchWithNothingChanged)
{
    const States& s = Reference(2);
    World w;
    InstallWithEntry(w);
    const Snap before = State(w);
    Runner run(true);
    plat::FaultFailFrom(plat::FaultOp::RegistryWrite, 1);
    EXPECT_EQ(run.Apply(w, s.archive), eslErrGeneral);
    plat::FaultReset();
    EXPECT_NE(run.GetFailure().find("DisplayVersion cannot be set"), std::string::npos) << run.GetFailure();
    EXPECT_TRUE(run.IsInstallationIntact());
    EXPECT_TRUE(State(w) == before) << Diff(before, State(w));
    EXPECT_TRUE(Leftovers(w).empty());
}
#endif

namespace {
// The replaced files of the small patch, watched before every system call of a run.
std::vector<fs::path> g_watched;
std::atomic<int> g_missing{0};
void CheckWatched(plat::FaultOp)
{
    for (const fs::path& p : g_watched) {
        std::error_code ec;
        if (!fs::exists(p, ec))
            ++g_missing;
    }
}
}  // namespace

// Every replaced file, install logs included, keeps its name through the whole run: between
// any two system calls of the patch (checked from the fault observer), and for a reader that
// loops on the names while patches run.
TEST(Atomic, ReplacedFilesNeverGoMissing)
{
    const States& s = Reference();
    World w;
    Install(w);
    g_watched = {w.Host("a.dat"), w.Host("uninst.log"), w.Host("data/b.dat"), w.Host("data/uninst.log")};
    g_missing = 0;
    plat::FaultSetObserver(CheckWatched);
    Runner run;
    EXPECT_EQ(run.Apply(w, s.archive), eslErrSuccess) << run.GetFailure();
    plat::FaultReset();
    EXPECT_EQ(g_missing.load(), 0);
    EXPECT_EQ(w.Get("a.dat"), "new a");
    EXPECT_TRUE(Leftovers(w).empty());

    // A second reader on another thread, while the patch is applied again and again (each
    // run replaces every file of the last one).
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::thread reader([&] {
        while (!stop) {
            for (const fs::path& p : g_watched) {
                std::error_code ec;
                if (!fs::exists(p, ec))
                    ++g_missing;
                ++reads;
            }
        }
    });
    for (int i = 0; i < 20; ++i) {
        Runner again;
        EXPECT_EQ(again.Apply(w, s.archive), eslErrSuccess) << again.GetFailure();
    }
    stop = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(g_missing.load(), 0);
    g_watched.clear();
}

namespace {
std::uint32_t ThisProcess()
{
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return std::uint32_t(getpid());
#endif
}
}  // namespace

namespace {
app::CPatchCore* g_cancelTarget = nullptr;
std::uint32_t g_cancelAt = 0;
void CancelAtNthCall(plat::FaultOp op)
{
    if (IsFileSystemCall(op) && g_cancelAt && --g_cancelAt == 0)
        g_cancelTarget->RequestCancel();
}
}  // namespace

// A stop asked for before any system call of a run: before the commit point the run puts
// everything back and fails as interrupted; after it the run finishes the patch.
TEST(Atomic, CancelAtAnyCallUndoesThePatchOrFinishesIt)
{
    for (std::size_t setup = 0; setup < std::size(kSetups); ++setup) {
        const States& s = Reference(setup);
        int undone = 0, finished = 0;
        for (std::uint32_t k = 1; k <= s.total; ++k) {
            const std::string where = std::string(kSetups[setup].what) + ", call " + std::to_string(k);
            World w;
            kSetups[setup].install(w);
            testutil::WriteFile(w.Scratch("payload.arc"), s.archive);
            Runner run(kSetups[setup].version, kSetups[setup].patch);
            g_cancelTarget = &run;
            g_cancelAt = k;
            plat::FaultSetObserver(CancelAtNthCall);
            const QSLStatus st = run.Apply(w, s.archive);
            plat::FaultReset();
            const Snap now = State(w);
            if (st == eslErrSuccess) {
                ++finished;
                EXPECT_TRUE(now == s.after) << where << ": differs in" << Diff(s.after, now);
            } else {
                ++undone;
                EXPECT_EQ(run.GetFailureCause().kind, app::CPatchCore::FailureKind::Interrupted) << where;
                EXPECT_EQ(run.GetFailure(), "interrupted") << where;
                EXPECT_TRUE(run.IsInstallationIntact()) << where;
                EXPECT_TRUE(now == s.before) << where << ": differs in" << Diff(s.before, now);
            }
            EXPECT_TRUE(Leftovers(w).empty()) << where;
        }
        g_cancelTarget = nullptr;
        EXPECT_GT(undone, 0) << kSetups[setup].what;
        EXPECT_GT(finished, 0) << kSetups[setup].what;
    }
}

// One run at a time per installation: a run that finds the lock held waits, then gives up
// naming the holder, whatever state the journal is in; two runs started together both end
// with the whole patch, one after the other.
TEST(Atomic, SecondRunWaitsForTheFirstOrRefusesNamingIt)
{
    const States& s = Reference();
    World w;
    Install(w);
    w.Put("~$lumi.jnl", "being written by the other run");
    plat::LockHandle held = plat::kNoLock;
    std::uint32_t holder = 0;
    ASSERT_EQ(plat::LockAcquire((w.Root() + app::kLockName).c_str(), 0, &held, &holder), plat::LockResult::Acquired);
    const Snap before = State(w);
    {
        Runner second;
        second.SetLockWait(200);
        EXPECT_EQ(second.Apply(w, s.archive), eslErrGeneral);
        EXPECT_EQ(second.GetFailureCause().kind, app::CPatchCore::FailureKind::Busy);
        EXPECT_EQ(second.GetFailure(), "another patch is being applied to this installation (PID " +
                                           std::to_string(ThisProcess()) + ")");
        EXPECT_TRUE(second.IsInstallationIntact());
    }
    EXPECT_TRUE(State(w) == before) << Diff(before, State(w));
    plat::LockRelease(held);
    // With nobody holding it, the journal is what it is: one that cannot be read.
    {
        Runner alone;
        EXPECT_EQ(alone.Apply(w, s.archive), eslErrGeneral);
        EXPECT_NE(alone.GetFailure().find("journal that cannot be read"), std::string::npos) << alone.GetFailure();
    }
    fs::remove(w.Host("~$lumi.jnl"));

    QSLStatus results[2] = {99, 99};
    std::string failures[2];
    {
        std::thread runs[2];
        for (int i = 0; i < 2; ++i)
            runs[i] = std::thread([&, i] {
                Runner r;
                results[i] = r.Apply(w, s.archive);
                failures[i] = r.GetFailure();
            });
        for (std::thread& t : runs)
            t.join();
    }
    EXPECT_EQ(results[0], eslErrSuccess) << failures[0];
    EXPECT_EQ(results[1], eslErrSuccess) << failures[1];
    EXPECT_TRUE(State(w) == s.after) << Diff(s.after, State(w));
    EXPECT_TRUE(Leftovers(w).empty());
}

TEST(Atomic, ReservedNamesAreRefusedAndStagingNamesAvoidExistingFiles)
{
    // A payload entry of the reserved form would clash with the patch's own files.
    World w;
    Runner r;
    EXPECT_EQ(r.Apply(w, ArchiveBytes({{"~$0", "x"}})), eslErrGeneral);
    EXPECT_FALSE(w.Has("~$0"));
    // Files of the game that happen to have such names are neither used nor removed.
    World g;
    g.Put("~$0", "game's own");
    g.Put("a.dat", "old");
    Runner run;
    ASSERT_EQ(run.Apply(g, ArchiveBytes({{"a.dat", "new"}})), eslErrSuccess) << run.GetFailure();
    EXPECT_EQ(g.Get("a.dat"), "new");
    EXPECT_EQ(g.Get("~$0"), "game's own");
    EXPECT_EQ(Leftovers(g).size(), 1u);
}

// Staging and backup names are handed out per directory, past taken names at the start,
// in the middle and at the end of a run of names, in every directory of the patch.
TEST(Atomic, StagingNamesPassEveryTakenNameInEachDirectory)
{
    const States& s = Reference();  // before this test's world takes over the prefix
    World g;
    Install(g);
    const std::vector<std::string> game = {"~$0", "~$2", "~$3", "~$6", "data/~$1", "data/~$2", "data/~$5"};
    for (const std::string& name : game)
        g.Put(name, "game's own " + name);
    Runner run;
    ASSERT_EQ(run.Apply(g, s.archive), eslErrSuccess) << run.GetFailure();
    for (const std::string& name : game)
        EXPECT_EQ(g.Get(name), "game's own " + name);
    EXPECT_EQ(Leftovers(g).size(), game.size());
    EXPECT_EQ(g.Get("a.dat"), "new a");
    EXPECT_EQ(g.Get("data/b.dat"), SmallPatch().at("data/b.dat"));
    EXPECT_EQ(Recorded(g, "data\\uninst.log", g.LogPath("data")), (std::vector<std::string>{"b.dat", "c.dat"}));
}

TEST(Atomic, TargetsThatCannotTakeAFileFailBeforeAnyWrite)
{
    struct Case
    {
        const char* what;
        void (*setup)(World&);
    } cases[] = {
        {"a directory where a file goes", [](World& w) { fs::create_directories(w.Host("data/c.dat")); }},
        {"a file where a directory goes", [](World& w) {
             fs::remove_all(w.Host("data"));
             w.Put("data", "a file");
         }},
        {"a log that cannot be read", [](World& w) {
             fs::remove(w.Host("data/uninst.log"));
             fs::create_directories(w.Host("data/uninst.log"));
         }},
    };
    const States& s = Reference();
    for (const Case& c : cases) {
        World w;
        Install(w);
        c.setup(w);
        Snap before = State(w);
        Runner run;
        EXPECT_EQ(run.Apply(w, s.archive), eslErrGeneral) << c.what;
        EXPECT_FALSE(run.GetFailure().empty()) << c.what;
        EXPECT_TRUE(State(w) == before) << c.what << ": differs in" << Diff(before, State(w));
    }
}
