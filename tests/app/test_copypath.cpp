// How the engine copies entries: raw entries as byte ranges of the file under the archive
// (a plain file, or the resource of a program image), anything else through the decoders,
// with the same files, progress and failures either way.
#include "tests/app/patch_fixture.h"

#include <atomic>

#include "app/texts.h"
#include "archive/format.h"
#include "archive/peresource_writer.h"
#include "platform/fault.h"

using namespace patchtest;

namespace {

// Bytes that differ from position to position, so that an offset off by any amount shows.
std::string Pattern(std::size_t n, std::uint32_t seed)
{
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    return s;
}

// Counted from every copying thread.
std::atomic<std::uint32_t> g_copies{0};
void CountCopies(plat::FaultOp op)
{
    if (op == plat::FaultOp::Copy)
        ++g_copies;
}

struct ProgressUi : app::PatchUi
{
    void ShowMessage(const char*, std::uint32_t) override {}
    void OnProgress(std::uint64_t done, std::uint64_t total) override
    {
        ++reports;
        backwards = backwards || done < last;
        last = done;
        all = total;
    }
    int reports = 0;
    bool backwards = false;
    std::uint64_t last = 0, all = 0;
};

// Where the engine reads the archive from.
enum class Source
{
    PlainFile,     // the archive file itself
    Image,         // the archive as the payload resource of a program image
    Memory,        // the archive's bytes in memory: no file to copy from, every entry is read
    KernelRefuses, // a plain file, with the kernel declining every range copy
};

class Copier : public app::CPatchCore
{
public:
    ~Copier() override { m_archive.Close(); }
    static constexpr std::uint64_t Step() { return kCopyStep; }
    void SetStep(std::uint64_t n) { m_step = n; }

    // Applies the archive bytes to the world's installation, read from source.
    // countCopies false leaves the fault observer to the caller.
    QSLStatus Apply(World& w, Source source, const std::string& archive, app::PatchUi* ui = nullptr,
                    bool countCopies = true)
    {
        SetDurable(false);
        m_ui = ui;
        QSLStatus opened = eslErrGeneral;
        if (source == Source::Image) {
            peres::Resource r;
            r.type = peres::ResourceId::Text(Widen(app::kResourceType));
            r.name = peres::ResourceId::Text(Widen(app::kResourceName));
            r.language = 1041;
            r.data = archive;
            std::string image = w.Scratch("Patch.exe");
            testutil::WriteFile(image, peres::BuildMinimalImage({r}, true));
            SetImagePath(image.c_str());
            opened = OpenEmbeddedArchive();
        } else if (source == Source::Memory) {
            if (m_memory.Create(std::uint32_t(archive.size())) == eslErrSuccess &&
                m_memory.Write(archive.data(), std::uint32_t(archive.size())) == archive.size()) {
                m_memory.Seek(0, FromBegin);
                opened = m_archive.Open(&m_memory);
            }
        } else {
            std::string arc = w.Scratch("payload.arc");
            testutil::WriteFile(arc, archive);
            if (m_file.Open(arc.c_str(), modeRead | shareRead) == eslErrSuccess)
                opened = m_archive.Open(&m_file);
        }
        if (opened != eslErrSuccess)
            return 99;
        if (source == Source::KernelRefuses)
            plat::FaultFailFrom(plat::FaultOp::KernelCopy, 1);
        g_copies = 0;
        if (countCopies)
            plat::FaultSetObserver(CountCopies);
        QSLStatus s = ApplyDirectory(EString(w.Root().c_str()));
        plat::FaultReset();
        return s;
    }

private:
    ERawFile m_file;
    EMemoryFile m_memory;
};

std::string ArchiveOf(const Tree& t, QRISAEntryEncoder* encoder = nullptr, const std::set<std::string>* encoded = nullptr)
{
    testutil::TempDir scratch;  // not a World: that would take over the Wine prefix
    std::string arc = scratch / "build.arc";
    BuildArchive(arc, t, encoder, encoded);
    return testutil::ReadFile(arc);
}

const char* Name(Source s)
{
    switch (s) {
    case Source::PlainFile: return "plain file";
    case Source::Image: return "image";
    case Source::Memory: return "memory";
    case Source::KernelRefuses: return "kernel refuses";
    }
    return "";
}

const Source kSources[] = {Source::PlainFile, Source::Image, Source::Memory, Source::KernelRefuses};

}  // namespace

