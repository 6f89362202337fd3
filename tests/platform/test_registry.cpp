// The registry interface: values through the A calls, and (off Windows) the Wine file it edits.
#include <gtest/gtest.h>

#include <string>

#include "platform/fault.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "tests/support/testutil.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#endif

namespace {

std::string Query(plat::RegKey key, const char* name, long* result = nullptr, std::uint32_t* typeOut = nullptr)
{
    std::uint32_t type = 0, size = 0;
    long r = plat::RegistryQuery(key, name, &type, nullptr, &size);
    std::string out(size, '\0');
    if (r == plat::kRegOk)
        r = plat::RegistryQuery(key, name, &type, size ? &out[0] : nullptr, &size);
    if (result)
        *result = r;
    if (typeOut)
        *typeOut = type;
    if (r != plat::kRegOk)
        return "<" + std::to_string(r) + ">";
    out.resize(size);
    return out;
}

long SetText(plat::RegKey key, const char* name, const std::string& text)
{
    return plat::RegistrySet(key, name, plat::kRegSz, text.c_str(), std::uint32_t(text.size() + 1));
}

}  // namespace

// The calls behave as the Win32 ones, here and (under wine) on Windows.
TEST(Registry, CreateSetQueryRoundTrip)
{
#ifndef _WIN32
    testutil::TempDir prefix;
    ASSERT_TRUE(testutil::WriteFile(prefix / "system.reg", "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n"));
    plat::SetWinePrefix(prefix.Path());
#endif
    const char* path = "Software\\LumiTest\\ルミエルノート";
    plat::RegKey key;
    ASSERT_EQ(plat::RegistryCreate(plat::kRegLocalMachine, path, plat::kKeyAllAccess, &key), plat::kRegOk);
    const std::string tricky = "C:\\ゲーム\\ソフト \"1\"\tend";
    EXPECT_EQ(SetText(key, "InstallLocation", tricky), plat::kRegOk);
    EXPECT_EQ(SetText(key, "", "default"), plat::kRegOk);
    EXPECT_EQ(plat::RegistryClose(key), plat::kRegOk);

    ASSERT_EQ(plat::RegistryOpen(plat::kRegLocalMachine, "SOFTWARE\\lumitest\\ルミエルノート", plat::kKeyRead, &key),
              plat::kRegOk);
    std::uint32_t type = 0;
    EXPECT_EQ(Query(key, "installlocation", nullptr, &type), tricky + '\0');
    EXPECT_EQ(type, plat::kRegSz);
    EXPECT_EQ(Query(key, nullptr), std::string("default") + '\0');
    long r;
    Query(key, "Missing", &r);
    EXPECT_EQ(r, plat::kRegNotFound);
    // A buffer one byte short: ERROR_MORE_DATA and the size needed.
    std::uint32_t size = std::uint32_t(tricky.size());
    std::string buf(size, '\0');
    EXPECT_EQ(plat::RegistryQuery(key, "InstallLocation", &type, &buf[0], &size), plat::kRegMoreData);
    EXPECT_EQ(size, tricky.size() + 1);
    EXPECT_EQ(plat::RegistryClose(key), plat::kRegOk);

    EXPECT_EQ(plat::RegistryOpen(plat::kRegLocalMachine, "Software\\LumiTest\\NoSuchKey", plat::kKeyRead, &key),
              plat::kRegNotFound);
#ifndef _WIN32
    plat::SetWinePrefix("");
#endif
}

#ifndef _WIN32

