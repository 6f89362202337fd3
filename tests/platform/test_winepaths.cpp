// The POSIX platform's view of a Wine prefix: drive letters, separators and letter case.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <cstring>
#include <filesystem>

#include "platform/file.h"
#include "tests/support/testutil.h"

namespace fs = std::filesystem;

TEST(WinePrefix, DriveLettersCaseAndSeparators)
{
    testutil::TempDir prefix;
    fs::create_directories(fs::path(prefix.Path()) / "drive_c" / "Game" / "Data");
    fs::create_directories(fs::path(prefix.Path()) / "dosdevices");
    fs::create_directory_symlink("../drive_c", fs::path(prefix.Path()) / "dosdevices" / "c:");
    testutil::WriteFile(prefix / "drive_c/Game/Data/File.TXT", "hello");
    // A Japanese name on disk is UTF-8; the kit names it in code page 932.
    testutil::WriteFile(prefix / u8"drive_c/Game/ルミ.txt", "jp");
    plat::SetWinePrefix(prefix.Path());

    struct Case
    {
        const char* path;
        const char* content;
    } cases[] = {
        {"C:\\Game\\Data\\File.TXT", "hello"},
        {"c:/game/data/file.txt", "hello"},
        {"C:\\GAME\\.\\x\\..\\DATA\\FILE.txt", "hello"},
        {"C:\\Game\\ルミ.txt", "jp"},
    };
    for (const Case& c : cases) {
        plat::FileHandle f = plat::FileOpen(c.path, plat::kAccessRead, plat::kShareRead,
                                            plat::Disposition::OpenExisting);
        ASSERT_NE(f, plat::kInvalidFile) << c.path;
        char buf[8] = {};
        std::uint32_t got = 0;
        EXPECT_TRUE(plat::FileRead(f, buf, sizeof buf, &got));
        EXPECT_EQ(got, std::strlen(c.content));
        EXPECT_STREQ(buf, c.content);
        plat::FileClose(f);
    }
    EXPECT_EQ(plat::DriveType('C'), plat::kDriveFixed);
    EXPECT_EQ(plat::DriveType('Q'), plat::kDriveNoRootDir);
    // A new file lands in the directory that matched without regard to case.
    plat::FileHandle w = plat::FileOpen("C:\\GAME\\new.bin", plat::kAccessWrite, 0, plat::Disposition::CreateAlways);
    ASSERT_NE(w, plat::kInvalidFile);
    EXPECT_TRUE(testutil::Exists(prefix / "drive_c/Game/new.bin"));
    EXPECT_EQ(plat::FullPath("C:\\GAME\\new.bin"), "C:\\GAME\\new.bin");
    plat::FileClose(w);
    plat::SetWinePrefix("");
}

// The Windows form of a drive path needs no disk: components kept, "." dropped, ".." taking
// back the one before it (never the drive), at any depth.
TEST(WinePrefix, FullPathOfADrivePath)
{
    struct Case
    {
        std::string path, full;
    } cases[] = {
        {"C:\\Game\\a.bin", "C:\\Game\\a.bin"},
        {"c:/Game//x/./y/../a.bin", "c:\\Game\\x\\a.bin"},
        {"C:\\..\\..\\Game\\", "C:\\Game\\"},
        {"C:\\Game\\..\\..", "C:\\"},
        {"C:", "C:\\"},
        // A double-byte name whose second byte is a backslash stays whole; ".." removes it whole.
        {"C:\\\x95\\\\b\\..", "C:\\\x95\\"},
        {"C:\\\x95\\\\..\\b", "C:\\b"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(plat::FullPath(c.path.c_str()), c.full) << c.path;

    // Deep paths: ".." across the first 64 levels and beyond them.
    std::string deep = "C:", want = "C:\\";
    for (int i = 0; i < 100; ++i)
        deep += "\\d" + std::to_string(i);
    for (int i = 0; i < 60; ++i)
        want += (i ? "\\d" : "d") + std::to_string(i);
    std::string up = deep;
    for (int i = 0; i < 40; ++i)
        up += "\\..";
    EXPECT_EQ(plat::FullPath(up.c_str()), want);
    EXPECT_EQ(plat::FullPath((up + "\\d60\\..\\x").c_str()), want + "\\x");
    std::string top = deep;
    for (int i = 0; i < 120; ++i)
        top += "\\..";
    EXPECT_EQ(plat::FullPath((top + "\\y").c_str()), "C:\\y");
    std::string full = "C:\\";
    for (int i = 0; i < 100; ++i)
        full += (i ? "\\d" : "d") + std::to_string(i);
    EXPECT_EQ(plat::FullPath((deep + "\\").c_str()), full + "\\");
}
#endif
