// The checks a patch's manifest allows, through the one CPatchCore: the installed version and
// base files, an installation already patched or changed at the patch's version, an encoded
// entry whose decoded content differs from the manifest, the version the patch reports, and
// faults of the new reads and of the system's hash at every call, none of which may leave
// a partly changed installation.
#include "tests/app/patch_fixture.h"

#include <atomic>
#include <cstring>

#ifndef _WIN32
#include "app/registry.h"
#include "archive/delta_entry.h"
#include "archive/encodetypes.h"
#include "archive/entry_encoders.h"
#include "archive/manifest.h"
#include "archive/peresource_writer.h"
#include "platform/fault.h"
#include "platform/registry.h"

using namespace patchtest;

namespace {

// Keeps the shown texts in call order so that Start can return the first one. The second argument
// of ShowMessage is dropped, so no test here can check it.
struct RecordingUi : app::PatchUi
{
    void ShowMessage(const char* text, std::uint32_t) override { messages.push_back(text); }
    std::vector<std::string> messages;
};

// Gives the world an installation at C:\Game with the given DisplayVersion; a null version leaves
// that value out. The ASSERT macros need a void function and end only this helper, so the calling
// test goes on after a failure here.
void SetEntry(World& w, const char* version)
{
    // The text holds the header and a comment line but no keys, so what a test finds under the
    // uninstall key was put there by the lines below or by the patch.
    testutil::WriteFile(w.Prefix() + "/system.reg", "WINE REGISTRY Version 2\n;; All keys relative to \\\\Machine\n\n");
    plat::RegKey key = plat::kInvalidRegKey;
    ASSERT_EQ(plat::RegistryCreate(plat::kRegLocalMachine, app::kUninstallKey, plat::kKeyAllAccess, &key),
              plat::kRegOk);
    // The size counts the terminating zero: "C:\Game" is 7 characters, so 8 bytes. The version
    // below gets its zero the same way, through strlen + 1.
    ASSERT_EQ(plat::RegistrySet(key, "InstallLocation", plat::kRegSz, "C:\\Game", 8), plat::kRegOk);
    if (version) {
        ASSERT_EQ(
            plat::RegistrySet(key, "DisplayVersion", plat::kRegSz, version, std::uint32_t(std::strlen(version) + 1)),
            plat::kRegOk);
    }
    plat::RegistryClose(key);
}

std::string DisplayVersion()
{
    ERegistryKey key;
    if (key.OpenKey(plat::kRegLocalMachine, app::kUninstallKey, plat::kKeyRead) != eslErrSuccess)
        return "<no key>";
    return key.QueryString("DisplayVersion", "<none>").GetString();
}

// EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
manifest::Digest Sha(const std::string& s)
{
    manifest::Digest d;
    EXPECT_TRUE(plat::Sha256Of(s.data(), s.size(), d.data()));
    return d;
}

// What a test changes in the manifest that goes with a tree.
struct Options
{
    // The default matters to the tests: they compare DisplayVersion with "1.01" after a patch and
    // use it as the version of an installation that is already patched.
    std::string version = "1.01";
    std::vector<std::string> from;
    std::map<std::string, std::string> bases;  // path ('\') -> the content a file applies to
    std::map<std::string, std::string> lies;   // path ('\') -> content the manifest claims
    // These paths use '/', as the keys of the tree do ("data/c.dat"), while bases, lies and
    // removals use '\'. The set and the encoder are only pointed to, so both must live until
    // MakePatch returns.
    const std::set<std::string>* encoded = nullptr;
    QRISAEntryEncoder* encoder = nullptr;  // for the encoded files (default: QRISA-N)
    std::vector<std::string> removals;     // files the patch removes ('\\' between names)
};

// A patch program holding the archive of tree and, unless noManifest, its manifest.
std::string MakePatch(World& w, const Tree& tree, const Options& o = Options(), bool noManifest = false)
{
    // Numbers the files, so a test can build several patches in one world and each gets an archive
    // and an image of its own name.
    static int n = 0;
    const std::string tag = std::to_string(++n);
    std::string arc = w.Scratch("payload" + tag + ".arc");
    QRISACodecEntryEncoder encoder(*archive::FindEncodeType(QRISAArchive::etQrisaN));
    // An encoder given in the options wins; otherwise a set of encoded files selects the default
    // encoder, and without either the archive is built with none.
    BuildArchive(arc, tree, o.encoder ? o.encoder : o.encoded ? &encoder : nullptr, o.encoded);
    std::vector<peres::Resource> resources(1);
    resources[0].type = peres::ResourceId::Text(u"RT_RCDATA");
    resources[0].name = peres::ResourceId::Text(u"IDR_ARCHIVE");
    resources[0].language = 1041;
    resources[0].data = testutil::ReadFile(arc);
    if (!noManifest) {
        manifest::Manifest m;
        m.productKey = "game";
        m.version = o.version;
        m.fromVersions = o.from;
        // Size and digest are taken from the very bytes stored as the archive resource, so the
        // manifest always agrees with its archive. The lies below concern single files only.
        m.archiveBytes = resources[0].data.size();
        manifest::ArchiveHasher archiveHash;
        archiveHash.Update(resources[0].data.data(), resources[0].data.size());
        EXPECT_TRUE(archiveHash.Finish(&m.archiveDigest));
        for (const auto& kv : tree) {
            manifest::File f;
            f.path = kv.first;
            // The conversion has to come before the two lookups below, whose maps are keyed with
            // '\': "data/c.dat" becomes "data\c.dat".
            for (char& c : f.path)
                if (c == '/')
                    c = '\\';
            // A lie replaces both the size and the digest in the manifest, while the archive keeps
            // the real content of the tree. A lie of another length would therefore differ in size
            // as well.
            auto lie = o.lies.find(f.path);
            const std::string& content = lie == o.lies.end() ? kv.second : lie->second;
            f.size = content.size();
            f.digest = Sha(content);
            auto base = o.bases.find(f.path);
            // Only files listed in bases get a base in the manifest; for the others the installed
            // content is not described at all.
            if (base != o.bases.end()) {
                f.hasBase = true;
                f.baseSize = base->second.size();
                f.baseDigest = Sha(base->second);
            }
            m.files.push_back(f);
        }
        m.removals = o.removals;
        // Growing the vector may move its elements, so a reference to resources[0] must not be
        // held across this line; the code goes through the index each time.
        resources.emplace_back();
        resources[1].type = peres::ResourceId::Text(u"RT_RCDATA");
        resources[1].name = peres::ResourceId::Text(u"IDR_MANIFEST");
        resources[1].language = 1041;
        EXPECT_TRUE(manifest::Write(m, &resources[1].data));
    }
    std::string image = w.Scratch("Patch" + tag + ".exe");
    testutil::WriteFile(image, peres::BuildMinimalImage(resources, true));
    return image;
}

// What one run leaves for the checks, copied out because the core and the UI are gone when Start
// returns.
struct Result
{
    app::Outcome outcome;
    std::string message;
    std::string failure;
};

// Each call uses a new CPatchCore, so a second Start on the same image learns of the first only
// through the files and the registry. An empty message means that the run showed none.
Result Start(const std::string& image, bool force = false)
{
    app::CPatchCore core;
    core.SetImagePath(image.c_str());
    core.SetDurable(false);
    core.SetForce(force);
    RecordingUi ui;
    Result r;
    r.outcome = core.RunPatch(ui);
    r.message = ui.messages.empty() ? "" : ui.messages[0];
    r.failure = core.GetFailure();
    return r;
}

// One file at the root and one in a subdirectory. Tests that do not want the patch to create
// "data" make that directory themselves before they take their snapshot.
const Tree kTree = {{"a.dat", "new a"}, {"data/c.dat", "new c content"}};

}  // namespace

