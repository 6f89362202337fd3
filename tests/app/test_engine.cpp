// The engine that applies an archive to the installation directory, its install logs and
// the safe behaviour around names, failed writes and interrupted runs.
#include "tests/app/patch_fixture.h"

#include <cstring>

#include "platform/codepage.h"
#include "platform/fault.h"
#include "tests/app/hostile_names.h"
#include "tests/archive/archive_fixture.h"

#ifndef _WIN32
#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

using namespace patchtest;

namespace {

// Runs the engine over an archive file at the installation directory.
class Engine : public app::CPatchCore
{
public:
    // Progress every 64 KiB, so that small files show the steps of a large copy.
    Engine() { m_step = 0x10000; }
    ~Engine() override { m_archive.Close(); }  // before the file it reads goes
    // rename maps placeholder names to the names that the archive is to hold instead (the
    // writer refuses unsafe names; the engine must refuse them on its own); arm runs just
    // before the engine starts.
    QSLStatus Apply(World& world, const Tree& tree, app::PatchUi* ui = nullptr,
                    const std::map<std::string, std::string>& rename = {}, void (*arm)() = nullptr,
                    QRISAEntryEncoder* encoder = nullptr)
    {
        std::string arc = world.Scratch("payload.arc");
        BuildArchive(arc, tree, encoder);
        if (!rename.empty()) {
            std::string bytes = testutil::ReadFile(arc);
            for (const auto& kv : rename) {
                std::size_t at = bytes.find(kv.first);
                if (at == std::string::npos || kv.first.size() != kv.second.size())
                    return 98;
                bytes.replace(at, kv.first.size(), kv.second);
            }
            testutil::WriteFile(arc, bytes);
        }
        if (arm)
            arm();
        if (m_file.Open(arc.c_str(), modeRead | shareRead) != eslErrSuccess || m_archive.Open(&m_file) != eslErrSuccess)
            return 99;
        m_ui = ui;
        SetDurable(false);
        return ApplyDirectory(EString(world.Root().c_str()));
    }

private:
    ERawFile m_file;
};

struct CountingUi : app::PatchUi
{
    void ShowMessage(const char*, std::uint32_t) override {}
    void OnProgress(std::uint64_t done, std::uint64_t total) override
    {
        ++pieces;
        last = done;
        all = total;
    }
    int pieces = 0;
    std::uint64_t last = 0, all = 0;
};

}  // namespace

