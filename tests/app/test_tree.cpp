// Patches made from the difference of two trees: changed, added and removed files and
// directories, an empty file, a case-only rename, and a file that becomes a directory (or
// back), each applied over an installation of the old tree and undone at the last moment.
#include "tests/app/patch_fixture.h"

#include <algorithm>
#include <functional>

#include "platform/fault.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace patchtest;

namespace {

typedef std::map<std::string, std::string> Snap;

bool IsDirectoryPath(const std::string& p) { return !p.empty() && p.back() == '/'; }

// Every directory a tree names, with a final '/', the root excepted.
std::set<std::string> DirectoriesOf(const Tree& t)
{
    std::set<std::string> out;
    for (const auto& kv : t)
        for (std::size_t cut = kv.first.find('/'); cut != std::string::npos; cut = kv.first.find('/', cut + 1))
            out.insert(kv.first.substr(0, cut + 1));
    return out;
}

std::string Upper(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = char(c - 32);
    return s;
}

// A tree as a snapshot shows it: its files and every directory, the names folded when asked.
Snap AsSnapshot(const Tree& t, bool fold)
{
    Snap out;
    for (const auto& kv : t)
        if (!IsDirectoryPath(kv.first))
            out[fold ? Upper(kv.first) : kv.first] = kv.second;
    for (const std::string& d : DirectoriesOf(t))
        out[fold ? Upper(d) : d] = "";
    return out;
}

// The installation without its install logs (and without the lock of a run).
Snap Installed(World& w, bool fold)
{
    Snap out;
    for (const auto& kv : Snapshot(w)) {
        const std::size_t slash = kv.first.rfind('/', kv.first.size() - 2);
        const std::string name = kv.first.substr(slash == std::string::npos ? 0 : slash + 1);
        if (name != "uninst.log")
            out[fold ? Upper(kv.first) : kv.first] = kv.second;
    }
    return out;
}

// An installer's logs for an old tree: each directory that the new tree keeps has a log of its
// own; the files of a directory the new version drops are recorded in the root's log, under a
// directory element of their own.
void InstallOld(World& w, const Tree& old, const Tree& neu)
{
    for (const auto& kv : old) {
        if (IsDirectoryPath(kv.first))
            fs::create_directories(w.Host(kv.first));
        else
            w.Put(kv.first, kv.second);
    }
    const std::set<std::string> kept = DirectoriesOf(neu);
    std::map<std::string, std::vector<std::string>> byDir;  // "" for the root
    std::set<std::string> dirs = DirectoriesOf(old);
    dirs.insert("");
    for (const std::string& d : dirs)
        byDir[d];
    for (const auto& kv : old)
        if (!IsDirectoryPath(kv.first)) {
            const std::size_t slash = kv.first.rfind('/');
            byDir[slash == std::string::npos ? "" : kv.first.substr(0, slash + 1)].push_back(
                kv.first.substr(slash == std::string::npos ? 0 : slash + 1));
        }
    std::string root = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<setup>\r\n\t<directory path=\"" + w.LogPath() +
                       "\">\r\n";
    for (const std::string& f : byDir[""])
        root += "\t\t<file path=\"" + f + "\"/>\r\n";
    for (const auto& kv : byDir) {
        if (kv.first.empty())
            continue;
        const std::string rel = Backslashed(kv.first.substr(0, kv.first.size() - 1));
        if (kept.count(kv.first)) {
            w.PutLog(kv.first + "uninst.log", w.LogPath(rel), kv.second);
            continue;
        }
        root += "\t\t<directory path=\"" + rel + "\">\r\n";
        for (const std::string& f : kv.second)
            root += "\t\t\t<file path=\"" + f + "\"/>\r\n";
        root += "\t\t</directory>\r\n";
    }
    w.Put("uninst.log", root + "\t</directory>\r\n</setup>\r\n");
}

// Every file that some install log of the installation records, as a full path, folded.
std::set<std::string> RecordedEverywhere(World& w)
{
    std::set<std::string> out;
    for (const auto& kv : Snapshot(w)) {
        if (kv.first != "uninst.log" &&
            (kv.first.size() < 11 || kv.first.compare(kv.first.size() - 11, 11, "/uninst.log")))
            continue;
        EMemoryFile image;
        image.Create(std::uint32_t(kv.second.size()));
        image.Write(kv.second.data(), std::uint32_t(kv.second.size()));
        image.Seek(0, FromBegin);
        EInstallLog log;
        EXPECT_EQ(log.ReadLog(image), eslErrSuccess) << kv.first;
        EDescription* setup = log.FindContent(0, u"setup");
        if (!setup)
            continue;
        std::function<void(EDescription*, const std::string&)> walk = [&](EDescription* node, const std::string& dir) {
            for (int i = 0; i < node->GetContentCount(); ++i) {
                EDescription* c = node->GetContentAt(i);
                const EWideString* p = c->FindAttribute(u"path");
                const std::string path = p ? EString(*p).GetString() : "";
                if (c->GetTag() == u"file")
                    out.insert(Upper(dir + "\\" + path));
                else if (c->GetTag() == u"directory")
                    walk(c, dir.empty() ? path : dir + "\\" + path);
            }
        };
        walk(setup, "");
    }
    return out;
}

std::set<std::string> FilesOf(World& w, const Tree& t)
{
    std::set<std::string> out;
    for (const auto& kv : t)
        if (!IsDirectoryPath(kv.first))
            out.insert(Upper(w.LogPath(Backslashed(kv.first))));
    return out;
}

// The patch from old to new as a tree tool makes it: the files that are new or changed (and
// the directories that are new), and the files of old that new does not have.
struct Difference
{
    Tree carried;
    std::vector<std::string> removals;
};
Difference Diff(const Tree& old, const Tree& neu)
{
    Difference d;
    const std::set<std::string> oldDirs = DirectoriesOf(old);
    for (const auto& kv : neu) {
        auto was = old.find(kv.first);
        if (IsDirectoryPath(kv.first) ? !oldDirs.count(kv.first) : was == old.end() || was->second != kv.second)
            d.carried.insert(kv);
    }
    for (const std::string& dir : DirectoriesOf(neu))
        if (!oldDirs.count(dir))
            d.carried.emplace(dir, "");
    for (const auto& kv : old)
        if (!IsDirectoryPath(kv.first) && !neu.count(kv.first))
            d.removals.push_back(kv.first);
    return d;
}

// The engine over a payload opened from a file, with the manifest that goes with it.
class TreeRunner : public app::CPatchCore
{
public:
    ~TreeRunner() override { m_archive.Close(); }
    QSLStatus Apply(World& w, const Difference& d)
    {
        const std::string arc = w.Scratch("tree.arc");
        if (!plat::PathExists(arc.c_str()))
            BuildArchive(arc, d.carried);
        if (m_file.Open(arc.c_str(), modeRead | shareRead) != eslErrSuccess || m_archive.Open(&m_file) != eslErrSuccess)
            return 99;
        m_manifest.Adopt(ManifestOf(d.carried, d.removals));
        SetDurable(false);
        return ApplyDirectory(EString(w.Root().c_str()));
    }

private:
    ERawFile m_file;
};

struct TreeCase
{
    const char* what;
    Tree old;
    Tree neu;
    bool fold;            // names compared as Windows compares them (a case-only rename)
    const char* refusal;  // the failure's cause after the installation's path, when refused
};

const TreeCase kCases[] = {
    {"files changed, added and removed",
     {{"a.dat", "old a"}, {"keep.dat", "k"}, {"gone.dat", "g"}, {"data/b.dat", "old b"}, {"data/gone.dat", "x"}},
     {{"a.dat", "new a"}, {"keep.dat", "k"}, {"n.dat", "n"}, {"data/b.dat", "new b"}, {"data/c.dat", "c"}},
     false,
     nullptr},
    {"directories added, nested and empty",
     {{"a.dat", "a"}},
     {{"a.dat", "a"}, {"new/x.dat", "x"}, {"new/sub/y.dat", "y"}, {"deep/er/z.dat", "z"}, {"empty/", ""}},
     false,
     nullptr},
    {"directories removed with their files",
     {{"a.dat", "a"}, {"old/x.dat", "x"}, {"old/sub/y.dat", "y"}, {"data/z.dat", "z"}, {"data/gone.dat", "g"}},
     {{"a.dat", "a2"}, {"data/z.dat", "z"}},
     false,
     nullptr},
    {"an empty file, new and changed", {{"a.dat", "not empty yet"}}, {{"a.dat", ""}, {"e.dat", ""}}, false, nullptr},
    {"a case-only rename",
     {{"Readme.txt", "old text"}, {"Data/Info.dat", "i"}, {"Data/gone.dat", "g"}},
     {{"README.TXT", "new text"}, {"DATA/INFO.DAT", "i2"}},
     true,
     nullptr},
    {"a file that becomes a directory",
     {{"a.dat", "a"}, {"x", "a file"}},
     {{"a.dat", "a2"}, {"x/in.dat", "in"}},
     false,
     "x: the new version has a directory where this file was"},
    {"a directory that becomes a file",
     {{"a.dat", "a"}, {"y/in.dat", "in"}},
     {{"a.dat", "a2"}, {"y", "a file now"}},
     false,
     "y: the new version has a directory where this file was"},
};

}  // namespace