// Each row sets up an installation and a manifest and names the outcome. Refused rows must leave
// files and version alone and explain themselves in the message; applied rows must install the new
// file and record version 1.01.
TEST(ManifestCheck, TheInstalledVersionAndBaseFilesDecide)
{
    struct Case
    {
        const char* what;
        const char* installed;  // DisplayVersion; null: none
        // An empty list names no required version, yet it does not admit everything: 0.50 is
        // accepted, while 2.50 and 1.10 are refused as newer than the patch's 1.01.
        std::vector<std::string> from;
        std::string aOnDisk;  // the installed a.dat
        bool withBase;        // the manifest gives a.dat's base as "old a"
        bool force;
        app::Outcome want;
    };
    const Case cases[] = {
        {"a version it applies to", "1.00", {"1.00"}, "old a", false, false, app::Outcome::Applied},
        {"any version when none is named", "0.50", {}, "old a", false, false, app::Outcome::Applied},
        {"a version it does not apply to", "0.90", {"1.00"}, "old a", false, false, app::Outcome::WrongVersion},
        {"a newer version", "2.50", {}, "old a", false, false, app::Outcome::WrongVersion},
        {"1.10 is newer than 1.01 (numeric order)", "1.10", {}, "old a", false, false, app::Outcome::WrongVersion},
        {"the base as the manifest gives it", "1.00", {"1.00"}, "old a", true, false, app::Outcome::Applied},
        {"a modified base file", "1.00", {"1.00"}, "old a, changed", true, false, app::Outcome::WrongVersion},
        {"a missing base file", "1.00", {"1.00"}, "", true, false, app::Outcome::WrongVersion},
        {"--force over another version", "0.90", {"1.00"}, "old a", false, true, app::Outcome::Applied},
        {"--force over a modified base", "1.00", {"1.00"}, "x", true, true, app::Outcome::Applied},
    };
    for (const Case& c : cases) {
        World w;
        SetEntry(w, c.installed);
        // An empty string stands for a file that is missing, not for an empty file; the "missing
        // base file" row depends on this.
        if (!c.aOnDisk.empty())
            w.Put("a.dat", c.aOnDisk);
        fs::create_directories(w.Host("data"));
        Options o;
        o.from = c.from;
        if (c.withBase)
            o.bases["a.dat"] = "old a";
        const std::string image = MakePatch(w, kTree, o);
        const auto before = Snapshot(w);
        const Result r = Start(image, c.force);
        EXPECT_EQ(r.outcome, c.want) << c.what << ": " << r.failure;
        if (c.want == app::Outcome::Applied) {
            EXPECT_EQ(w.Get("a.dat"), "new a") << c.what;
            EXPECT_EQ(DisplayVersion(), "1.01") << c.what;
            continue;
        }
        EXPECT_EQ(Snapshot(w), before) << c.what << ": a refused patch changed the installation";
        EXPECT_EQ(DisplayVersion(), c.installed) << c.what;
        // The message names the installed and the expected version, and the file that differs.
        EXPECT_NE(r.message.find(c.installed), std::string::npos) << c.what << ": " << r.message;
        // The rows refused for being newer name no version in from, so there is no expected
        // version to look for in their messages.
        if (!c.from.empty()) {
            EXPECT_NE(r.message.find(c.from[0]), std::string::npos) << c.what << ": " << r.message;
        }
        if (c.withBase) {
            EXPECT_NE(r.message.find("C:\\Game\\a.dat"), std::string::npos) << c.what << ": " << r.message;
        }
    }
}