TEST(Engine, CopiesFilesRecordsThemAndRewritesEachLevelsLog)
{
    World w;
    w.Put("short.dat", std::string(5000, 'o'));  // replaced by a shorter file
    w.PutLog("uninst.log", w.LogPath(), {"OLD.DAT", "A.DAT"});
    w.PutLog("data/uninst.log", w.LogPath("data"));
    Tree t = {
        {"empty.dat", ""},
        {"a.dat", "alpha"},                        // already recorded as A.DAT
        {"big.dat", std::string(2 * 65536, 'b')},  // an exact multiple of the piece
        {"short.dat", "new"},
        {"data/x.bin", "xx"},
    };
    Engine e;
    CountingUi ui;
    ASSERT_EQ(e.Apply(w, t, &ui), eslErrSuccess);
    EXPECT_EQ(w.Get("empty.dat"), "");
    EXPECT_EQ(w.Get("big.dat"), t["big.dat"]);
    EXPECT_EQ(w.Get("short.dat"), "new");
    EXPECT_EQ(w.Get("data/x.bin"), "xx");
    EXPECT_EQ(ui.pieces, 1 + 2 + 1 + 1);  // no empty read after the two full pieces
    EXPECT_EQ(ui.last, ui.all);
    // Files are recorded once, in listing order, each in the log of its own level.
    EXPECT_EQ(Recorded(w, "uninst.log", w.LogPath()),
              (std::vector<std::string>{"OLD.DAT", "A.DAT", "big.dat", "empty.dat", "short.dat"}));
    EXPECT_EQ(Recorded(w, "data\\uninst.log", w.LogPath("data")), (std::vector<std::string>{"x.bin"}));
    // Logs are rewritten in the writer's layout, and no temporary file is left behind.
    EXPECT_EQ(w.Get("uninst.log").rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n", 0), 0u);
    EXPECT_TRUE(Leftovers(w).empty());
}

TEST(Engine, LevelsWithoutLogsOrMatchingElements)
{
    World w;
    fs::create_directories(w.Host("data"));
    w.PutLog("uninst.log", "D:\\Elsewhere");
    Engine e;
    ASSERT_EQ(e.Apply(w, {{"a.dat", "1"}, {"data/b.dat", "2"}}), eslErrSuccess);
    EXPECT_EQ(w.Get("data/b.dat"), "2");
    EXPECT_FALSE(w.Has("data/uninst.log"));  // no log is ever created
    // No matching element: nothing recorded, the log still rewritten with its content.
    EXPECT_TRUE(Recorded(w, "uninst.log", "D:\\Elsewhere").empty());
    EXPECT_NE(w.Get("uninst.log").find("D:\\Elsewhere"), std::string::npos);
}

TEST(Engine, EmptyArchiveDirectoryStillRewritesTheLog)
{
    World w;
    w.Put("uninst.log", "<?xml version=\"1.0\"?><setup><directory path=\"" + w.LogPath() + "\"><file path=\"k.dat\"/></directory></setup>");
    Engine e;
    ASSERT_EQ(e.Apply(w, {}), eslErrSuccess);
    EXPECT_EQ(Recorded(w, "uninst.log", w.LogPath()), (std::vector<std::string>{"k.dat"}));
    EXPECT_EQ(w.Get("uninst.log").rfind("<?xml", 0), 0u);
}

TEST(Engine, ALogThatDoesNotReadBackIsLeftUntouched)
{
    World w;
    // An end tag without its start tag is an error of the reader.
    std::string broken =
        "<setup><directory path=\"" + w.LogPath() + "\"><file path=\"keep.dat\"/></directory></oops></setup>";
    w.Put("uninst.log", broken);
    Engine e;
    ASSERT_EQ(e.Apply(w, {{"a.dat", "1"}}), eslErrSuccess);
    EXPECT_EQ(w.Get("a.dat"), "1");
    EXPECT_EQ(w.Get("uninst.log"), broken);
}

TEST(Engine, FailureInTheThirdOfFiveEntriesChangesNothing)
{
    World w;
    w.Put("c.dat", "old c");
    w.PutLog("uninst.log", w.LogPath());
    std::string logBefore = w.Get("uninst.log");
    Engine e;
    QSLStatus s = e.Apply(w, {{"a.dat", "A"}, {"b.dat", "B"}, {"c.dat", "C"}, {"d.dat", "D"}, {"e.dat", "E"}}, nullptr,
                          {}, [] { plat::FaultFailNth(plat::FaultOp::Copy, 3); });  // one per entry
    plat::FaultReset();
    EXPECT_EQ(s, eslErrGeneral);
    EXPECT_NE(e.GetFailure().find("c.dat"), std::string::npos) << e.GetFailure();
    EXPECT_FALSE(w.Has("a.dat"));
    EXPECT_FALSE(w.Has("b.dat"));
    EXPECT_EQ(w.Get("c.dat"), "old c");
    EXPECT_FALSE(w.Has("d.dat"));
    EXPECT_TRUE(Leftovers(w).empty());
    EXPECT_EQ(w.Get("uninst.log"), logBefore);
}

TEST(Engine, FailingRenameKeepsTheOldFile)
{
    World w;
    w.Put("a.dat", "old");
    Engine e;
    QSLStatus s = e.Apply(w, {{"a.dat", "new"}}, nullptr, {}, [] { plat::FaultFailNth(plat::FaultOp::Rename, 1); });
    plat::FaultReset();
    EXPECT_EQ(s, eslErrGeneral);
    EXPECT_EQ(w.Get("a.dat"), "old");
    EXPECT_TRUE(Leftovers(w).empty());
}

#ifndef _WIN32
// A file that another program puts where a new file goes, while the patch writes its files,
// is kept: the patch fails and puts everything back rather than overwrite it, and removes
// only the new files it made itself (none after the one that failed).
TEST(Engine, AFileMadeMeanwhileWhereANewFileGoesIsKept)
{
    // Puts its files when the patch first reports progress (while the first entry is copied).
    struct Intruder : app::PatchUi
    {
        World* world = nullptr;
        std::vector<std::string> names;
        bool done = false;
        void ShowMessage(const char*, std::uint32_t) override {}
        void OnProgress(std::uint64_t, std::uint64_t) override
        {
            if (!done)
                for (const std::string& name : names)
                    world->Put(name, "theirs");
            done = true;
        }
    };
    struct Case
    {
        const char* what;
        Tree payload;
        std::vector<std::string> theirs;  // what the other program makes
        const char* failsAt;
        std::vector<std::string> gone;    // new files of the patch that must not remain
    } cases[] = {
        {"the next new file, after a replaced one",
         {{"a.dat", "new a"}, {"b.dat", "new b"}, {"c.dat", "new c"}}, {"b.dat"}, "b.dat", {"c.dat"}},
        {"a new file after one already made, and one past the failure",
         {{"a.dat", "new a"}, {"b.dat", "new b"}, {"c.dat", "new c"}, {"d.dat", "new d"}, {"e.dat", "new e"}},
         {"c.dat", "e.dat"}, "c.dat", {"b.dat", "d.dat"}},
    };
    for (const Case& c : cases) {
        World w;
        w.Put("a.dat", "old a");
        Intruder ui;
        ui.world = &w;
        ui.names = c.theirs;
        Engine e;
        QSLStatus s = e.Apply(w, c.payload, &ui);
        EXPECT_EQ(s, eslErrGeneral) << c.what;
        EXPECT_NE(e.GetFailure().find(c.failsAt), std::string::npos) << c.what << ": " << e.GetFailure();
        EXPECT_EQ(w.Get("a.dat"), "old a") << c.what;
        for (const std::string& name : c.theirs)
            EXPECT_EQ(w.Get(name), "theirs") << c.what << ": " << name;
        for (const std::string& name : c.gone)
            EXPECT_FALSE(w.Has(name)) << c.what << ": " << name;
        EXPECT_TRUE(Leftovers(w).empty()) << c.what;
    }

    // Once the walk has made a new file, its name is taken: another program that tries to
    // make a file there later (here at the last progress report) is refused, and the patch
    // installs its own content.
    struct Late : app::PatchUi
    {
        World* world = nullptr;
        int refused = 0, tried = 0;
        void ShowMessage(const char*, std::uint32_t) override {}
        void OnProgress(std::uint64_t done, std::uint64_t total) override
        {
            if (done != total)
                return;
            ++tried;
            int fd = ::open(world->Host("b.dat").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
            if (fd >= 0)
                ::close(fd);
            else
                refused += errno == EEXIST;
        }
    };
    World w;
    Late late;
    late.world = &w;
    Engine e;
    ASSERT_EQ(e.Apply(w, {{"a.dat", "new a"}, {"b.dat", "new b"}}, &late), eslErrSuccess) << e.GetFailure();
    EXPECT_EQ(late.tried, 1);
    EXPECT_EQ(late.refused, 1);
    EXPECT_EQ(w.Get("b.dat"), "new b");
}
#endif

TEST(Engine, EncodedEntriesInstallAndOneFailingItsCheckIsNotInstalled)
{
    Tree t = {{"a.dat", std::string(100000, 'a') + "tail"}, {"b.dat", "bbbb"}};
    for (std::uint32_t type : {QRISAArchive::etCrypt32, QRISAArchive::etBSHF, QRISAArchive::etQrisaN,
                               QRISAArchive::etQrisaNCrypt32, QRISAArchive::etQrisaNBSHF}) {
        World w;
        QRISACodecEntryEncoder enc(*archive::FindEncodeType(type));
        Engine e;
        ASSERT_EQ(e.Apply(w, t, nullptr, {}, nullptr, &enc), eslErrSuccess) << std::hex << type;
        EXPECT_EQ(w.Get("a.dat"), t["a.dat"]) << std::hex << type;
        EXPECT_EQ(w.Get("b.dat"), "bbbb");
    }
    // Enciphered with a password that the installer does not pass: the check fails, the old
    // file stays.
    World w;
    w.Put("a.dat", "old");
    QRISACodecEntryEncoder keyed(*archive::FindEncodeType(QRISAArchive::etCrypt32), "secret");
    Engine e;
    EXPECT_EQ(e.Apply(w, {{"a.dat", "new content"}}, nullptr, {}, nullptr, &keyed), eslErrGeneral);
    EXPECT_EQ(w.Get("a.dat"), "old");
    EXPECT_TRUE(Leftovers(w).empty());
}

TEST(Engine, UnsafeNamesAnywhereInTheTreeStopThePatchBeforeAnyWrite)
{
    // Each hostile name replaces a placeholder of its length in the archive's bytes, so the
    // directory holds exactly those bytes (a zero included) with the placeholder's length.
    std::vector<std::string> bad;
    for (const hostile::Name& n : hostile::kNames)
        if (!n.stored.empty())
            bad.push_back(n.stored);
    bad.push_back(std::string("ab\0cd.txt", 9));  // would be installed as "ab"
    for (const std::string& name : bad) {
        World w;
        w.Put("a.dat", "old");
        w.PutLog("zz/uninst.log", w.LogPath("zz"));
        const std::string log = w.Get("zz/uninst.log");
        Engine e;
        std::string placeholder(name.size(), 'Q');
        EXPECT_EQ(e.Apply(w, {{"a.dat", "1"}, {"zz/" + placeholder, "x"}}, nullptr, {{placeholder, name}}),
                  eslErrGeneral)
            << name;
        EXPECT_NE(e.GetFailure().find("not a safe file name"), std::string::npos) << e.GetFailure();
        EXPECT_NE(e.GetFailure().find("zz\\"), std::string::npos) << e.GetFailure();
        EXPECT_EQ(w.Get("a.dat"), "old") << name;
        EXPECT_EQ(w.Get("zz/uninst.log"), log) << name;
        EXPECT_TRUE(Leftovers(w).empty()) << name;
    }
    // A Shift_JIS name whose trail byte is the code of '\' is a plain name.
    World w;
    Engine e;
    EXPECT_EQ(e.Apply(w, {{u8"ソフト.txt", "s"}}), eslErrSuccess);
    EXPECT_EQ(w.Get(u8"ソフト.txt"), "s");
}

namespace {
std::u16string AnsiWide(const std::string& narrow)
{
    std::u16string w(narrow.size(), u'\0');
    w.resize(std::size_t(plat::AnsiToWide(narrow.data(), int(narrow.size()), &w[0], int(w.size()))));
    return w;
}
}  // namespace

// Names stored as UTF-8 (attribute 0x01000000) meet the same rule once read: an overlong
// zero would cut the name, a character outside code page 932 would become '?'.
TEST(Engine, UnsafeUtf8NamesStopThePatchBeforeAnyWrite)
{
    for (const char* name : {"a\xC0\x80" "b.txt", "\xC3\xA9.txt", "ok\xF0\x9F\x98\x80.txt"}) {
        World w;
        w.Put("a.dat", "old");
        std::string arc = w.Scratch("utf8.arc");
        archtest::Entry e = archtest::File(name, "x");
        e.attribute = QRISAArchive::attrUTF8Name;
        testutil::WriteFile(arc, archtest::Container(archtest::Directory({archtest::File("a.dat", "new"), e})));
        ERawFile f;
        ASSERT_EQ(f.Open(arc.c_str(), modeRead | shareRead), eslErrSuccess);
        app::CPatchCore core;
        ASSERT_EQ(core.GetArchive().Open(&f), eslErrSuccess);
        EXPECT_EQ(core.ApplyDirectory(EString(w.Root().c_str())), eslErrGeneral) << name;
        EXPECT_NE(core.GetFailure().find("not a safe file name"), std::string::npos) << core.GetFailure();
        EXPECT_EQ(w.Get("a.dat"), "old");
        EXPECT_FALSE(w.Has("a") || w.Has("ab.txt"));
        core.GetArchive().Close();
    }
    // A UTF-8 name that code page 932 holds is installed under it.
    World w;
    std::string arc = w.Scratch("utf8.arc");
    archtest::Entry e = archtest::File(u8"ノート.txt", "note");
    e.attribute = QRISAArchive::attrUTF8Name;
    testutil::WriteFile(arc, archtest::Container(archtest::Directory({e})));
    ERawFile f;
    ASSERT_EQ(f.Open(arc.c_str(), modeRead | shareRead), eslErrSuccess);
    app::CPatchCore core;
    ASSERT_EQ(core.GetArchive().Open(&f), eslErrSuccess);
    EXPECT_EQ(core.ApplyDirectory(EString(w.Root().c_str())), eslErrSuccess) << core.GetFailure();
    EXPECT_EQ(w.Get(u8"ノート.txt"), "note");
    core.GetArchive().Close();
}

TEST(Engine, TwoEntriesNamingOneFileStopThePatchBeforeAnyWrite)
{
    for (const hostile::Pair& p : hostile::kSameFile) {
        World w;
        w.Put("a.dat", "old");
        w.Put("zz/readme.txt", "installed");
        const std::string first = p.first, second = p.second;
        // The second name goes in through a placeholder: the writer keeps one of two equal names.
        const std::string placeholder(second.size(), 'Q');
        Engine e;
        EXPECT_EQ(e.Apply(w, {{"a.dat", "1"}, {"zz/" + plat::Utf16ToUtf8(AnsiWide(first)), "x"},
                              {"zz/" + placeholder, "y"}},
                          nullptr, {{placeholder, second}}),
                  eslErrGeneral)
            << first << " " << second;
        EXPECT_NE(e.GetFailure().find("not a safe file name"), std::string::npos) << e.GetFailure();
        EXPECT_EQ(w.Get("a.dat"), "old");
        EXPECT_EQ(w.Get("zz/readme.txt"), "installed");
        EXPECT_TRUE(Leftovers(w).empty());
    }
}

#ifndef _WIN32
// A running program holding a file the patch replaces (the game holds its own files): the
// patch is refused before anything is written, and the file and the program are named; the
// override applies it.
TEST(Engine, AFileHeldByAProgramStopsThePatchBeforeAnyWrite)
{
    World w;
    w.Put("a.dat", "old a");
    w.Put("b.dat", "old b");
    w.PutLog("uninst.log", w.LogPath(), {"a.dat"});
    const std::string log = w.Get("uninst.log");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        const int fd = open(w.Host("b.dat").c_str(), O_RDONLY);
        if (fd < 0 || write(ready[1], "r", 1) != 1)
            _exit(1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    const Tree t = {{"a.dat", "new a"}, {"b.dat", "new b"}, {"n.dat", "new"}};
    {
        Engine e;
        EXPECT_EQ(e.Apply(w, t), eslErrGeneral);
        ASSERT_EQ(e.GetFilesInUse().size(), 1u);
        EXPECT_EQ(e.GetFilesInUse()[0].target, w.Root() + "b.dat");
        EXPECT_EQ(e.GetFilesInUse()[0].pid, std::uint32_t(holder));
        EXPECT_FALSE(e.GetFilesInUse()[0].program.empty());
        EXPECT_EQ(e.GetFailureCause().kind, app::CPatchCore::FailureKind::InUse);
        EXPECT_EQ(e.GetFailureCause().path, w.Root() + "b.dat");
        EXPECT_NE(e.GetFailure().find("b.dat: in use by "), std::string::npos) << e.GetFailure();
        EXPECT_NE(e.GetFailure().find("(PID " + std::to_string(holder) + ")"), std::string::npos) << e.GetFailure();
        EXPECT_EQ(w.Get("a.dat") + w.Get("b.dat"), "old aold b");
        EXPECT_FALSE(w.Has("n.dat"));
        EXPECT_EQ(w.Get("uninst.log"), log);
        EXPECT_TRUE(Leftovers(w).empty());
    }
    {
        Engine e;
        e.SetIgnoreOpenFiles(true);
        EXPECT_EQ(e.Apply(w, t), eslErrSuccess) << e.GetFailure();
        EXPECT_TRUE(e.GetFilesInUse().empty());
        EXPECT_EQ(w.Get("b.dat"), "new b");
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
    // When the system cannot say who holds the files, the patch goes on and says so.
    Engine e;
    plat::FaultFailNth(plat::FaultOp::FileHolders, 1);
    EXPECT_EQ(e.Apply(w, {{"b.dat", "newer b"}}), eslErrSuccess) << e.GetFailure();
    plat::FaultReset();
    EXPECT_EQ(w.Get("b.dat"), "newer b");
    ASSERT_EQ(e.GetNotes().size(), 1u);
    EXPECT_NE(e.GetNotes()[0].find("could not find out whether programs hold"), std::string::npos) << e.GetNotes()[0];
}
#endif

TEST(Engine, NestingBeyondTheLimitFailsBeforeAnyWrite)
{
    World w;
    std::string deep = "a.dat";
    for (std::uint32_t i = 0; i < app::CPatchCore::kMaxDepth; ++i)
        deep = "d/" + deep;
    Engine e;
    EXPECT_EQ(e.Apply(w, {{"first.dat", "1"}, {deep, "x"}}), eslErrGeneral);
    EXPECT_FALSE(w.Has("first.dat"));
}

// A directory the new version adds is made (see test_tree.cpp); a file that stands where
// it goes stops the patch before anything is written.
TEST(Engine, AFileWhereATargetDirectoryGoesFailsBeforeAnyWrite)
{
    World w;
    w.Put("a.dat", "old");
    w.Put("nodir", "a file");
    Engine e;
    EXPECT_EQ(e.Apply(w, {{"a.dat", "1"}, {"nodir/b.dat", "2"}}), eslErrGeneral);
    EXPECT_NE(e.GetFailure().find("nodir: is not a directory"), std::string::npos) << e.GetFailure();
    EXPECT_EQ(w.Get("a.dat"), "old");
    EXPECT_EQ(w.Get("nodir"), "a file");
    EXPECT_TRUE(Leftovers(w).empty());
}

#ifndef _WIN32
// A run killed at any point leaves every file either old or new, and the log readable.
TEST(Engine, InterruptedRunLeavesOldOrNewFilesAndAReadableLog)
{
    struct DieAt : app::PatchUi
    {
        int left;
        explicit DieAt(int n) : left(n) {}
        void ShowMessage(const char*, std::uint32_t) override {}
        void OnProgress(std::uint64_t, std::uint64_t) override
        {
            if (--left == 0)
                _exit(7);
        }
    };
    Tree t;
    for (int i = 0; i < 6; ++i)
        t["f" + std::to_string(i) + ".dat"] = std::string(70000 + i, char('a' + i));
    for (int stop = 1; stop <= 12; ++stop) {
        World w;
        for (int i = 0; i < 6; ++i)
            w.Put("f" + std::to_string(i) + ".dat", "old");
        w.PutLog("uninst.log", w.LogPath(), {"f0.dat"});
        pid_t pid = fork();
        if (pid == 0) {
            Engine e;
            DieAt ui(stop);
            e.Apply(w, t, &ui);
            _exit(0);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        for (int i = 0; i < 6; ++i) {
            std::string name = "f" + std::to_string(i) + ".dat";
            std::string got = w.Get(name);
            EXPECT_TRUE(got == "old" || got == t[name]) << "stop " << stop << " " << name;
        }
        std::vector<std::string> rec = Recorded(w, "uninst.log", w.LogPath());
        EXPECT_FALSE(rec.empty()) << "stop " << stop;
    }
}
#endif

namespace {
// Raw container bytes: a directory level whose two subdirectory entries "a" and "b" both
// point at the one record that holds the next level, depth levels deep.
std::string LE(std::uint64_t v, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += char(v >> (8 * i));
    return s;
}
std::string Record(const char* tag, const std::string& body) { return std::string(tag, 8) + LE(body.size(), 8) + body; }
std::string SharedLevels(int depth)
{
    std::string inner = depth > 1 ? SharedLevels(depth - 1) : std::string();
    std::string entries = LE(depth > 1 ? 2 : 0, 4);
    std::string dirEntryBody;
    std::string probe = std::string(8 + 4 + 4 + 8 + 8 + 4 + 4 + 2, 'x');
    std::uint64_t offset = 16 + 4 + (depth > 1 ? 2 * probe.size() : 0);
    for (const char* name : {"a", "b"}) {
        if (depth <= 1)
            break;
        entries += LE(0, 8) + LE(0x10, 4) + LE(0, 4) + LE(offset, 8) + LE(0, 8) + LE(0, 4) + LE(2, 4) + name + '\0';
    }
    std::string body = Record("DirEntry", entries) + (depth > 1 ? Record("filedata", inner) : std::string());
    return body;
}
}  // namespace

TEST(Engine, DirectoryRecordsSharedByManyEntriesDoNotMakeTheWalkExplode)
{
    World w;
    std::string header = std::string("Qorin\x1A\0\0", 8) + LE(0x02000400, 4) + LE(0, 4) +
                         std::string("QRISA-Archive file").append(14, '\0') + LE(0, 8);
    // A directory record reached a second time is refused at once, however few levels
    // share it: a real payload never shares one.
    for (int depth : {5, 40}) {
        std::string root = SharedLevels(depth);
        std::string arc = w.Scratch("shared.arc");
        testutil::WriteFile(arc, header + LE(root.size(), 8) + root);
        ERawFile f;
        ASSERT_EQ(f.Open(arc.c_str(), modeRead | shareRead), eslErrSuccess);
        app::CPatchCore core;
        ASSERT_EQ(core.GetArchive().Open(&f), eslErrSuccess);
        EXPECT_EQ(core.ApplyDirectory(EString(w.Root().c_str())), eslErrGeneral) << depth;
        EXPECT_NE(core.GetFailure().find("shared"), std::string::npos) << core.GetFailure();
        core.GetArchive().Close();
    }
}

// Of names equal by the archive's comparison in one directory the walk shows only the last
// stored; the patch installs neither (which content the game would get is the archive's
// accident), and nothing else either.
TEST(Engine, OfEqualNamesNoneIsInstalled)
{
    World w;
    std::string arc = w.Scratch("equal.arc");
    testutil::WriteFile(arc, archtest::Container(archtest::Directory(
                                 {archtest::File("a.dat", "a"), archtest::File("b.dat", "b"),
                                  archtest::File("same.dat", "1"), archtest::File("SAME.dat", "22")})));
    ERawFile f;
    ASSERT_EQ(f.Open(arc.c_str(), modeRead | shareRead), eslErrSuccess);
    app::CPatchCore core;
    ASSERT_EQ(core.GetArchive().Open(&f), eslErrSuccess);
    EXPECT_EQ(core.ApplyDirectory(EString(w.Root().c_str())), eslErrGeneral);
    EXPECT_NE(core.GetFailure().find("same.dat: the payload holds a name that is not a safe file name"), std::string::npos)
        << core.GetFailure();
    EXPECT_FALSE(w.Has("SAME.dat"));
    EXPECT_FALSE(w.Has("a.dat") || w.Has("b.dat"));
    core.GetArchive().Close();
}
