// The POSIX file layer's view of a Wine prefix: drive letters, separators and letter case.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <filesystem>

#include "file/rawfile.h"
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
        ERawFile f;
        ASSERT_EQ(f.Open(c.path, 0x12), eslErrSuccess) << c.path;
        char buf[8] = {};
        EXPECT_EQ(f.Read(buf, sizeof buf), std::strlen(c.content));
        EXPECT_STREQ(buf, c.content);
    }
    EXPECT_EQ(plat::DriveType('C'), plat::kDriveFixed);
    EXPECT_EQ(plat::DriveType('Q'), plat::kDriveNoRootDir);
    // A new file lands in the directory that matched without regard to case.
    ERawFile w;
    ASSERT_EQ(w.Open("C:\\GAME\\new.bin", 5), eslErrSuccess);
    EXPECT_TRUE(testutil::Exists(prefix / "drive_c/Game/new.bin"));
    EXPECT_STREQ(w.GetFullPath().GetString(), "C:\\GAME\\new.bin");
    plat::SetWinePrefix("");
}
#endif