// A file the patch carries only as a delta: applied over the file it was made against; over
// one the player changed, the outcome is the wrong version, naming the file, nothing changed.
TEST(ManifestCheck, ADeltaThatFitsNoInstalledFileIsTheWrongVersionNamingIt)
{
    // The delta is made against "old a" in both rounds; only the installed file changes. The
    // manifest gets no base for a.dat, so the mismatch has to come to light through the delta
    // itself.
    for (const char* installed : {"old a", "old a, changed by the player"}) {
        SCOPED_TRACE(installed);
        World w;
        SetEntry(w, "1.00");
        w.Put("a.dat", installed);
        fs::create_directories(w.Host("data"));
        // The base lies in the scratch area, apart from the installed a.dat, so the second round
        // can install other content without changing what the delta is made from.
        const std::string base = w.Scratch("base-a.dat");
        testutil::WriteFile(base, "old a");
        // The unique_ptr owns the encoder and Options only borrows it, so delta must outlive the
        // MakePatch call below.
        std::unique_ptr<QRISAEntryEncoder> delta(archive::NewDeltaEncoder(base.c_str()));
        ASSERT_NE(delta, nullptr);
        // Only a.dat goes through the delta encoder; data/c.dat has no base file to be encoded
        // against.
        const std::set<std::string> encoded = {"a.dat"};
        Options o;
        o.encoded = &encoded;
        o.encoder = delta.get();
        const std::string image = MakePatch(w, kTree, o);
        const auto before = Snapshot(w);
        // The dry run decodes the delta from the installed file too, and changes nothing.
        app::CPatchCore dry;
        dry.SetImagePath(image.c_str());
        EXPECT_EQ(dry.CheckPatch(),
                  std::string(installed) == "old a" ? app::Outcome::Applied : app::Outcome::WrongVersion)
            << dry.GetFailure();
        EXPECT_EQ(Snapshot(w), before);
        const Result r = Start(image);
        if (std::string(installed) == "old a") {
            EXPECT_EQ(r.outcome, app::Outcome::Applied) << r.failure;
            EXPECT_EQ(w.Get("a.dat"), "new a");
            EXPECT_EQ(DisplayVersion(), "1.01");
            continue;
        }
        EXPECT_EQ(r.outcome, app::Outcome::WrongVersion) << r.failure;
        EXPECT_NE(r.message.find("C:\\Game\\a.dat"), std::string::npos) << r.message;
        EXPECT_NE(r.message.find("1.00"), std::string::npos) << r.message;
        EXPECT_EQ(Snapshot(w), before);
        EXPECT_EQ(DisplayVersion(), "1.00");
    }
}

