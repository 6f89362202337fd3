// The engine and the logs it works with: a log whose reading is in doubt is left as it is,
// and memory that runs out anywhere on the patch road ends in a status (never an exception
// or a crash) with every log keeping its entries.
#include "tests/app/delta_fixture.h"
#include "tests/app/patch_fixture.h"

#include <algorithm>
#include <set>

#include "kit/heap/heap.h"

using namespace patchtest;

namespace {

std::uint64_t g_failAt = 0;  // the request that fails in the sweep below

class Engine : public app::CPatchCore
{
public:
    ~Engine() override { m_archive.Close(); }
    // arm runs after the archive is open and the target path is built, just before the
    // engine starts.
    QSLStatus Apply(World& world, const std::string& archive, void (*arm)() = nullptr,
                    const manifest::Manifest* m = nullptr)
    {
        if (m_file.Open(archive.c_str(), modeRead | shareRead) != eslErrSuccess ||
            m_archive.Open(&m_file) != eslErrSuccess)
            return 99;
        if (m)
            m_manifest.Adopt(*m);
        SetDurable(false);
        EString root(world.Root().c_str());
        if (arm)
            arm();
        return ApplyDirectory(root);
    }

private:
    ERawFile m_file;
};

std::set<std::string> NamesInCurrentDirectory()
{
    std::set<std::string> names;
    for (const fs::directory_entry& e : fs::directory_iterator(fs::current_path()))
        names.insert(e.path().filename().string());
    return names;
}

}  // namespace