TEST(CopyPath, RawEntriesCopiedAsRangesEqualTheDecodedCopy)
{
    const Tree t = {
        {"empty.dat", ""},
        {"one.dat", "1"},
        {"mid.dat", Pattern(100001, 1)},
        {"big.dat", Pattern(std::size_t(Copier::Step()) + 3, 2)},  // one step and a bit
        {"sub/deep.dat", Pattern(5000, 3)},
    };
    const std::string archive = ArchiveOf(t);
    std::map<std::string, std::string> decoded;
    for (Source source : {Source::Memory, Source::PlainFile, Source::Image, Source::KernelRefuses}) {
        World w;
        w.Put("mid.dat", "old");
        fs::create_directories(w.Host("sub"));
        Copier c;
        c.SetCopyThreads(1);  // the steps below are one thread's (the payload is large enough for more)
        ProgressUi ui;
        ASSERT_EQ(c.Apply(w, source, archive, &ui), eslErrSuccess) << Name(source) << ": " << c.GetFailure();
        std::map<std::string, std::string> got = Snapshot(w);
        if (source == Source::Memory) {
            decoded = got;
            EXPECT_EQ(g_copies, 0u);  // nothing to copy from: every entry was read
        } else {
            EXPECT_TRUE(got == decoded) << Name(source);
            EXPECT_GT(g_copies, 0u) << Name(source);
        }
        for (const auto& kv : t)
            EXPECT_TRUE(w.Get(kv.first) == kv.second) << Name(source) << " " << kv.first;
        EXPECT_TRUE(Leftovers(w).empty()) << Name(source);
        // Progress comes in steps, up to the whole: a range copy reports once per step (the
        // big file twice), the decoded copy once per buffer.
        EXPECT_EQ(ui.last, ui.all) << Name(source);
        if (source == Source::PlainFile || source == Source::Image) {
            EXPECT_EQ(ui.reports, 1 + 1 + 2 + 1) << Name(source);
        } else if (source == Source::Memory) {
            EXPECT_GT(ui.reports, 1 + 1 + 2 + 1);
        }
    }
}

TEST(CopyPath, AnEntryShorterThanItsStatedSizeFailsOnEveryPathAndChangesNothing)
{
    // The size that the directory states for this entry (0x1234A, little-endian; the same
    // number as its record's length, which follows the record's tag) is raised by one, so
    // that the record ends a byte before the content the entry claims.
    std::string archive = ArchiveOf({{"a.dat", "new a"}, {"cut.dat", Pattern(0x1234A, 4)}});
    const std::string size("\x4A\x23\x01\x00\x00\x00\x00\x00", 8);
    const std::string tag(qmcformat::kFileDataTag, qmcformat::kTagBytes);
    std::vector<std::size_t> stated;
    for (std::size_t at = archive.find(size); at != std::string::npos; at = archive.find(size, at + 1))
        if (at < tag.size() || archive.compare(at - tag.size(), tag.size(), tag) != 0)
            stated.push_back(at);
    ASSERT_EQ(stated.size(), 1u);
    archive[stated[0]] = '\x4B';
    for (Source source : kSources) {
        World w;
        w.Put("a.dat", "old a");
        w.Put("cut.dat", "old cut");
        Copier c;
        EXPECT_EQ(c.Apply(w, source, archive), eslErrGeneral) << Name(source);
        EXPECT_NE(c.GetFailure().find("cut.dat: the payload entry is cut short"), std::string::npos)
            << Name(source) << ": " << c.GetFailure();
        EXPECT_EQ(w.Get("a.dat"), "old a") << Name(source);
        EXPECT_EQ(w.Get("cut.dat"), "old cut") << Name(source);
        EXPECT_TRUE(Leftovers(w).empty()) << Name(source);
    }
}

