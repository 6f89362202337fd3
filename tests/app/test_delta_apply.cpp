// Files a patch carries as deltas against earlier versions (and perhaps whole): the delta
// whose base is the installed file is applied, a file the player changed takes the whole copy
// or is refused as the wrong version, and a damaged delta is refused before the commit.
#include "tests/app/patch_fixture.h"

#include "tests/app/delta_fixture.h"

using namespace patchtest;

namespace {

typedef std::map<std::string, std::string> Snap;

std::string OldPath(World& w)
{
    static int n = 0;
    return w.Scratch("delta-base-" + std::to_string(++n));
}

// The versions of game.dat: two earlier ones and the new one.
struct Versions
{
    std::string v1 = Text(40000, 1);
    std::string v2;
    std::string now;
    Versions()
    {
        v2 = v1;
        v2.replace(1000, 5000, Text(5000, 2));
        now = v2;
        now.insert(20000, "the new version's paragraph\r\n");
        now.replace(30000, 300, Text(300, 3));
    }
};
const Versions& V()
{
    static const Versions v;
    return v;
}

// A whole copy that is not the new content: a raw entry's bytes are covered by the archive's
// digest, not hashed again as they are staged, so an installed file that holds these bytes
// shows that the whole copy, not a delta, was taken.
const char kWholeMark[] = "the whole copy";

struct Patch
{
    bool deltaV1 = true;
    bool deltaV2 = true;
    bool whole = false;
    bool twiceV1 = false;  // a second delta for version 1
    bool damaged = false;  // a byte of the delta for version 1 flipped
};

std::string MakeArchive(World& w, const Patch& p)
{
    std::vector<archtest::Entry> game;
    if (p.deltaV1)
        game.push_back(DeltaEntry(OldPath(w), "game.dat", V().v1, V().now));
    if (p.twiceV1)
        game.push_back(DeltaEntry(OldPath(w), "game.dat", V().v1, V().now));
    if (p.deltaV2)
        game.push_back(DeltaEntry(OldPath(w), "game.dat", V().v2, V().now));
    if (p.whole) {
        game.push_back(archtest::File("game.dat", kWholeMark));
        game.back().nBytes = std::int64_t(V().now.size());
        game.back().body.resize(V().now.size(), '.');
    }
    if (p.damaged)
        game.front().body[game.front().body.size() / 2] ^= 0x40;
    std::vector<archtest::Entry> entries = game;
    entries.push_back(archtest::File("other.dat", "other"));
    const std::string arc = w.Scratch("delta.arc");
    testutil::WriteFile(arc, archtest::Container(archtest::Directory(entries)));
    return arc;
}

class DeltaRunner : public app::CPatchCore
{
public:
    ~DeltaRunner() override { m_archive.Close(); }
    // The manifest of the new version unless another is given; none when withManifest is false.
    QSLStatus Apply(World& w, const std::string& arc, bool withManifest = true, const manifest::Manifest* m = nullptr)
    {
        if (m_file.Open(arc.c_str(), modeRead | shareRead) != eslErrSuccess || m_archive.Open(&m_file) != eslErrSuccess)
            return 99;
        if (withManifest)
            m_manifest.Adopt(m ? *m : ManifestOf({{"game.dat", V().now}, {"other.dat", "other"}}));
        SetDurable(false);
        return ApplyDirectory(EString(w.Root().c_str()));
    }

private:
    ERawFile m_file;
};

}  // namespace