TEST(EngineLogs, LogsInDoubtAreLeftAsTheyAreAndOthersKeepTheirContent)
{
    struct Case
    {
        const char* name;
        std::string (*make)(World& w);
        bool rewritten;
    } cases[] = {
        // Read in the escaped format, C:\Game would become C:Game: never rewritten.
        {"no declaration", [](World& w) {
             return "<setup><directory path=\"" + w.LogPath() + "\"><file path=\"old.dat\"/></directory></setup>";
         }, false},
        {"cut short", [](World& w) {
             return "<?xml version=\"1.0\" encoding=\"utf-8\"?><setup><directory path=\"" + w.LogPath() +
                    "\"><file path=\"old.dat\"/><file path=\"ol";
         }, false},
        {"byte-order mark", [](World& w) {
             return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?><setup><directory path=\"" + w.LogPath() +
                    "\"><file path=\"old.dat\"/></directory></setup>";
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        const std::string log = c.make(w);
        w.Put("uninst.log", log);
        const std::string archive = w.Scratch("payload.arc");
        BuildArchive(archive, {{"new.dat", "n"}});
        Engine e;
        ASSERT_EQ(e.Apply(w, archive), eslErrSuccess);
        EXPECT_EQ(w.Get("new.dat"), "n");
        if (!c.rewritten) {
            EXPECT_EQ(w.Get("uninst.log"), log);
            continue;
        }
        EXPECT_EQ(Recorded(w, "uninst.log", w.LogPath()), (std::vector<std::string>{"old.dat", "new.dat"}));
        EXPECT_EQ(w.Get("uninst.log").compare(0, 5, "<?xml"), 0);  // rewritten without the mark
    }
}

TEST(OutOfMemory, EveryAllocationOfASmallPatchFailsInTurn)
{
    const Tree payload = {
        {"a.dat", "new a"},
        {"b.dat", std::string(70000, 'b')},  // more than one piece
        {"data/c.dat", "new c"},
        {"data/d.dat", ""},
    };
    const std::vector<std::string> before = {"OLD.DAT", "a.dat"};
    // Sets up the installation as it was before the patch.
    auto install = [&](World& w) {
        w.Put("a.dat", "old a");
        w.Put("data/c.dat", "old c");
        w.PutLog("uninst.log", w.LogPath(), before);
        w.PutLog("data/uninst.log", w.LogPath("data"), {"C.DAT"});
    };

    // The sweep runs in a working directory of its own, which nothing else writes to, so
    // that a file appearing in it can only have come from the patch road.
    testutil::TempDir here;
    testutil::WorkingDirectory in(here.Path());
    const std::set<std::string> outside = NamesInCurrentDirectory();
    int failures = 0;
    for (std::uint64_t n = 1;; ++n) {
        g_failAt = n;
        SCOPED_TRACE(n);
        World w;
        install(w);
        const std::string logBefore = w.Get("uninst.log");
        const std::string subLogBefore = w.Get("data/uninst.log");
        const std::string archive = w.Scratch("payload.arc");
        BuildArchive(archive, payload);
        QSLStatus s;
        {
            Engine e;
            s = e.Apply(w, archive, [] { kit::HeapFailNth(g_failAt); });
        }
        const std::uint64_t counted = kit::HeapFailNth(0);
        if (s == eslErrSuccess) {
            // A run that reports success did the whole patch.
            EXPECT_EQ(w.Get("a.dat"), "new a");
            EXPECT_EQ(w.Get("b.dat"), std::string(70000, 'b'));
            EXPECT_EQ(w.Get("data/c.dat"), "new c");
            EXPECT_EQ(w.Get("data/d.dat"), "");
            EXPECT_EQ(Recorded(w, "uninst.log", w.LogPath()),
                      (std::vector<std::string>{"OLD.DAT", "a.dat", "b.dat"}));
            EXPECT_EQ(Recorded(w, "data\\uninst.log", w.LogPath("data")),
                      (std::vector<std::string>{"C.DAT", "d.dat"}));
        } else {
            ++failures;
            // A failed patch changed nothing: every file, and both logs byte for byte.
            EXPECT_EQ(w.Get("a.dat"), "old a");
            EXPECT_FALSE(w.Has("b.dat"));
            EXPECT_EQ(w.Get("data/c.dat"), "old c");
            EXPECT_FALSE(w.Has("data/d.dat"));
            EXPECT_EQ(w.Get("uninst.log"), logBefore);
            EXPECT_EQ(w.Get("data/uninst.log"), subLogBefore);
        }
        if (counted < n) {
            EXPECT_EQ(s, eslErrSuccess);  // past the last request nothing failed
            break;
        }
    }
    EXPECT_GT(failures, 20);
    // A path cut short must never turn into a file in the working directory.
    EXPECT_EQ(NamesInCurrentDirectory(), outside);
}

// The same over a patch that makes directories (one inside another), removes files (one of
// them the last of its directory) and carries a changed file as a delta: every run either did
// all of it or left the installation byte for byte as it was.
TEST(OutOfMemory, EveryAllocationOfAPatchWithNewDirectoriesRemovalsAndADeltaFailsInTurn)
{
    const Tree payload = {
        {"a.dat", "new a"},
        {"fresh/f.dat", "f"},
        {"fresh/sub/g.dat", "g"},
    };
    const manifest::Manifest m = ManifestOf(payload, {"gone.dat", "old\\x.dat"});
    auto install = [&](World& w) {
        w.Put("a.dat", "old a");
        w.Put("gone.dat", "g");
        w.Put("old/x.dat", "x");
        w.PutLog("uninst.log", w.LogPath(), {"a.dat", "gone.dat"});
    };
    // a.dat as a delta against the installed one, the rest whole.
    auto build = [&](World& w, const std::string& archive) {
        testutil::WriteFile(archive,
                            archtest::Container(archtest::Directory(
                                {DeltaEntry(w.Scratch("old-a"), "a.dat", "old a", payload.at("a.dat")),
                                 archtest::Dir("fresh", {archtest::File("f.dat", "f"),
                                                         archtest::Dir("sub", {archtest::File("g.dat", "g")})})})));
    };
    std::map<std::string, std::string> after;
    {
        World w;
        install(w);
        const std::string archive = w.Scratch("payload.arc");
        build(w, archive);
        Engine e;
        ASSERT_EQ(e.Apply(w, archive, nullptr, &m), eslErrSuccess) << e.GetFailure();
        after = Snapshot(w);
        after["uninst.log"].clear();  // holds the world's own path
        ASSERT_EQ(after.count("old/") + after.count("gone.dat"), 0u);
        ASSERT_EQ(after.count("fresh/sub/g.dat"), 1u);
        EXPECT_EQ(Recorded(w, "uninst.log", w.LogPath("fresh\\sub")), std::vector<std::string>{"g.dat"});
    }
    int failures = 0;
    for (std::uint64_t n = 1;; ++n) {
        g_failAt = n;
        SCOPED_TRACE(n);
        World w;
        install(w);
        const std::map<std::string, std::string> before = Snapshot(w);
        const std::string archive = w.Scratch("payload.arc");
        build(w, archive);
        QSLStatus s;
        {
            Engine e;
            s = e.Apply(
                w, archive, [] { kit::HeapFailNth(g_failAt); }, &m);
        }
        const std::uint64_t counted = kit::HeapFailNth(0);
        std::map<std::string, std::string> now = Snapshot(w);
        if (s == eslErrSuccess) {
            now["uninst.log"].clear();
            EXPECT_TRUE(now == after);
        } else {
            ++failures;
            EXPECT_TRUE(now == before);
        }
        EXPECT_TRUE(Leftovers(w).empty());
        if (counted < n)
            break;
    }
    EXPECT_GT(failures, 10);
}