namespace {

// A system.reg as Wine writes it, with the forms that must survive an edit untouched.
const char kHive[] =
    "WINE REGISTRY Version 2\n"
    ";; All keys relative to \\\\Machine\n"
    "\n"
    "#arch=win32\n"
    "\n"
    "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\\\x30eb\\x30df\\x30a8\\x30eb\\x30ce\\x30fc\\x30c8] 1700000000\n"
    "#time=1d9a1b2c3d4e5f6\n"
    "@=\"default \\\"text\\\"\"\n"
    "\"Bin\"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,18,19,\\\n"
    "  1a,1b\n"
    "\"Count\"=dword:0000002a\n"
    "\"Expand\"=str(2):\"%SystemRoot%\\\\x\"\n"
    "\"InstallLocation\"=\"C:\\\\Game\\\\\"\n"
    "\"Path\\\\With[Brackets]\"=\"\\x65e5\\x672c\\x8a9e\"\n"
    "\n"
    "[Software\\\\Other] 1700000001\n"
    "#time=1d9a1b2c3d4e5f7\n"
    "\"InstallLocation\"=\"wrong key\"\n";

const char kKey[] = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ルミエルノート";

class WineHive : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testutil::WriteFile(File(), kHive));
        plat::SetWinePrefix(m_prefix.Path());
    }
    void TearDown() override
    {
        plat::FaultReset();
        plat::SetWinePrefix("");
    }
    std::string File() const { return m_prefix / "system.reg"; }
    plat::RegKey Open(const char* path = kKey)
    {
        plat::RegKey key = plat::kInvalidRegKey;
        EXPECT_EQ(plat::RegistryOpen(plat::kRegLocalMachine, path, plat::kKeyAllAccess, &key), plat::kRegOk);
        return key;
    }
    testutil::TempDir m_prefix;
};

}  // namespace

TEST_F(WineHive, ReadsEveryValueForm)
{
    plat::RegKey key = Open("software\\MICROSOFT\\windows\\currentversion\\uninstall\\ルミエルノート");
    std::uint32_t type = 0;
    EXPECT_EQ(Query(key, "InstallLocation"), std::string("C:\\Game\\") + '\0');
    EXPECT_EQ(Query(key, nullptr), std::string("default \"text\"") + '\0');
    EXPECT_EQ(Query(key, "Path\\With[Brackets]"), std::string("日本語") + '\0');
    EXPECT_EQ(Query(key, "Expand", nullptr, &type), std::string("%SystemRoot%\\x") + '\0');
    EXPECT_EQ(type, 2u);
    EXPECT_EQ(Query(key, "Count", nullptr, &type), std::string("\x2a\0\0\0", 4));
    EXPECT_EQ(type, 4u);
    std::string bin;
    for (int i = 1; i <= 0x1b; ++i)
        bin += char(i);
    EXPECT_EQ(Query(key, "Bin", nullptr, &type), bin);
    EXPECT_EQ(type, 3u);
    plat::RegistryClose(key);
    // A key that exists only as a parent of keys in the file.
    key = Open("Software\\Microsoft\\Windows");
    long r;
    Query(key, "InstallLocation", &r);
    EXPECT_EQ(r, plat::kRegNotFound);
    plat::RegistryClose(key);
}

TEST_F(WineHive, SettingAValueChangesOnlyItsLine)
{
    plat::RegKey key = Open();
    ASSERT_EQ(SetText(key, "InstallLocation", "D:\\新しい\\"), plat::kRegOk);
    std::string expected = kHive;
    const std::string oldLine = "\"InstallLocation\"=\"C:\\\\Game\\\\\"";
    expected.replace(expected.find(oldLine), oldLine.size(), "\"InstallLocation\"=\"D:\\\\\\x65b0\\x3057\\x3044\\\\\"");
    EXPECT_EQ(testutil::ReadFile(File()), expected);

    // A new value goes after the key's last line; the blank line and the next key stay.
    ASSERT_EQ(SetText(key, "DisplayVersion", "1.01"), plat::kRegOk);
    const std::string before = "\"Path\\\\With[Brackets]\"=\"\\x65e5\\x672c\\x8a9e\"\n";
    expected.insert(expected.find(before) + before.size(), "\"DisplayVersion\"=\"1.01\"\n");
    EXPECT_EQ(testutil::ReadFile(File()), expected);

    // Replacing a value that spans two lines.
    ASSERT_EQ(SetText(key, "bin", "text"), plat::kRegOk);
    const std::size_t at = expected.find("\"Bin\"=hex:");
    expected.replace(at, expected.find("\n", expected.find("  1a,1b")) - at, "\"bin\"=\"text\"");
    EXPECT_EQ(testutil::ReadFile(File()), expected);
    plat::RegistryClose(key);
}

