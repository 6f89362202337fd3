// Wine prefix discovery over fake home folders laid out as Wine, Steam, Lutris and Bottles keep them.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/wineprefixes.h"
#include "tests/support/testutil.h"

namespace {

namespace fs = std::filesystem;

// The uninstall entry as code page 932 text (ルミエルノート).
const char kKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\\x83\x8b\x83\x7e\x83\x47\x83\x8b\x83\x6d\x81\x5b\x83\x67";
// The same key as Wine writes it, non-ASCII as \x escapes.
const char kKeyLine[] =
    "Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\\\x30eb\\x30df\\x30a8\\x30eb\\x30ce\\x30fc\\x30c8";

std::string Hive(const std::string& values, bool win64 = false, bool wow = false)
{
    std::string key = kKeyLine;
    if (wow)
        key.insert(std::string("Software\\\\").size(), "Wow6432Node\\\\");
    return std::string("WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n") +
           (win64 ? "#arch=win64\n" : "#arch=win32\n") + "\n[Software\\\\Other] 1700000000\n\"x\"=\"y\"\n\n[" + key +
           "] 1700000000\n#time=1d9\n" + values + "\n";
}

const std::string kGame = "\"InstallLocation\"=\"C:\\\\Games\\\\Lumi\"\n\"DisplayVersion\"=\"1.00\"\n";

// Writes a file, creating its folders.
void Put(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    ASSERT_TRUE(testutil::WriteFile(path, text));
}

// A prefix folder with a registry; game=false gives a prefix without the entry.
void MakePrefix(const std::string& dir, bool game = true)
{
    fs::create_directories(dir);
    ASSERT_TRUE(testutil::WriteFile(dir + "/system.reg", Hive(game ? kGame : "\"Publisher\"=\"x\"\n")));
}

struct Found
{
    std::string path;
    std::string origin;
    bool operator==(const Found& o) const { return path == o.path && origin == o.origin; }
};
std::ostream& operator<<(std::ostream& os, const Found& f) { return os << f.path << " (" << f.origin << ")"; }

std::vector<Found> Search(const std::string& home, plat::PrefixSearch* out = nullptr)
{
    plat::PrefixSearchRoots roots;
    roots.home = home;
    plat::PrefixSearch s = plat::FindWinePrefixes(roots, kKey);
    std::vector<Found> f;
    for (const plat::FoundPrefix& p : s.found)
        f.push_back({p.path.substr(home.size()), p.origin});
    if (out)
        *out = s;
    return f;
}

std::string Vdf(const std::vector<std::string>& libraries)
{
    std::string v = "\"libraryfolders\"\n{\n";
    for (std::size_t i = 0; i < libraries.size(); ++i)
        v += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + libraries[i] +
             "\"\n\t\t\"label\"\t\t\"\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"0\"\n\t\t}\n\t}\n";
    return v + "}\n";
}

}  // namespace