// The manifest's removals through the Start sequence: the dry run lists them, the patch
// removes them (and the directory they empty) and drops their records; a second run finds the
// installation current, unless a removed file came back, which it removes again.
TEST(ManifestCheck, RemovalsAreListedRemovedAndCountAgainstAnInstallationBeingCurrent)
{
    World w;
    SetEntry(w, "1.00");
    w.Put("a.dat", "old a");
    w.Put("gone.dat", "g");
    w.Put("old/x.dat", "x");
    w.PutLog("uninst.log", w.LogPath(), {"a.dat", "gone.dat"});
    Options o;
    // Three kinds of removal: a file that exists and is logged, one that exists without a record,
    // and one that is not there. The last is no error and is left out of the dry run's list, hence
    // 2 entries and not 3.
    o.removals = {"gone.dat", "old\\x.dat", "never\\there.dat"};
    const std::string image = MakePatch(w, kTree, o);
    {
        app::CPatchCore dry;
        dry.SetImagePath(image.c_str());
        ASSERT_EQ(dry.CheckPatch(), app::Outcome::Applied) << dry.GetFailure();
        ASSERT_EQ(dry.GetRemovals().size(), 2u);
        EXPECT_EQ(dry.GetRemovals()[0].target, "C:\\Game\\gone.dat");
        EXPECT_EQ(dry.GetRemovals()[0].log, "C:\\Game\\uninst.log");
        EXPECT_EQ(dry.GetRemovals()[1].target, "C:\\Game\\old\\x.dat");
        // No log has a record of old\x.dat, so its entry names none, although the file is still to
        // be removed.
        EXPECT_EQ(dry.GetRemovals()[1].log, "");
        // This test does not make "data" beforehand, so the dry run has to announce it as a
        // directory that data/c.dat needs.
        EXPECT_EQ(dry.GetNewDirectories(), std::vector<std::string>{"C:\\Game\\data"});
        EXPECT_TRUE(w.Has("gone.dat"));
    }
    Result r = Start(image);
    ASSERT_EQ(r.outcome, app::Outcome::Applied) << r.failure;
    // x.dat was the only file in "old", so the directory goes with it.
    EXPECT_FALSE(w.Has("gone.dat") || w.Has("old"));
    EXPECT_EQ(w.Get("data/c.dat"), "new c content");
    // gone.dat has lost its record, and a.dat, which was recorded before the patch, is still there
    // just once.
    EXPECT_EQ(Recorded(w, "uninst.log", w.LogPath()), (std::vector<std::string>{"a.dat"}));
    // This installation has no log inside "data", so the record of c.dat is looked for in the
    // root's log, under the path of that directory.
    EXPECT_EQ(Recorded(w, "uninst.log", w.LogPath("data")), (std::vector<std::string>{"c.dat"}));
    EXPECT_EQ(r.message, app::OutcomeMessage(app::Outcome::Applied));
    // Both kinds of run end in Applied, so only the message shows whether the patch found nothing
    // to do or did its work again.
    r = Start(image);
    EXPECT_EQ(r.outcome, app::Outcome::Applied);
    EXPECT_EQ(r.message, app::kAlreadyCurrentMessage);
    // The installation is at the patch's version with matching files, so the returned file alone
    // must keep it from counting as current.
    w.Put("gone.dat", "back again");
    r = Start(image);
    EXPECT_EQ(r.outcome, app::Outcome::Applied);
    EXPECT_EQ(r.message, app::OutcomeMessage(app::Outcome::Applied));
    EXPECT_FALSE(w.Has("gone.dat"));
}