// Deleting a value takes its lines (a continued hex value too) and nothing else; a value
// that is not there is not found, and the file stays as it was.
TEST_F(WineHive, DeletingAValueRemovesOnlyItsLines)
{
    plat::RegKey key = Open();
    std::string expected = kHive;
    ASSERT_EQ(plat::RegistryDeleteValue(key, "InstallLocation"), plat::kRegOk);
    const std::string line = "\"InstallLocation\"=\"C:\\\\Game\\\\\"\n";
    ASSERT_NE(expected.find(line), std::string::npos);
    expected.erase(expected.find(line), line.size());
    EXPECT_EQ(testutil::ReadFile(File()), expected);
    ASSERT_EQ(plat::RegistryDeleteValue(key, "bin"), plat::kRegOk);
    const std::size_t at = expected.find("\"Bin\"=hex:");
    expected.erase(at, expected.find("\n", expected.find("  1a,1b")) + 1 - at);
    EXPECT_EQ(testutil::ReadFile(File()), expected);
    EXPECT_EQ(plat::RegistryDeleteValue(key, "InstallLocation"), plat::kRegNotFound);
    EXPECT_EQ(testutil::ReadFile(File()), expected);
    long r = 0;
    Query(key, "InstallLocation", &r);
    EXPECT_EQ(r, plat::kRegNotFound);
    plat::RegistryClose(key);
}

TEST_F(WineHive, EscapesRoundTrip)
{
    plat::RegKey key = Open();
    struct Case
    {
        std::string text;
        const char* line;  // the value's line in the file, when checked
    } cases[] = {
        {"quote \" backslash \\ tab \t nl \n cr \r esc \x1b bell \a", "\"V\"=\"quote \\\" backslash \\\\ tab \\t nl \\n cr \\r esc \\e bell \\a\""},
        {"ルa", "\"V\"=\"\\x30eba\""},     // a hex digit after the escape: four digits
        {"ルg", "\"V\"=\"\\x30ebg\""},
        {"\x01" "7\x01x", "\"V\"=\"\\0017\\1x\""},  // octal, padded before a digit
        {"[brackets] and ; # @ = stay", nullptr},
        {"全角スペース　と記号【】", nullptr},
        {"", "\"V\"=\"\""},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(SetText(key, "V", c.text), plat::kRegOk);
        EXPECT_EQ(Query(key, "V"), c.text + '\0');
        if (c.line) {
            EXPECT_NE(testutil::ReadFile(File()).find(std::string(c.line) + "\n"), std::string::npos) << c.line;
        }
    }
    plat::RegistryClose(key);
}

TEST_F(WineHive, CreatedKeysAndImplicitParentsGetTheirOwnSection)
{
    plat::RegKey key = Open("Software\\Microsoft");
    ASSERT_EQ(SetText(key, "Value", "x"), plat::kRegOk);
    plat::RegistryClose(key);
    ASSERT_EQ(plat::RegistryCreate(plat::kRegLocalMachine, "Software\\New[1]\\Key", plat::kKeyAllAccess, &key),
              plat::kRegOk);
    ASSERT_EQ(SetText(key, "A", "b"), plat::kRegOk);
    plat::RegistryClose(key);
    const std::string file = testutil::ReadFile(File());
    EXPECT_EQ(file.compare(0, sizeof kHive - 1, kHive), 0);
    EXPECT_NE(file.find("\n[Software\\\\Microsoft] "), std::string::npos);
    EXPECT_NE(file.find("\n[Software\\\\New\\[1\\]\\\\Key] "), std::string::npos);
    key = Open("software\\new[1]\\key");
    EXPECT_EQ(Query(key, "A"), std::string("b") + '\0');
    plat::RegistryClose(key);
}

