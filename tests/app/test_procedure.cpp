// The Start sequence end to end on a Wine prefix: the four outcomes and the version entry.
#include "tests/app/patch_fixture.h"

#include <cstring>

#ifndef _WIN32
#include "app/registry.h"
#include "archive/peresource_writer.h"
#include "platform/registry.h"

using namespace patchtest;

namespace {

struct RecordingUi : app::PatchUi
{
    void ShowMessage(const char* text, std::uint32_t style) override
    {
        messages.push_back(text);
        styles.push_back(style);
    }
    std::vector<std::string> messages;
    std::vector<std::uint32_t> styles;
};

void SetRegistry(World& w, const char* installLocation)
{
    testutil::WriteFile(w.Prefix() + "/system.reg", "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n");
    if (!installLocation)
        return;
    plat::RegKey key = plat::kInvalidRegKey;
    ASSERT_EQ(plat::RegistryCreate(plat::kRegLocalMachine, app::kUninstallKey, plat::kKeyAllAccess, &key), plat::kRegOk);
    ASSERT_EQ(plat::RegistrySet(key, "InstallLocation", plat::kRegSz, installLocation,
                                std::uint32_t(std::strlen(installLocation) + 1)),
              plat::kRegOk);
    plat::RegistryClose(key);
}

std::string DisplayVersion()
{
    ERegistryKey key;
    if (key.OpenKey(plat::kRegLocalMachine, app::kUninstallKey, plat::kKeyRead) != eslErrSuccess)
        return "<no key>";
    return key.QueryString("DisplayVersion", "<none>").GetString();
}

// A PE image holding the archive of tree as the resource "IDR_ARCHIVE" of type "RT_RCDATA".
std::string MakeImage(World& w, const Tree& tree, const std::u16string& type = u"RT_RCDATA")
{
    std::string arc = w.Scratch("payload.arc");
    BuildArchive(arc, tree);
    peres::Resource r;
    r.type = peres::ResourceId::Text(type);
    r.name = peres::ResourceId::Text(u"IDR_ARCHIVE");
    r.language = 1041;
    r.data = testutil::ReadFile(arc);
    std::string image = w.Scratch("Patch.exe");
    testutil::WriteFile(image, peres::BuildMinimalImage({r}, true));
    return image;
}

app::Outcome RunStart(const std::string& image, RecordingUi& ui)
{
    app::CPatchCore core;
    core.SetImagePath(image.c_str());
    core.SetDurable(false);
    return core.RunPatch(ui);
}

}  // namespace

TEST(Procedure, NotInstalledShowsItsMessageAndTouchesNothing)
{
    for (const char* location : {static_cast<const char*>(nullptr), ""}) {
        World w;
        SetRegistry(w, location);
        std::string image = MakeImage(w, {{"a.dat", "new"}});
        RecordingUi ui;
        EXPECT_EQ(RunStart(image, ui), app::Outcome::NotInstalled);
        ASSERT_EQ(ui.messages.size(), 1u);
        EXPECT_EQ(ui.messages[0], "ルミエルノートはインストールされていません。");
        EXPECT_EQ(ui.styles[0], 0x10u);
        EXPECT_FALSE(w.Has("a.dat"));
    }
}

TEST(Procedure, PayloadNotFound)
{
    World w;
    SetRegistry(w, "C:\\Game");
    struct Case
    {
        const char* what;
        std::string image;
    } cases[] = {
        {"missing file", w.Scratch("nothing.exe")},
        {"resource type by the wrong name", MakeImage(w, {{"a.dat", "1"}}, u"RT_DATA")},
        {"not an image", w.Scratch("payload.arc")},
    };
    for (const Case& c : cases) {
        RecordingUi ui;
        EXPECT_EQ(RunStart(c.image, ui), app::Outcome::PayloadNotFound) << c.what;
        ASSERT_EQ(ui.messages.size(), 1u);
        EXPECT_EQ(ui.messages[0], "パッチデータが見つかりません。");
        EXPECT_EQ(DisplayVersion(), "<none>");
    }
}

TEST(Procedure, AppliedWritesTheVersionAndFailureLeavesItUnchanged)
{
    World w;
    SetRegistry(w, "C:\\Game");  // no final backslash: one is added
    w.PutLog("uninst.log", w.LogPath());
    RecordingUi ui;
    EXPECT_EQ(RunStart(MakeImage(w, {{"a.dat", "new"}}), ui), app::Outcome::Applied);
    EXPECT_EQ(ui.messages, std::vector<std::string>{"パッチを適用しました。"});
    EXPECT_EQ(ui.styles[0], 0x40u);
    EXPECT_EQ(w.Get("a.dat"), "new");
    EXPECT_EQ(Recorded(w, "uninst.log", w.LogPath()), std::vector<std::string>{"a.dat"});
    EXPECT_EQ(DisplayVersion(), "1.01");

    World f;
    SetRegistry(f, "C:\\Game\\");
    f.Put("notdir", "a file where the payload has a directory");
    RecordingUi ui2;
    EXPECT_EQ(RunStart(MakeImage(f, {{"notdir/a.dat", "x"}}), ui2), app::Outcome::Failed);
    EXPECT_EQ(ui2.messages, std::vector<std::string>{"パッチ適用中にエラーが発生しました。"});
    EXPECT_EQ(DisplayVersion(), "<none>");
}
#endif

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

// Each way the payload is not found says which it was, naming the image.
TEST(Procedure, PayloadNotFoundNamesItsCause)
{
    World w;
    SetRegistry(w, "C:\\Game");
    struct Case
    {
        std::string image;
        const char* says;
    } cases[] = {
        {w.Scratch("nothing.exe"), "nothing.exe: no such file"},
        {MakeImage(w, {{"a.dat", "1"}}, u"RT_DATA"), "Patch.exe: holds no patch payload (no resource IDR_ARCHIVE"},
        {w.Scratch("payload.arc"), "payload.arc: not a Windows program"},
    };
    for (const Case& c : cases) {
        app::CPatchCore core;
        core.SetImagePath(c.image.c_str());
        core.SetDurable(false);
        RecordingUi ui;
        EXPECT_EQ(core.RunPatch(ui), app::Outcome::PayloadNotFound) << c.says;
        EXPECT_NE(core.GetFailure().find(c.says), std::string::npos) << core.GetFailure();
        EXPECT_EQ(core.GetFailureCause().path, c.image);
    }
}

// A registry that reads but cannot be written fails the patch before anything is written
// (the version entry could not be recorded), instead of passing for an uninstalled game.
TEST(Procedure, ReadOnlyRegistryIsRefusedNamingIt)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "file permissions do not bind the super-user";
    World w;
    SetRegistry(w, "C:\\Game");
    const std::string image = MakeImage(w, {{"a.dat", "new"}});
    ASSERT_EQ(chmod((w.Prefix() + "/system.reg").c_str(), 0444), 0);
    RecordingUi ui;
    app::CPatchCore core;
    core.SetImagePath(image.c_str());
    EXPECT_EQ(core.RunPatch(ui), app::Outcome::Failed);
    EXPECT_EQ(core.GetFailureCause().kind, app::CPatchCore::FailureKind::AccessDenied);
    EXPECT_NE(core.GetFailure().find("system.reg"), std::string::npos) << core.GetFailure();
    EXPECT_FALSE(w.Has("a.dat"));
    chmod((w.Prefix() + "/system.reg").c_str(), 0644);
}
#endif