TEST(DeltaApply, TheInstalledFileChoosesItsDeltaElseTheWholeCopyElseTheWrongVersion)
{
    std::string modified = V().v1;
    modified[123] ^= 1;
    struct Case
    {
        const char* what;
        const std::string* installed;  // null: no game.dat
        Patch patch;
        const char* result;  // "now", "whole", or null: refused as the wrong version
    };
    const Case cases[] = {
        {"version 1", &V().v1, Patch{}, "now"},
        {"version 2", &V().v2, Patch{}, "now"},
        {"version 2, a whole copy beside", &V().v2, Patch{true, true, true}, "now"},
        {"changed by the player, a whole copy", &modified, Patch{true, true, true}, "whole"},
        {"changed by the player, no whole copy", &modified, Patch{}, nullptr},
        {"version 2, only a delta for version 1", &V().v2, Patch{true, false}, nullptr},
        {"missing, a whole copy", nullptr, Patch{true, false, true}, "whole"},
        {"missing, no whole copy", nullptr, Patch{true, false}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        if (c.installed)
            w.Put("game.dat", *c.installed);
        w.Put("other.dat", "old other");
        w.PutLog("uninst.log", w.LogPath(), {"game.dat", "other.dat"});
        const Snap before = Snapshot(w);
        DeltaRunner run;
        const QSLStatus s = run.Apply(w, MakeArchive(w, c.patch));
        EXPECT_TRUE(Leftovers(w).empty());
        if (!c.result) {
            EXPECT_EQ(s, eslErrGeneral);
            EXPECT_EQ(run.GetFailureCause().kind, app::CPatchCore::FailureKind::WrongVersion);
            EXPECT_EQ(run.GetFailureCause().path, w.Root() + "game.dat") << run.GetFailure();
            EXPECT_TRUE(Snapshot(w) == before);
            continue;
        }
        ASSERT_EQ(s, eslErrSuccess) << run.GetFailure();
        EXPECT_EQ(w.Get("game.dat"), std::string(c.result) == "now"
                                         ? V().now
                                         : std::string(kWholeMark) + std::string(V().now.size() - 14, '.'));
        EXPECT_EQ(w.Get("other.dat"), "other");
        EXPECT_EQ(Recorded(w, "uninst.log", w.LogPath()), (std::vector<std::string>{"game.dat", "other.dat"}));
    }
}

// Refused before anything is written: a damaged delta, a delta whose result is not the
// manifest's file, entries of one name that do not describe one file, and a delta in a patch
// without a manifest to check it by.
TEST(DeltaApply, DeltasThatCannotBeTrustedAreRefusedWithNothingChanged)
{
    struct Case
    {
        const char* what;
        Patch patch;
        bool manifest;
        const char* cause;
    };
    const Case cases[] = {
        {"a damaged delta", Patch{true, true, false, false, true}, true,
         "game.dat: the payload's delta entry is damaged"},
        {"two deltas for one version", Patch{true, true, false, true}, true, "not a safe file name"},
        {"no manifest", Patch{}, false, "no manifest to check what it makes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        World w;
        w.Put("game.dat", V().v1);
        w.Put("other.dat", "old other");
        const Snap before = Snapshot(w);
        DeltaRunner run;
        EXPECT_EQ(run.Apply(w, MakeArchive(w, c.patch), c.manifest), eslErrGeneral);
        EXPECT_NE(run.GetFailure().find(c.cause), std::string::npos) << run.GetFailure();
        EXPECT_TRUE(Snapshot(w) == before);
        EXPECT_TRUE(Leftovers(w).empty());
    }
    // A delta that decodes whole but makes another file than the manifest's.
    World w;
    w.Put("game.dat", V().v1);
    const Snap before = Snapshot(w);
    const std::string arc = w.Scratch("lie.arc");
    testutil::WriteFile(arc,
                        archtest::Container(archtest::Directory({DeltaEntry(OldPath(w), "game.dat", V().v1, V().v2)})));
    manifest::Manifest m = ManifestOf({{"game.dat", V().now}});
    m.files[0].size = V().v2.size();  // the size agrees, the digest does not
    DeltaRunner run;
    EXPECT_EQ(run.Apply(w, arc, true, &m), eslErrGeneral);
    EXPECT_NE(run.GetFailure().find("does not match its manifest"), std::string::npos) << run.GetFailure();
    EXPECT_TRUE(Snapshot(w) == before);
    EXPECT_TRUE(Leftovers(w).empty());
}