TEST(Tree, EachPairAppliesToTheNewTreeOrIsRefusedWithNothingChanged)
{
    for (const TreeCase& c : kCases) {
        SCOPED_TRACE(c.what);
        const Difference d = Diff(c.old, c.neu);
        World w;
        InstallOld(w, c.old, c.neu);
        const Snap before = Snapshot(w);
        TreeRunner run;
        const QSLStatus s = run.Apply(w, d);
        EXPECT_TRUE(Leftovers(w).empty());
        if (c.refusal) {
            EXPECT_EQ(s, eslErrGeneral);
            EXPECT_EQ(run.GetFailure().rfind(w.Root() + c.refusal, 0), 0u) << run.GetFailure();
            EXPECT_TRUE(Snapshot(w) == before);
            continue;
        }
        ASSERT_EQ(s, eslErrSuccess) << run.GetFailure();
        EXPECT_TRUE(Installed(w, c.fold) == AsSnapshot(c.neu, c.fold));
        // The logs record exactly the new tree's files: the new directories' files in the log
        // above them, the removed ones nowhere.
        EXPECT_EQ(RecordedEverywhere(w), FilesOf(w, c.neu));
        // Applied again, the patch finds nothing to remove and changes nothing.
        const Snap after = Snapshot(w);
        TreeRunner again;
        ASSERT_EQ(again.Apply(w, d), eslErrSuccess) << again.GetFailure();
        EXPECT_TRUE(Snapshot(w) == after);
    }
}