TEST_F(WineHive, ThirtyTwoBitViewOfA64BitPrefix)
{
    std::string hive = kHive;
    hive.replace(hive.find("#arch=win32"), 11, "#arch=win64");
    hive += "\n[Software\\\\Wow6432Node\\\\Other] 1700000002\n\"InstallLocation\"=\"32-bit view\"\n";
    ASSERT_TRUE(testutil::WriteFile(File(), hive));
    plat::RegKey key = Open("Software\\Other");
    EXPECT_EQ(Query(key, "InstallLocation"), std::string("32-bit view") + '\0');
    plat::RegistryClose(key);
    key = Open(kKey);  // only in the 64-bit view
    EXPECT_EQ(Query(key, "InstallLocation"), std::string("C:\\Game\\") + '\0');
    plat::RegistryClose(key);
}

TEST_F(WineHive, FailedWriteLeavesTheFileAsItWas)
{
    plat::RegKey key = Open();
    plat::FaultFailNth(plat::FaultOp::RegistryWrite, 1);
    EXPECT_NE(SetText(key, "DisplayVersion", "1.01"), plat::kRegOk);
    EXPECT_EQ(testutil::ReadFile(File()), kHive);
    for (const auto& e : std::filesystem::directory_iterator(m_prefix.Path()))
        EXPECT_EQ(e.path().filename(), "system.reg");
    plat::RegistryClose(key);
    EXPECT_EQ(plat::RegistryOpen(plat::kRegLocalMachine, "Software\\Nope", plat::kKeyAllAccess, &key), plat::kRegNotFound);
    EXPECT_EQ(SetText(0x1234, "x", "y"), plat::kRegInvalidHandle);
    // A key opened for reading only cannot be written.
    ASSERT_EQ(plat::RegistryOpen(plat::kRegLocalMachine, kKey, plat::kKeyRead, &key), plat::kRegOk);
    EXPECT_EQ(SetText(key, "DisplayVersion", "1.01"), plat::kRegAccessDenied);
    plat::RegistryClose(key);
}

TEST_F(WineHive, WritingIsRefusedWhileTheWineServerRuns)
{
    // Play the server: hold the record lock on <server dir>/lock from another process.
    struct stat st;
    ASSERT_EQ(stat(m_prefix.Path().c_str(), &st), 0);
    char name[64];
    std::snprintf(name, sizeof name, "/server-%llx-%llx", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    // The directory is named after this test's own prefix, so no other test meets it; the
    // root above it is shared with every wine server of this user and is removed only when
    // this test made it.
    const std::string root = "/tmp/.wine-" + std::to_string(getuid());
    const std::string dir = root + name;
    std::error_code rootEc;
    const bool madeRoot = !std::filesystem::exists(root, rootEc);
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(testutil::WriteFile(dir + "/lock", ""));
    EXPECT_FALSE(plat::WineServerRunning(m_prefix.Path()));

    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
        int fd = open((dir + "/lock").c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        char c = fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    EXPECT_TRUE(plat::WineServerRunning(m_prefix.Path()));
    plat::RegKey key = Open();
    EXPECT_EQ(SetText(key, "DisplayVersion", "1.01"), plat::kRegBusy);
    EXPECT_NE(plat::RegistryProblem().find("wine server"), std::string::npos);
    EXPECT_EQ(testutil::ReadFile(File()), kHive);
    EXPECT_EQ(Query(key, "InstallLocation"), std::string("C:\\Game\\") + '\0');  // reading still works

    (void)!write(done[1], "x", 1);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(plat::WineServerRunning(m_prefix.Path()));
    EXPECT_EQ(SetText(key, "DisplayVersion", "1.01"), plat::kRegOk);
    plat::RegistryClose(key);
    for (int fd : {ready[0], ready[1], done[0], done[1]})
        close(fd);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (madeRoot)
        std::filesystem::remove(root, ec);  // only when empty
}

#endif  // !_WIN32