TEST(CopyPath, AFailingRangeCopyNamesTheFileAndChangesNothing)
{
    const std::string archive = ArchiveOf({{"a.dat", "new a"}, {"b.dat", Pattern(70000, 5)}});
    for (Source source : {Source::PlainFile, Source::Image}) {
        World w;
        w.Put("a.dat", "old a");
        plat::FaultFailNth(plat::FaultOp::Copy, 2);  // the second entry's copy
        Copier c;
        EXPECT_EQ(c.Apply(w, source, archive), eslErrGeneral) << Name(source);
        EXPECT_EQ(c.GetFailure().rfind(w.Root() + "b.dat: cannot write", 0), 0u) << Name(source) << ": " << c.GetFailure();
        EXPECT_EQ(w.Get("a.dat"), "old a") << Name(source);
        EXPECT_FALSE(w.Has("b.dat")) << Name(source);
        EXPECT_TRUE(Leftovers(w).empty()) << Name(source);
    }
}

namespace {

// A payload of many files of many sizes in two directories, every fifth one encoded (read
// and written by the walking thread while the others copy the raw ones), and old files for
// some of them to replace.
struct ManyFiles
{
    Tree tree;
    std::set<std::string> encoded;
    std::string archive;

    ManyFiles()
    {
        for (int i = 0; i < 48; ++i) {
            const std::string name = (i % 3 ? "" : "sub/") + std::string("f") + std::to_string(i) + ".dat";
            const std::size_t size = i % 7 == 0 ? std::size_t(i) : std::size_t(i) * 4099 + 1;
            tree[name] = Pattern(size, std::uint32_t(i + 10));
            if (i % 5 == 2)
                encoded.insert(name);
        }
        QRISACodecEntryEncoder enc(*archive::FindEncodeType(QRISAArchive::etQrisaN));
        archive = ArchiveOf(tree, &enc, &encoded);
    }
    void Install(World& w) const
    {
        fs::create_directories(w.Host("sub"));
        for (const auto& kv : tree)
            if (kv.first.size() % 2)
                w.Put(kv.first, "old " + kv.first);
    }
    // The installation is as Install left it: the old files, no new ones, nothing reserved.
    void ExpectOld(World& w, const std::string& what) const
    {
        for (const auto& kv : tree) {
            if (kv.first.size() % 2)
                EXPECT_EQ(w.Get(kv.first), "old " + kv.first) << what;
            else
                EXPECT_FALSE(w.Has(kv.first)) << what << ": " << kv.first;
        }
        EXPECT_TRUE(Leftovers(w).empty()) << what;
    }
};

std::atomic<std::uint32_t> g_calls{0};
plat::FaultOp g_counted = plat::FaultOp::Copy;
void CountCalls(plat::FaultOp op)
{
    if (op == g_counted)
        ++g_calls;
}

}  // namespace

// Raw entries copied by other threads while the walk goes on give the very files one thread
// gives, from every kind of source, and progress still climbs to the whole.
namespace {
// Asks the patch to stop at its first progress report.
struct StoppingUi : ProgressUi
{
    explicit StoppingUi(app::CPatchCore& core) : m_core(core) {}
    void OnProgress(std::uint64_t done, std::uint64_t total) override
    {
        ProgressUi::OnProgress(done, total);
        m_core.RequestCancel();
    }
    app::CPatchCore& m_core;
};
}  // namespace

// A stop asked for while a file is being copied ends that copy at its next step, on every
// copy path and with one thread or several: the patch is undone as interrupted.
TEST(CopyPath, AStopEndsTheCopyOfAFileAtItsNextStep)
{
    const Tree t = {{"big.dat", Pattern(200000, 4)}, {"next.dat", "n"}};
    const std::string archive = ArchiveOf(t);
    for (Source source : kSources) {
        for (unsigned threads : {1u, 2u}) {
            const std::string what = std::string(Name(source)) + ", " + std::to_string(threads) + " threads";
            World w;
            w.Put("big.dat", "old");
            Copier c;
            c.SetCopyThreads(threads);
            c.SetStep(4096);
            StoppingUi ui(c);
            EXPECT_EQ(c.Apply(w, source, archive, &ui), eslErrGeneral) << what;
            EXPECT_EQ(c.GetFailureCause().kind, app::CPatchCore::FailureKind::Interrupted) << what << ": " << c.GetFailure();
            EXPECT_EQ(w.Get("big.dat"), "old") << what;
            EXPECT_FALSE(w.Has("next.dat")) << what;
            EXPECT_TRUE(Leftovers(w).empty()) << what;
            if (threads == 1) {
                EXPECT_LT(ui.last, 200000u) << what;  // the first file was not copied to its end
            }
        }
    }
}