// The last step before the commit point fails (the journal's "committed" mark): every
// directory made, file written and file removed is put back as the old tree had it.
TEST(Tree, AFailureAtTheCommitPointLeavesTheOldTreeByteForByte)
{
    for (const TreeCase& c : kCases) {
        if (c.refusal)
            continue;
        SCOPED_TRACE(c.what);
        const Difference d = Diff(c.old, c.neu);
        static std::uint32_t writes;
        writes = 0;
        {
            World w;
            InstallOld(w, c.old, c.neu);
            TreeRunner run;
            plat::FaultSetObserver([](plat::FaultOp op) { writes += op == plat::FaultOp::Write; });
            ASSERT_EQ(run.Apply(w, d), eslErrSuccess) << run.GetFailure();
            plat::FaultReset();
        }
        World w;
        InstallOld(w, c.old, c.neu);
        const Snap before = Snapshot(w);
        TreeRunner run;
        plat::FaultFailNth(plat::FaultOp::Write, writes);
        EXPECT_EQ(run.Apply(w, d), eslErrGeneral);
        plat::FaultReset();
        EXPECT_NE(run.GetFailure().find("journal"), std::string::npos) << run.GetFailure();
        EXPECT_TRUE(Snapshot(w) == before);
        EXPECT_TRUE(Leftovers(w).empty());
    }
}

// Removals that the patch must not act on: a path that leaves the installation, the install
// log, a directory, a file the new version writes under another letter case.
TEST(Tree, RemovalsThatAreNotPlainFilesOfTheInstallationAreRefusedOrPassedOver)
{
    struct Case
    {
        const char* removal;
        const char* refusal;  // null: applied, the file kept
    };
    const Case cases[] = {
        {"..\\outside.dat", "the manifest names a file to remove that is not a safe file name"},
        {"data\\uninst.log", "the manifest names a file to remove that is not a safe file name"},
        {"~$lumi.jnl", "the manifest names a file to remove that is not a safe file name"},
        {"data", "the patch removes this file, but a directory stands there"},
        {"A.DAT", nullptr},
        {"missing\\nothing.dat", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removal);
        World w;
        w.Put("a.dat", "old");
        w.Put("data/b.dat", "b");
        w.Put("../outside.dat", "o");
        const Snap before = Snapshot(w);
        Difference d;
        d.carried = {{"a.dat", "new"}};
        d.removals = {c.removal};
        TreeRunner run;
        const QSLStatus s = run.Apply(w, d);
        if (c.refusal) {
            EXPECT_EQ(s, eslErrGeneral);
            EXPECT_NE(run.GetFailure().find(c.refusal), std::string::npos) << run.GetFailure();
            EXPECT_TRUE(Snapshot(w) == before);
        } else {
            EXPECT_EQ(s, eslErrSuccess) << run.GetFailure();
            EXPECT_EQ(w.Get("a.dat"), "new");
            EXPECT_EQ(w.Get("data/b.dat"), "b");
        }
        EXPECT_EQ(w.Get("../outside.dat"), "o");
    }
}

#ifndef _WIN32
// A removed file that another program holds open is named before anything is written.
TEST(Tree, ARemovedFileThatAProgramHoldsStopsThePatchBeforeAnyWrite)
{
    World w;
    w.Put("a.dat", "old");
    w.Put("gone.dat", "g");
    const Snap before = Snapshot(w);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = open(w.Host("gone.dat").c_str(), O_RDONLY);
        if (fd < 0 || write(ready[1], "r", 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    Difference d;
    d.carried = {{"a.dat", "new"}};
    d.removals = {"gone.dat"};
    TreeRunner run;
    EXPECT_EQ(run.Apply(w, d), eslErrGeneral);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    ASSERT_EQ(run.GetFilesInUse().size(), 1u);
    EXPECT_EQ(run.GetFilesInUse()[0].target, w.Root() + "gone.dat");
    EXPECT_TRUE(Snapshot(w) == before);
}
#endif