// Each launcher's layout, with prefixes that hold the game and prefixes that do not.
TEST(WinePrefixes, FindsTheGameInEachLaunchersLayout)
{
    struct Case
    {
        const char* name;
        void (*build)(const std::string& home);
        std::vector<Found> want;
    };
    const Case cases[] = {
        {"none", [](const std::string& home) { MakePrefix(home + "/.wine", false); }, {}},
        {"plain wine", [](const std::string& home) { MakePrefix(home + "/.wine"); }, {{"/.wine", "Wine"}}},
        {"wineprefixes",
         [](const std::string& home) {
             MakePrefix(home + "/.local/share/wineprefixes/other", false);
             MakePrefix(home + "/.local/share/wineprefixes/lumi");
         },
         {{"/.local/share/wineprefixes/lumi", "wineprefixes"}}},
        {"steam with two libraries",
         [](const std::string& home) {
             const std::string root = home + "/.local/share/Steam";
             const std::string second = home + "/mnt/games/SteamLibrary";
             MakePrefix(root + "/steamapps/compatdata/620/pfx", false);
             MakePrefix(second + "/steamapps/compatdata/1234560/pfx");
             MakePrefix(second + "/steamapps/compatdata/40/pfx", false);
             // The root lists itself and the second library; ~/.steam/steam points at the root.
             Put(root + "/steamapps/libraryfolders.vdf", Vdf({root, second}));
             fs::create_directories(home + "/.steam");
             fs::create_directory_symlink(root, home + "/.steam/steam");
         },
         {{"/mnt/games/SteamLibrary/steamapps/compatdata/1234560/pfx", "Steam app 1234560"}}},
        {"flatpak steam",
         [](const std::string& home) {
             MakePrefix(home + "/.var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/compatdata/77/pfx");
         },
         {{"/.var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/compatdata/77/pfx", "Steam app 77"}}},
        {"lutris",
         [](const std::string& home) {
             // One game whose prefix lies anywhere (named in its game file), one in ~/Games.
             MakePrefix(home + "/wine/lumi");
             Put(home + "/.config/lutris/games/lumi-1700000000.yml",
                 "game:\n  exe: drive_c/Games/Lumi/lumi.exe\n  prefix: '" + home +
                     "/wine/lumi'\nsystem: {}\nwine:\n  version: lutris-7\n");
             // Not a game file, and a game file of a native game.
             Put(home + "/.config/lutris/games/notes.txt", "prefix: " + home + "/.wine");
             Put(home + "/.local/share/lutris/games/native-1.yml", "game:\n  exe: /usr/games/x\n");
             MakePrefix(home + "/Games/lumiere-note");
         },
         {{"/wine/lumi", "Lutris"}, {"/Games/lumiere-note", "Lutris"}}},
        {"bottles",
         [](const std::string& home) {
             MakePrefix(home + "/.local/share/bottles/bottles/Games");
             MakePrefix(home + "/.var/app/com.usebottles.bottles/data/bottles/bottles/Empty", false);
         },
         {{"/.local/share/bottles/bottles/Games", "Bottles"}}},
        {"two with the game",
         [](const std::string& home) {
             MakePrefix(home + "/.wine");
             MakePrefix(home + "/.var/app/com.usebottles.bottles/data/bottles/bottles/Lumi");
         },
         {{"/.wine", "Wine"}, {"/.var/app/com.usebottles.bottles/data/bottles/bottles/Lumi", "Bottles"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir home;
        c.build(home.Path());
        EXPECT_EQ(Search(home.Path()), c.want);
    }
}

// With nothing found the report still says where it looked, Flatpak places included.
TEST(WinePrefixes, ReportsThePlacesSearched)
{
    testutil::TempDir home;
    plat::PrefixSearch s;
    EXPECT_TRUE(Search(home.Path(), &s).empty());
    auto has = [&](const std::string& tail) {
        for (const std::string& p : s.searched)
            if (p == home.Path() + tail)
                return true;
        return false;
    };
    EXPECT_TRUE(has("/.wine"));
    EXPECT_TRUE(has("/.local/share/Steam/steamapps/compatdata/*/pfx"));
    EXPECT_TRUE(has("/.var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps/compatdata/*/pfx"));
    EXPECT_TRUE(has("/.config/lutris/games/*.yml"));
    EXPECT_TRUE(has("/Games/*"));
    EXPECT_TRUE(has("/.local/share/bottles/bottles/*"));
}

// The entry's values as the registry holds them: escapes, 64-bit view, what does not count.
TEST(WinePrefixes, ReadsTheEntryAsTheRegistryCallsDo)
{
    struct Case
    {
        const char* name;
        std::string hive;
        bool counts;
        const char* location;
        const char* version;
    };
    const Case cases[] = {
        {"escaped text", Hive("\"InstallLocation\"=\"D:\\\\\\x30b2\\x30fc\\x30e0\\\\\"\n"), true, "D:\\\xE3\x82\xB2\xE3\x83\xBC\xE3\x83\xA0\\", ""},  // UTF-8
        {"32-bit view of a 64-bit prefix",
         Hive("\"InstallLocation\"=\"C:\\\\Wow\"\n\"DisplayVersion\"=\"1.01\"\n", true, true), true, "C:\\Wow",
         "1.01"},
        {"64-bit view when no 32-bit key", Hive(kGame, true, false), true, "C:\\Games\\Lumi", "1.00"},
        {"empty location", Hive("\"InstallLocation\"=\"\"\n"), false, "", ""},
        {"no location", Hive("\"DisplayVersion\"=\"1.00\"\n"), false, "", ""},
        {"no entry", "WINE REGISTRY Version 2\n\n[Software\\\\Other] 1\n\"InstallLocation\"=\"C:\\\\\"\n", false, "", ""},
        {"not a registry", std::string("\x7f" "ELF\0\0\0", 7), false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testutil::TempDir prefix;
        ASSERT_TRUE(testutil::WriteFile(prefix / "system.reg", c.hive));
        plat::FoundPrefix f;
        ASSERT_EQ(plat::ReadPrefixEntry(prefix.Path(), kKey, &f), c.counts);
        if (c.counts) {
            EXPECT_EQ(f.path, prefix.Path());
            EXPECT_EQ(f.installLocation, c.location);
            EXPECT_EQ(f.displayVersion, c.version);
        }
    }
    testutil::TempDir empty;
    plat::FoundPrefix f;
    EXPECT_FALSE(plat::ReadPrefixEntry(empty.Path(), kKey, &f));
}

TEST(WinePrefixes, SteamLibraryList)
{
    struct Case
    {
        const char* name;
        std::string text;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"current form", Vdf({"/home/u/.local/share/Steam", "/mnt/SteamLibrary"}),
         {"/home/u/.local/share/Steam", "/mnt/SteamLibrary"}},
        {"older form",
         "\"LibraryFolders\"\n{\n\t\"TimeNextStatsReport\"\t\t\"1700000000\"\n\t\"ContentStatsID\"\t\t\"-1\"\n"
         "\t\"1\"\t\t\"/mnt/old lib\"\n\t\"2\"\t\t\"/media/x\"\n}\n",
         {"/mnt/old lib", "/media/x"}},
        {"escapes and comments",
         "// written by hand\n\"libraryfolders\" { \"0\" { \"path\" \"/mnt/a \\\"q\\\" \\\\b\" // note\n } }",
         {"/mnt/a \"q\" \\b"}},
        {"path outside a numbered block", "\"libraryfolders\" { \"path\" \"/x\" \"apps\" { \"1\" \"/y\" } }", {}},
        {"other root", "\"config\" { \"0\" { \"path\" \"/x\" } }", {}},
        {"cut short", "\"libraryfolders\" { \"0\" { \"path\" \"/mnt/a", {"/mnt/a"}},
        {"unbalanced", "} } \"libraryfolders\" { \"0\" { \"path\" \"/a\" }", {}},
        {"deep", std::string(100000, '{') + "\"path\" \"/d\"", {}},
        {"empty", "", {}},
        // A NUL byte is part of a bare word (it once stopped the reader from moving on).
        {"NUL byte", std::string("\"libraryfolders\" { \"0\" { \"path\" \"/a\" x\0y z } }", 46), {"/a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plat::ParseSteamLibraries(c.text), c.want);
    }
}
#endif
