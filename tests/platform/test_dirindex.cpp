// Case-insensitive lookup through the per-directory name index: own changes keep it right
// without rescans, and changes made by others are seen.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/fault.h"
#include "platform/file.h"
#include "platform/posix/dirindex.h"
#include "tests/support/testutil.h"

namespace fs = std::filesystem;

namespace {

// A prefix with drive C: and one game directory; the layer's caches start empty.
struct Prefix
{
    testutil::TempDir dir;
    Prefix()
    {
        fs::create_directories(fs::path(dir.Path()) / "drive_c" / "Game");
        fs::create_directories(fs::path(dir.Path()) / "dosdevices");
        fs::create_directory_symlink("../drive_c", fs::path(dir.Path()) / "dosdevices" / "c:");
        plat::SetWinePrefix(dir.Path());
        plat::dirindex::Clear();
    }
    ~Prefix() { plat::SetWinePrefix(""); }
    std::string Game(const std::string& name) const { return dir / ("drive_c/Game/" + name); }
    // The host name that a Windows path in C:\Game resolves to (its last component).
    static std::string Resolved(const std::string& name)
    {
        std::string h = plat::HostPath(("C:\\Game\\" + name).c_str());
        return h.substr(h.find_last_of('/') + 1);
    }
};

bool Create(const std::string& windowsPath)
{
    plat::FileHandle h = plat::FileOpen(windowsPath.c_str(), plat::kAccessWrite, 0, plat::Disposition::CreateAlways);
    if (h == plat::kInvalidFile)
        return false;
    plat::FileClose(h);
    return true;
}

// Moves a directory's modification time to a fixed point in the past, so that a change made
// by another process shows in the stamp however coarse the file system's clock is.
void BackdateDirectory(const std::string& path, long seconds)
{
    struct timespec t[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
}

}  // namespace

TEST(DirIndex, OwnCreatesRenamesAndRemovesNeedNoRescan)
{
    Prefix p;
    const int kFiles = 2000;
    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(Create("C:\\Game\\File" + std::to_string(i) + ".Dat")) << i;
    // Every file was a new name (a miss) and is then found in any case: one scan of the
    // directory serves all of them, where a scan per lookup would be kFiles scans.
    for (int i = 0; i < kFiles; i += 97)
        EXPECT_EQ(Prefix::Resolved("FILE" + std::to_string(i) + ".DAT"), "File" + std::to_string(i) + ".Dat");
    EXPECT_LT(plat::dirindex::ScanCount(), 10u);

    // A rename moves the name; a remove forgets it, so the name as written is kept again.
    ASSERT_TRUE(plat::FileReplace("C:\\Game\\file1.dat", "C:\\Game\\Moved.Bin", false));
    EXPECT_EQ(Prefix::Resolved("moved.bin"), "Moved.Bin");
    EXPECT_EQ(Prefix::Resolved("file1.dat"), "file1.dat");
    EXPECT_TRUE(plat::FileRemove("C:\\Game\\FILE2.DAT"));
    EXPECT_FALSE(testutil::Exists(p.Game("File2.Dat")));
    EXPECT_EQ(Prefix::Resolved("file2.dat"), "file2.dat");
    ASSERT_EQ(plat::CommitReplacements({{"C:\\Game\\file3.dat", "C:\\Game\\Three.txt"}}, false), 1u);
    EXPECT_EQ(Prefix::Resolved("THREE.TXT"), "Three.txt");
    EXPECT_EQ(Prefix::Resolved("file3.dat"), "file3.dat");
    ASSERT_TRUE(plat::MakeDirectory("C:\\Game\\SubDir"));
    EXPECT_TRUE(plat::IsDirectory("C:\\game\\subdir"));
    EXPECT_LT(plat::dirindex::ScanCount(), 10u);
}

// Names that fold alike stay found in the order first seen while most names are removed
// (which drops the removed ones from the index and lays it out anew) and others are added.
TEST(DirIndex, NamesThatFoldAlikeSurviveRemovalsAndRegrowth)
{
    Prefix p;
    // Every third name has a second spelling: another file on this host, made second.
    const int kNames = 300;
    for (int i = 0; i < kNames; ++i)
        testutil::WriteFile(p.Game("n" + std::to_string(i) + ".dat"), "lower");
    for (int i = 0; i < kNames; i += 3)
        testutil::WriteFile(p.Game("N" + std::to_string(i) + ".DAT"), "upper");
    BackdateDirectory(p.Game(""), 1000);
    // Which of two spellings comes first is the directory's order; it must not change.
    std::vector<std::string> first;
    for (int i = 252; i < kNames; i += 3) {
        first.push_back(Prefix::Resolved("n" + std::to_string(i) + ".dAt"));
        ASSERT_TRUE(first.back() == "n" + std::to_string(i) + ".dat" || first.back() == "N" + std::to_string(i) + ".DAT");
    }
    for (int i = 0; i < 250; ++i)
        ASSERT_TRUE(plat::FileRemove(("C:\\Game\\n" + std::to_string(i) + ".dat").c_str())) << i;
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(Create("C:\\Game\\Added" + std::to_string(i) + ".bin")) << i;
    for (int i = 0; i < kNames; ++i) {
        const std::string n = std::to_string(i);
        const std::string expect = i >= 250 && i % 3 == 0 ? first[std::size_t(i - 252) / 3]
                                   : i >= 250             ? "n" + n + ".dat"
                                   : i % 3 == 0           ? "N" + n + ".DAT"
                                                          : "n" + n + ".dAt";
        EXPECT_EQ(Prefix::Resolved("n" + n + ".dAt"), expect) << i;
        EXPECT_EQ(plat::PathKinds({"C:\\Game\\N" + n + ".dat"})[0],
                  i >= 250 || i % 3 == 0 ? plat::PathKind::File : plat::PathKind::None)
            << i;
    }
    for (int i = 0; i < 200; i += 7)
        EXPECT_EQ(Prefix::Resolved("ADDED" + std::to_string(i) + ".BIN"), "Added" + std::to_string(i) + ".bin");
    EXPECT_LT(plat::dirindex::ScanCount(), 10u);
}

TEST(DirIndex, ExactNameWinsOverOtherCases)
{
    Prefix p;
    testutil::WriteFile(p.Game("Foo.txt"), "mixed");
    testutil::WriteFile(p.Game("FOO.TXT"), "upper");
    struct
    {
        const char* asked;
        const char* found;
    } cases[] = {{"Foo.txt", "Foo.txt"}, {"FOO.TXT", "FOO.TXT"}, {"nothing.txt", "nothing.txt"}};
    for (const auto& c : cases)
        EXPECT_EQ(Prefix::Resolved(c.asked), c.found) << c.asked;
    std::string other = Prefix::Resolved("foo.TXT");
    EXPECT_TRUE(other == "Foo.txt" || other == "FOO.TXT") << other;
}

TEST(DirIndex, ChangesByOthersAreSeen)
{
    Prefix p;
    EXPECT_EQ(Prefix::Resolved("late.txt"), "late.txt");  // indexed while absent

    // Another process adds a file in a different case.
    testutil::WriteFile(p.Game("LATE.TXT"), "x");
    BackdateDirectory(p.Game(""), 1000);
    EXPECT_EQ(Prefix::Resolved("late.txt"), "LATE.TXT");

    // ... and removes it again.
    fs::remove(p.Game("LATE.TXT"));
    BackdateDirectory(p.Game(""), 2000);
    EXPECT_EQ(Prefix::Resolved("late.txt"), "late.txt");

    // The directory is replaced by another one of the same name (a new inode).
    fs::rename(p.Game(""), p.dir / "drive_c/OldGame");
    fs::create_directories(p.Game(""));
    testutil::WriteFile(p.Game("Fresh.Dat"), "y");
    BackdateDirectory(p.Game(""), 2000);
    EXPECT_EQ(Prefix::Resolved("fresh.dat"), "Fresh.Dat");

    // A directory that cannot be read keeps names as written.
    fs::remove_all(p.Game(""));
    EXPECT_EQ(Prefix::Resolved("fresh.dat"), "fresh.dat");
}

TEST(DirIndex, OwnChangeDoesNotHideAnotherProcessChange)
{
    Prefix p;
    ASSERT_TRUE(Create("C:\\Game\\mine.bin"));
    EXPECT_EQ(Prefix::Resolved("MINE.BIN"), "mine.bin");
    // Another process's change that comes after the stamp was taken is found by a rescan.
    testutil::WriteFile(p.Game("Theirs.Bin"), "z");
    BackdateDirectory(p.Game(""), 3000);
    EXPECT_EQ(Prefix::Resolved("theirs.bin"), "Theirs.Bin");
    EXPECT_EQ(Prefix::Resolved("MINE.BIN"), "mine.bin");
}
// The one-pass query agrees with PathExists and IsDirectory path by path, through case
// differences in the directories and the last name, and where the exact name wins.
TEST(DirIndex, PathKindsAgreeWithTheOneByOneQueries)
{
    Prefix p;
    fs::create_directories(p.Game("Data/Sub"));
    testutil::WriteFile(p.Game("Data/Voice.ogg"), "v");
    testutil::WriteFile(p.Game("Data/voice.OGG"), "second spelling");
    testutil::WriteFile(p.Game("Data/Sub/x.bin"), "x");
    testutil::WriteFile(p.Game("top.dat"), "t");
    struct Case
    {
        const char* path;
        plat::PathKind kind;
    } cases[] = {
        {"C:\\Game\\top.dat", plat::PathKind::File},
        {"C:\\GAME\\TOP.DAT", plat::PathKind::File},
        {"C:\\Game\\data\\VOICE.ogg", plat::PathKind::File},
        {"C:\\Game\\Data\\voice.OGG", plat::PathKind::File},
        {"C:\\game\\DATA\\sub\\X.BIN", plat::PathKind::File},
        {"C:\\Game\\data\\SUB", plat::PathKind::Directory},
        {"C:\\Game\\data\\SUB\\", plat::PathKind::Directory},
        {"C:\\Game", plat::PathKind::Directory},
        {"C:\\Game\\data\\missing.dat", plat::PathKind::None},
        {"C:\\Game\\nowhere\\x.bin", plat::PathKind::None},
        {"C:\\Game\\top.dat\\x.bin", plat::PathKind::None},  // a file in place of a directory
    };
    std::vector<std::string> paths;
    for (const Case& c : cases)
        paths.push_back(c.path);
    const std::vector<plat::PathKind> kinds = plat::PathKinds(paths);
    ASSERT_EQ(kinds.size(), paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(int(kinds[i]), int(cases[i].kind)) << paths[i];
        EXPECT_EQ(kinds[i] != plat::PathKind::None, plat::PathExists(paths[i].c_str())) << paths[i];
        EXPECT_EQ(kinds[i] == plat::PathKind::Directory, plat::IsDirectory(paths[i].c_str())) << paths[i];
    }
    EXPECT_TRUE(plat::PathKinds({}).empty());
}

// Creating exclusively and moving into free names refuse a name that is taken, as written or
// in another case (one file on Windows), and leave both files as they were; a run of moves
// stops at the first refusal.
TEST(DirIndex, ExclusiveCreatesAndMovesIntoFreeNamesNeverOverwrite)
{
    Prefix p;
    testutil::WriteFile(p.Game("Taken.bin"), "keep");
    struct
    {
        const char* path;
        bool created;
    } creates[] = {{"C:\\Game\\Taken.bin", false}, {"C:\\Game\\TAKEN.BIN", false}, {"C:\\game\\Fresh.bin", true}};
    for (const auto& c : creates) {
        plat::FileHandle h = plat::FileOpen(c.path, plat::kAccessWrite, 0, plat::Disposition::CreateNew);
        EXPECT_EQ(h != plat::kInvalidFile, c.created) << c.path;
        plat::FileClose(h);
    }
    EXPECT_EQ(testutil::ReadFile(p.Game("Taken.bin")), "keep");
    EXPECT_TRUE(fs::exists(p.Game("Fresh.bin")));
    EXPECT_EQ(plat::PathKinds({"C:\\Game\\fresh.BIN"})[0], plat::PathKind::File);

    for (const char* name : {"one", "two", "three"})
        testutil::WriteFile(p.Game(name), name);
    EXPECT_EQ(plat::CommitMovesToFreeNames({{"C:\\Game\\one", "C:\\Game\\Moved1"},
                                            {"C:\\Game\\two", "C:\\Game\\taken.BIN"},
                                            {"C:\\Game\\three", "C:\\Game\\Moved3"}},
                                           false),
              1u);
    EXPECT_EQ(testutil::ReadFile(p.Game("Moved1")), "one");
    EXPECT_EQ(testutil::ReadFile(p.Game("two")), "two");
    EXPECT_EQ(testutil::ReadFile(p.Game("Taken.bin")), "keep");
    EXPECT_EQ(testutil::ReadFile(p.Game("three")), "three");
    EXPECT_FALSE(fs::exists(p.Game("Moved3")));
    // A name another process took after the index was made is refused too.
    testutil::WriteFile(p.Game("late"), "late");
    EXPECT_EQ(plat::CommitMovesToFreeNames({{"C:\\Game\\three", "C:\\Game\\late"}}, false), 0u);
    EXPECT_EQ(testutil::ReadFile(p.Game("late")), "late");
    // Replacing moves still replace.
    EXPECT_EQ(plat::CommitReplacements({{"C:\\Game\\three", "C:\\Game\\late"}}, false), 1u);
    EXPECT_EQ(testutil::ReadFile(p.Game("late")), "three");
}

// A commit whose new files were made under their own names: durable, their directory's file
// system is flushed even when nothing moves, and a flush that fails is reported; a failing
// move says how many were made. Without durability nothing is flushed.
TEST(DirIndex, CommitWithNewFilesMakesThemDurableEvenWithoutMoves)
{
    Prefix p;
    static int flushes;
    plat::FaultSetObserver([](plat::FaultOp op) { flushes += op == plat::FaultOp::Flush; });
    testutil::WriteFile(p.Game("made"), "new");
    std::size_t done = 9;
    struct
    {
        bool durable;
        int flushes;
    } runs[] = {{false, 0}, {true, 1}};
    for (const auto& r : runs) {
        flushes = 0;
        EXPECT_TRUE(plat::CommitMovesWithNewFiles({}, {"C:\\Game\\"}, r.durable, &done)) << r.durable;
        EXPECT_EQ(done, 0u);
        EXPECT_EQ(flushes, r.flushes) << r.durable;
    }
    plat::FaultReset();
    plat::FaultFailNth(plat::FaultOp::Flush, 1);
    EXPECT_FALSE(plat::CommitMovesWithNewFiles({}, {"C:\\Game\\"}, true, &done));
    plat::FaultReset();

    testutil::WriteFile(p.Game("one"), "one");
    testutil::WriteFile(p.Game("two"), "two");
    testutil::WriteFile(p.Game("Taken"), "keep");
    EXPECT_FALSE(plat::CommitMovesWithNewFiles({{"C:\\Game\\one", "C:\\Game\\Moved"}, {"C:\\Game\\two", "C:\\Game\\taken"}},
                                               {"C:\\Game\\"}, true, &done));
    EXPECT_EQ(done, 1u);
    EXPECT_EQ(testutil::ReadFile(p.Game("Moved")), "one");
    EXPECT_EQ(testutil::ReadFile(p.Game("Taken")), "keep");
    EXPECT_EQ(testutil::ReadFile(p.Game("two")), "two");
}

// Inside a batch each directory is resolved once, yet the layer's own creates, renames,
// removes and new directories are seen at once, with the case rules unchanged; after the
// batch, a change made by another process is seen again.
TEST(DirIndex, PathBatchSeesOwnChangesAndForgetsAtItsEnd)
{
    Prefix p;
    fs::create_directories(p.Game("Data"));
    testutil::WriteFile(p.Game("Data/Voice.ogg"), "v");
    const std::string game = p.dir.Path() + "/dosdevices/c:/Game/";
    {
        plat::PathBatch batch;
        EXPECT_EQ(plat::HostPath("C:\\GAME\\data\\VOICE.OGG"), game + "Data/Voice.ogg");
        ASSERT_TRUE(Create("C:\\game\\DATA\\New.txt"));
        EXPECT_EQ(plat::HostPath("C:\\Game\\data\\NEW.TXT"), game + "Data/New.txt");
        EXPECT_TRUE(plat::PathExists("C:\\Game\\Data\\new.txt"));
        ASSERT_TRUE(plat::FileRemove("C:\\Game\\Data\\new.TXT"));
        EXPECT_FALSE(plat::PathExists("C:\\Game\\Data\\New.txt"));
        // A directory this layer renames is found at its new place only.
        ASSERT_TRUE(plat::FileReplace("C:\\Game\\Data", "C:\\Game\\Moved", false));
        EXPECT_EQ(plat::HostPath("C:\\Game\\MOVED\\voice.ogg"), game + "Moved/Voice.ogg");
        EXPECT_EQ(plat::HostPath("C:\\Game\\data\\Voice.ogg"), game + "data/Voice.ogg");  // as written: gone
        EXPECT_FALSE(plat::PathExists("C:\\Game\\data\\Voice.ogg"));
        // Files are made at the directory's new place, none through its old name.
        EXPECT_FALSE(Create("C:\\Game\\Data\\late.txt"));
        ASSERT_TRUE(Create("C:\\Game\\moved\\late.txt"));
        EXPECT_TRUE(fs::exists(p.Game("Moved/late.txt")));
        EXPECT_FALSE(fs::exists(p.Game("Data")));
        // A directory looked up while missing and then made under another case.
        EXPECT_EQ(plat::HostPath("C:\\Game\\newdir\\f.bin"), game + "newdir/f.bin");
        ASSERT_TRUE(plat::MakeDirectory("C:\\Game\\NewDir"));
        EXPECT_EQ(plat::HostPath("C:\\Game\\newdir\\f.bin"), game + "NewDir/f.bin");
        ASSERT_TRUE(Create("C:\\Game\\NEWDIR\\f.bin"));
        EXPECT_TRUE(fs::exists(p.Game("NewDir/f.bin")));
        EXPECT_EQ(plat::DriveType('c'), plat::kDriveFixed);
        EXPECT_EQ(plat::DriveType('q'), plat::kDriveNoRootDir);
        EXPECT_EQ(plat::DriveType('Q'), plat::kDriveNoRootDir);
    }
    // A batch over more directories than it holds at once puts every file in its place.
    {
        plat::PathBatch batch;
        for (int i = 0; i < 100; ++i) {
            fs::create_directories(p.Game("Many/d" + std::to_string(i)));
            ASSERT_TRUE(Create("C:\\Game\\many\\D" + std::to_string(i) + "\\f.bin")) << i;
        }
        for (int i = 0; i < 100; i += 9)
            EXPECT_TRUE(fs::exists(p.Game("Many/d" + std::to_string(i) + "/f.bin"))) << i;
    }
    // Another process renames the directory after the batch: seen.
    fs::rename(p.Game("Moved"), p.Game("Other"));
    EXPECT_EQ(plat::HostPath("C:\\Game\\OTHER\\voice.ogg"), game + "Other/Voice.ogg");
    EXPECT_FALSE(plat::PathExists("C:\\Game\\moved\\Voice.ogg"));
}

#endif
