// ERegistryKey and the uninstall-entry operations, over a Wine prefix's registry file.
#include <gtest/gtest.h>

#include <string>

#include "app/registry.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "tests/support/testutil.h"

#ifndef _WIN32

namespace {

const char kHead[] =
    "WINE REGISTRY Version 2\n"
    ";; All keys relative to \\\\Machine\n"
    "\n"
    "#arch=win32\n"
    "\n";
const char kKeyLine[] =
    "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\\\x30eb\\x30df\\x30a8\\x30eb\\x30ce\\x30fc\\x30c8] "
    "1700000000\n#time=1d9a1b2c3d4e5f6\n";

class UninstallEntry : public ::testing::Test
{
protected:
    void SetUp() override { plat::SetWinePrefix(m_prefix.Path()); }
    void TearDown() override { plat::SetWinePrefix(""); }
    // A hive whose uninstall key holds the given value lines (no key at all when null).
    void Hive(const char* values)
    {
        std::string text = kHead;
        if (values)
            text += std::string(kKeyLine) + values + "\n";
        text += "[Software\\\\Other] 1700000001\n\"InstallLocation\"=\"C:\\\\Other\\\\\"\n";
        ASSERT_TRUE(testutil::WriteFile(File(), text));
    }
    std::string File() const { return m_prefix / "system.reg"; }
    testutil::TempDir m_prefix;
};

}  // namespace

TEST_F(UninstallEntry, InstallLocationGetsOneFinalBackslash)
{
    struct Case
    {
        const char* lines;
        const char* expected;
    } cases[] = {
        {"\"InstallLocation\"=\"C:\\\\Games\\\\X\"", "C:\\Games\\X\\"},
        {"\"InstallLocation\"=\"C:\\\\Games\\\\X\\\\\"", "C:\\Games\\X\\"},
        {"\"InstallLocation\"=\"C:\\\\Games\\\\X/\"", "C:\\Games\\X/\\"},
        {"\"InstallLocation\"=\"\"", ""},
        {"\"DisplayName\"=\"no location\"", ""},
        {nullptr, ""},
        // A directory name ending in a character whose second Shift_JIS byte is 0x5C.
        {"\"InstallLocation\"=\"C:\\\\\\x30b2\\x30fc\\x30e0\\\\\\x30bd\"", "C:\\ゲーム\\ソ\\"},
        {"\"InstallLocation\"=\"C:\\\\\\x30b2\\x30fc\\x30e0\\\\\\x30bd\\\\\"", "C:\\ゲーム\\ソ\\"},
        // Any data is text up to its first NUL.
        {"\"InstallLocation\"=hex:43,3a,5c,41,00,42", "C:\\A\\"},
        {"\"InstallLocation\"=hex:43,3a,5c,41", "C:\\A\\"},
        {"\"InstallLocation\"=str(2):\"%ProgramFiles%\\\\X\"", "%ProgramFiles%\\X\\"},
    };
    for (const Case& c : cases) {
        Hive(c.lines);
        EXPECT_STREQ(app::ReadInstallLocation().GetString(), c.expected) << (c.lines ? c.lines : "(no key)");
    }
}

TEST_F(UninstallEntry, DisplayVersionIsWrittenWhetherOrNotItExisted)
{
    for (const char* lines : {"\"InstallLocation\"=\"C:\\\\G\\\\\"", "\"DisplayVersion\"=\"1.00\"\n\"InstallLocation\"=\"C:\\\\G\\\\\""}) {
        Hive(lines);
        app::WriteDisplayVersion("1.01");
        ERegistryKey key;
        ASSERT_EQ(key.OpenKey(plat::kRegLocalMachine, app::kUninstallKey, plat::kKeyAllAccess), 0u);
        EXPECT_STREQ(key.QueryString("DisplayVersion", "none").GetString(), "1.01");
        EXPECT_STREQ(key.QueryString("InstallLocation", "none").GetString(), "C:\\G\\");
        EXPECT_NE(testutil::ReadFile(File()).find("\"DisplayVersion\"=\"1.01\"\n"), std::string::npos);
    }
    // Without the key nothing is written.
    Hive(nullptr);
    const std::string before = testutil::ReadFile(File());
    app::WriteDisplayVersion("1.01");
    EXPECT_EQ(testutil::ReadFile(File()), before);
}

TEST_F(UninstallEntry, RegistryKeyWrapper)
{
    Hive("\"Name\"=\"\\x30eb\\x30df\\x30a8\\x30eb\\x30ce\\x30fc\\x30c8\"");
    ERegistryKey key;
    EXPECT_STREQ(key.GetClassName(), "ERegistryKey");
    EXPECT_FALSE(key.IsOpen());
    EXPECT_EQ(key.OpenKey(plat::kRegLocalMachine, "Software\\Missing", plat::kKeyAllAccess), 1u);
    EXPECT_FALSE(key.IsOpen());
    ASSERT_EQ(key.OpenKey(plat::kRegLocalMachine, app::kUninstallKey, plat::kKeyAllAccess), 0u);
    EXPECT_TRUE(key.IsOpen());
    EXPECT_STREQ(key.QueryString("Name", "").GetString(), "ルミエルノート");
    EXPECT_STREQ(key.QueryString("Absent", "fallback").GetString(), "fallback");
    EXPECT_EQ(key.SetString("Long", std::string(3000, 'L').c_str()), 0u);
    EXPECT_EQ(key.QueryString("Long", "").GetLength(), 3000u);
    // Reopening another key closes the first.
    ASSERT_EQ(key.OpenKey(plat::kRegLocalMachine, "Software\\Other", plat::kKeyAllAccess), 0u);
    EXPECT_STREQ(key.QueryString("InstallLocation", "").GetString(), "C:\\Other\\");
    key.CloseKey();
    EXPECT_FALSE(key.IsOpen());
    EXPECT_EQ(key.SetString("X", "y"), 1u);
    EXPECT_STREQ(key.QueryString("InstallLocation", "closed").GetString(), "closed");
}

#endif  // !_WIN32