TEST(ManifestCheck, AtThePatchsVersionAWholeInstallationIsLeftAloneAndAChangedOneRepaired)
{
    World w;
    SetEntry(w, "1.01");
    w.Put("a.dat", "new a");
    w.Put("data/c.dat", "new c content");
    // The log lacks c.dat. A run that went on to record its files would add it, and the comparison
    // of the snapshots would show that.
    w.PutLog("uninst.log", w.LogPath(), {"a.dat"});
    const std::string image = MakePatch(w, kTree);
    const auto before = Snapshot(w);
    Result r = Start(image);
    EXPECT_EQ(r.outcome, app::Outcome::Applied);
    EXPECT_EQ(r.message, "パッチは既に適用されています。");
    EXPECT_EQ(Snapshot(w), before) << "nothing is written, the install log included";

    // DisplayVersion still says 1.01, so the version alone must not decide: the file contents have
    // to be compared with the manifest for the damage to be noticed.
    w.Put("data/c.dat", "damaged by the player");
    r = Start(image);
    EXPECT_EQ(r.outcome, app::Outcome::Applied) << r.failure;
    EXPECT_EQ(r.message, "パッチを適用しました。");
    EXPECT_EQ(w.Get("data/c.dat"), "new c content");
}

TEST(ManifestCheck, ADecodedFileThatDiffersFromItsManifestIsNotInstalled)
{
    World w;
    SetEntry(w, "1.00");
    w.Put("a.dat", "old a");
    fs::create_directories(w.Host("data"));
    const std::set<std::string> encoded = {"data/c.dat"};
    Options o;
    o.encoded = &encoded;
    // With equal sizes (13 bytes each) a check of the length passes, and only the digest can tell
    // the two apart.
    o.lies["data\\c.dat"] = "NEW C CONTENT";  // same size, other bytes
    const std::string image = MakePatch(w, kTree, o);
    const auto before = Snapshot(w);
    const Result r = Start(image);
    EXPECT_EQ(r.outcome, app::Outcome::Failed);
    EXPECT_NE(r.failure.find("C:\\Game\\data\\c.dat: the decoded file does not match its manifest"), std::string::npos)
        << r.failure;
    EXPECT_EQ(Snapshot(w), before);
    // Looks for working files of the failed run, which must be cleared away as well.
    EXPECT_TRUE(Leftovers(w).empty());
    EXPECT_EQ(DisplayVersion(), "1.00");

    // The same patch with the manifest telling the truth installs the encoded file.
    o.lies.clear();
    // Succeeding in the same world shows that the encoded entry itself decodes well and that the
    // failed run left nothing that blocks a later one.
    EXPECT_EQ(Start(MakePatch(w, kTree, o)).outcome, app::Outcome::Applied);
    EXPECT_EQ(w.Get("data/c.dat"), "new c content");
}