TEST(CopyPath, SeveralThreadsMakeTheFilesOneThreadMakes)
{
    const ManyFiles m;
    for (Source source : {Source::PlainFile, Source::Image, Source::KernelRefuses}) {
        std::map<std::string, std::string> one;
        for (unsigned threads : {1u, 2u, 4u}) {
            World w;
            m.Install(w);
            Copier c;
            c.SetCopyThreads(threads);
            ProgressUi ui;
            ASSERT_EQ(c.Apply(w, source, m.archive, &ui), eslErrSuccess)
                << Name(source) << ", " << threads << " threads: " << c.GetFailure();
            const std::map<std::string, std::string> got = Snapshot(w);
            if (threads == 1)
                one = got;
            else
                EXPECT_TRUE(got == one) << Name(source) << ", " << threads << " threads";
            for (const auto& kv : m.tree)
                EXPECT_TRUE(w.Get(kv.first) == kv.second) << Name(source) << ", " << threads << " threads: " << kv.first;
            EXPECT_TRUE(Leftovers(w).empty()) << Name(source);
            EXPECT_EQ(ui.last, ui.all) << Name(source) << ", " << threads << " threads";
            EXPECT_FALSE(ui.backwards) << Name(source) << ", " << threads << " threads";
        }
    }
}

// Where the system refuses another thread or a second handle of the payload, fewer threads
// do the work: the patch is the same.
TEST(CopyPath, ThreadsOrHandlesRefusedLeaveTheWorkToFewer)
{
    const ManyFiles m;
    for (plat::FaultOp op : {plat::FaultOp::StartThread, plat::FaultOp::Duplicate}) {
        for (std::uint32_t from : {1u, 2u}) {
            World w;
            m.Install(w);
            Copier c;
            c.SetCopyThreads(3);
            plat::FaultFailFrom(op, from);
            ASSERT_EQ(c.Apply(w, Source::PlainFile, m.archive), eslErrSuccess) << c.GetFailure();
            for (const auto& kv : m.tree)
                EXPECT_TRUE(w.Get(kv.first) == kv.second) << kv.first;
            EXPECT_TRUE(Leftovers(w).empty());
        }
    }
}

// A failure on any thread at any point -- a range copy refused, or a read of the walk that
// hands the raw entries over -- fails the patch with a file named, and leaves the old
// installation: no new file, no staging file, the old files untouched. The calls of a run
// are failed in turn.
TEST(CopyPath, AFailureOnAnyThreadLeavesTheOldInstallation)
{
    const ManyFiles m;
    for (plat::FaultOp op : {plat::FaultOp::Copy, plat::FaultOp::Read}) {
        std::uint32_t calls = 0;
        {
            // The calls of one whole run.
            World w;
            m.Install(w);
            Copier c;
            c.SetCopyThreads(2);
            g_counted = op;
            g_calls = 0;
            plat::FaultSetObserver(CountCalls);
            ASSERT_EQ(c.Apply(w, Source::PlainFile, m.archive, nullptr, false), eslErrSuccess) << c.GetFailure();
            calls = g_calls;
            plat::FaultReset();
        }
        ASSERT_GT(calls, 10u);
        // Every copy; every third read (neighbouring reads are of one entry's header).
        const std::uint32_t stride = op == plat::FaultOp::Copy ? 1 : 3;
        for (std::uint32_t n = 1; n <= calls; n += stride) {
            World w;
            m.Install(w);
            Copier c;
            c.SetCopyThreads(2);
            plat::FaultFailNth(op, n);
            const std::string what = std::string(op == plat::FaultOp::Copy ? "copy " : "read ") + std::to_string(n);
            const QSLStatus s = c.Apply(w, Source::PlainFile, m.archive, nullptr, false);
            plat::FaultReset();
            if (s == 99) {
                // The payload itself could not be opened: the patch never began.
                m.ExpectOld(w, what);
                continue;
            }
            if (s == eslErrSuccess) {
                // A read the patch can do without (the failure fell where nothing needs it).
                for (const auto& kv : m.tree)
                    EXPECT_TRUE(w.Get(kv.first) == kv.second) << what << ": " << kv.first;
                continue;
            }
            EXPECT_EQ(c.GetFailure().rfind(w.Root(), 0), 0u) << what << ": " << c.GetFailure();
            m.ExpectOld(w, what);
        }
    }
}