TEST(ManifestCheck, ACancelDuringTheChecksChangesNothing)
{
    World w;
    SetEntry(w, "1.00");
    w.Put("a.dat", "old a");
    fs::create_directories(w.Host("data"));
    const std::string image = MakePatch(w, kTree);
    const auto before = Snapshot(w);
    app::CPatchCore core;
    core.SetImagePath(image.c_str());
    core.SetDurable(false);
    // The request is made before RunPatch, so the run must honour a cancel that is already pending
    // instead of clearing it at its start.
    core.RequestCancel();
    RecordingUi ui;
    EXPECT_EQ(core.RunPatch(ui), app::Outcome::Failed);
    // Failed covers many causes; the kind shows that the cancel, and not some other error, ended
    // the run.
    EXPECT_EQ(core.GetFailureCause().kind, app::CPatchCore::FailureKind::Interrupted) << core.GetFailure();
    EXPECT_EQ(Snapshot(w), before);
    EXPECT_EQ(DisplayVersion(), "1.00");
}

TEST(ManifestCheck, ThePatchReportsItsManifestsVersion)
{
    World w;
    Options o;
    o.version = "1.02";
    app::CPatchCore with;
    with.SetImagePath(MakePatch(w, kTree, o).c_str());
    EXPECT_STREQ(with.PatchVersion(), "1.02");
    app::CPatchCore without;
    without.SetImagePath(MakePatch(w, kTree, o, true).c_str());
    // o.version is still "1.02", but without a manifest nothing carries it into the image, so the
    // core reports its own version.
    EXPECT_STREQ(without.PatchVersion(), "1.01");

    SetEntry(w, "1.01");
    w.Put("a.dat", "old a");
    fs::create_directories(w.Host("data"));
    // The installed 1.01 equals the version the core reports without a manifest. The patch must go
    // by the manifest's 1.02, or it could take this installation for one at its own version.
    o.from = {"1.01"};
    EXPECT_EQ(Start(MakePatch(w, kTree, o)).outcome, app::Outcome::Applied);
    EXPECT_EQ(DisplayVersion(), "1.02");
}

TEST(ManifestCheck, ADiskWithoutRoomForTheNewFilesIsRefusedBeforeTheFirstWrite)
{
    // The disk is made to look nearly full: the failure says how much is missing.
    struct SmallDisk : app::CPatchCore
    {
        // Answers with a fixed number in place of the real disk, so the test can choose the free
        // space and change it between runs.
        bool GetFreeBytes(const std::string&, std::uint64_t* bytes) override
        {
            *bytes = free;
            return true;
        }
        std::uint64_t free = 0;
    };
    World w;
    SetEntry(w, "1.00");
    w.Put("a.dat", "old a");
    fs::create_directories(w.Host("data"));
    const Tree big = {{"a.dat", std::string(3u << 20, 'x')}};
    const std::string image = MakePatch(w, big);
    const auto before = Snapshot(w);
    SmallDisk core;
    core.SetImagePath(image.c_str());
    core.SetDurable(false);
    // With 1 MiB free and a 3 MiB file the expected message counts a need of 4 MiB, so 4 - 1 = 3
    // MiB are missing. The need is thus larger than the file alone.
    core.free = 1u << 20;
    RecordingUi ui;
    EXPECT_EQ(core.RunPatch(ui), app::Outcome::Failed) << core.GetFailure();
    EXPECT_NE(core.GetFailure().find(
                  "the disk is 3 MiB short: the patch needs 4 MiB while the old files stay, 1 MiB are free"),
              std::string::npos)
        << core.GetFailure();
    EXPECT_EQ(Snapshot(w), before);
    // Has to run while free is still 1 MiB, before the next line raises it.
    EXPECT_EQ(core.CheckPatch(), app::Outcome::Failed) << "the dry run reports it too: " << core.GetFailure();
    // 5 MiB is above the 4 MiB needed. The same core runs again, so nothing kept from the refused
    // run may stand in the way.
    core.free = 5u << 20;
    EXPECT_EQ(core.RunPatch(ui), app::Outcome::Applied) << core.GetFailure();
    EXPECT_EQ(w.Get("a.dat").size(), 3u << 20);

    // Where the free space cannot be told, the patch goes on and says so.
    World v;
    SetEntry(v, "1.00");
    v.Put("a.dat", "old a");
    fs::create_directories(v.Host("data"));
    // A plain CPatchCore, because the override in SmallDisk answers by itself and would never meet
    // the fault armed below.
    app::CPatchCore plain;
    plain.SetImagePath(MakePatch(v, kTree).c_str());
    plain.SetDurable(false);
    plat::FaultFailFrom(plat::FaultOp::FreeSpace, 1);
    EXPECT_EQ(plain.RunPatch(ui), app::Outcome::Applied);
    // Faults are armed for the whole process, so they are taken off before anything else runs.
    plat::FaultReset();
    bool noted = false;
    for (const std::string& n : plain.GetNotes())
        noted = noted || n.find("free space of its disk cannot be told") != std::string::npos;
    EXPECT_TRUE(noted);
}

// One counter for each kind of call. They are global because the observer is a plain function
// without a context, and atomic so that the counts stay exact if calls come from more than one
// thread.
std::atomic<std::uint32_t> g_calls[int(plat::FaultOp::Count_)];
void CountCall(plat::FaultOp op) { ++g_calls[int(op)]; }

TEST(ManifestCheck, AFaultAtAnyReadOrHashLeavesTheOldOrTheWholeNewInstallation)
{
    // One patch with a raw and an encoded file; every call of each kind fails once in turn.
    struct Setup
    {
        // A world of its own for every run, so that what one fault leaves behind cannot influence
        // the next.
        World w;
        std::string image;
        std::map<std::string, std::string> before;
        Setup()
        {
            SetEntry(w, "1.00");
            w.Put("a.dat", "old a");
            fs::create_directories(w.Host("data"));
            static const std::set<std::string> encoded = {"data/c.dat"};
            Options o;
            o.encoded = &encoded;
            image = MakePatch(w, kTree, o);
            before = Snapshot(w);
        }
    };
    // For each kind, a clean run first counts the calls; then the patch is run once per call with
    // just that call failing. If the clean run made 12 reads, 12 runs follow, with n from 1 to 12.
    for (plat::FaultOp op : {plat::FaultOp::Read, plat::FaultOp::Hash, plat::FaultOp::Open}) {
        std::uint32_t calls = 0;
        {
            Setup clean;
            // Cleared, and the observer set, only after Setup has finished, so the calls made
            // while building the patch are not counted.
            for (std::atomic<std::uint32_t>& c : g_calls)
                c = 0;
            plat::FaultSetObserver(CountCall);
            ASSERT_EQ(Start(clean.image).outcome, app::Outcome::Applied);
            plat::FaultReset();
            calls = g_calls[int(op)];
        }
        // With a count of zero the loop below would not run at all and the test would pass without
        // having tried anything.
        ASSERT_GT(calls, 0u) << int(op);
        for (std::uint32_t n = 1; n <= calls; ++n) {
            Setup s;
            // Armed after Setup for the same reason as the counting above: n must number the calls
            // of the patch, not those that prepare it.
            plat::FaultFailNth(op, n);
            const Result r = Start(s.image);
            // Must come before the checks, which read files and the registry themselves and could
            // otherwise meet the fault.
            plat::FaultReset();
            // A run may get over a fault, but then it must have installed both files, the raw and
            // the encoded one.
            if (r.outcome == app::Outcome::Applied) {
                EXPECT_EQ(s.w.Get("a.dat"), "new a") << int(op) << " at " << n;
                EXPECT_EQ(s.w.Get("data/c.dat"), "new c content") << int(op) << " at " << n;
                continue;
            }
            // A read or hash that failed says nothing about the content of a file, so it must not
            // be reported as an installation of the wrong version.
            EXPECT_NE(r.outcome, app::Outcome::WrongVersion) << int(op) << " at " << n << ": " << r.failure;
            EXPECT_EQ(Snapshot(s.w), s.before) << int(op) << " at " << n << ": " << r.failure;
            EXPECT_EQ(DisplayVersion(), "1.00") << int(op) << " at " << n;
        }
    }
}
#endif
