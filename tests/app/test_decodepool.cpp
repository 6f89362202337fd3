// The decode pool: encoded entries staged by several threads give the very files one thread
// gives, the first failure in the plan's order is the one reported, a cancel stops them, and
// failing calls and allocations leave the old or the whole new installation.
#include "tests/app/patch_fixture.h"

#include <atomic>

#include "archive/encodetypes.h"
#include "archive/entry_encoders.h"
#include "kit/heap/heap.h"
#include "platform/fault.h"

using namespace patchtest;

namespace {

// The engine over an archive file, with the given threads (1: every entry on the walk's).
class Engine : public app::CPatchCore
{
public:
    explicit Engine(unsigned threads)
    {
        SetCopyThreads(threads);
        m_step = 0x10000;  // progress and pieces smaller than the larger files
    }
    ~Engine() override { m_archive.Close(); }
    // arm, when given, runs once the archive is open, just before the engine starts.
    QSLStatus Apply(World& w, const std::string& arc, app::PatchUi* ui = nullptr, bool durable = false,
                    void (*arm)() = nullptr)
    {
        m_archive.Close();
        m_file.Close();
        if (m_file.Open(arc.c_str(), modeRead | shareRead) != eslErrSuccess || m_archive.Open(&m_file) != eslErrSuccess)
            return 99;
        if (arm)
            arm();
        m_ui = ui;
        SetDurable(durable);
        return ApplyDirectory(EString(w.Root().c_str()));
    }

private:
    ERawFile m_file;
};

// Content that compresses, of the given size, different for each seed.
std::string Content(std::size_t size, unsigned seed)
{
    std::string s;
    std::uint32_t x = seed * 2654435761u + 1;
    while (s.size() < size) {
        x = x * 1103515245u + 12345;
        s += "line " + std::to_string(x >> 20) + (x & 0x100 ? " of the patch\n" : " of the game data\n");
    }
    s.resize(size);
    return s;
}

// n files in two directories, of sizes from empty to several pieces (the engine's step is
// 64 KiB, a pool thread's piece 256 KiB at most), named fNN in the walk's order.
Tree ManyFiles(std::size_t n)
{
    const std::size_t sizes[] = {0, 1, 4000, 70000, 300000, 12345};
    Tree t;
    for (std::size_t i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "%sf%02zu.dat", i % 3 == 2 ? "data/" : "", i);
        t[name] = Content(sizes[i % std::size(sizes)], unsigned(i));
    }
    return t;
}

// The installation the patch goes over: some of its files there already, with logs.
void Install(World& w)
{
    w.Put("f00.dat", "old 0");
    w.Put("data/f02.dat", "old 2");
    w.PutLog("uninst.log", w.LogPath(), {"f00.dat"});
    w.PutLog("data/uninst.log", w.LogPath("data"), {"f02.dat"});
}

// A text with the installation directory (each world has its own on Windows) put as <root>.
std::string Placed(World& w, std::string text)
{
    for (const std::string& root : {w.Root(), w.LogPath()})
        for (std::size_t at; (at = text.find(root)) != std::string::npos;)
            text.replace(at, root.size(), "<root>");
    return text;
}

// The installation's files, logs included, comparable between worlds.
std::map<std::string, std::string> State(World& w)
{
    std::map<std::string, std::string> out = Snapshot(w);
    for (auto& kv : out)
        kv.second = Placed(w, kv.second);
    return out;
}

std::atomic<std::uint32_t> g_calls[int(plat::FaultOp::Count_)];
void CountCall(plat::FaultOp op) { ++g_calls[int(op)]; }
void ResetCounts()
{
    for (std::atomic<std::uint32_t>& c : g_calls)
        c = 0;
}

// Flips one byte in the stored body of each named entry of the archive file's root.
void Damage(const std::string& arc, const std::set<std::string>& names)
{
    std::string bytes = testutil::ReadFile(arc);
    {
        ERawFile file;
        ASSERT_EQ(file.Open(arc.c_str(), modeRead | shareRead), eslErrSuccess);
        QRISAArchive a;
        ASSERT_EQ(a.Open(&file), eslErrSuccess);
        const QRISAArchive::EDirectory* root = a.GetCurrentDirectory();
        std::size_t found = 0;
        for (std::uint32_t i = 0; i < root->GetCount(); ++i) {
            if (!names.count(root->GetInfo(i)->GetName()))
                continue;
            std::uint64_t start = 0, length = 0;
            ASSERT_TRUE(a.GetEntryRecordAt(i, &start, &length));
            ASSERT_GT(length, 8u);
            bytes[std::size_t(start + length / 2)] ^= 0x5A;
            ++found;
        }
        ASSERT_EQ(found, names.size());
    }
    testutil::WriteFile(arc, bytes);
}

}  // namespace

// The pool takes every encoded kind that decodes from its own bytes; a delta entry, which
// needs the installed file it applies to, stays with the walk, and so do raw entries and
// kinds the table does not know.
TEST(DecodePool, TakesTheKindsThatDecodeAlone)
{
    std::size_t n = 0;
    const archive::EncodeType* rows = archive::EncodeTypes(&n);
    for (std::size_t i = 0; i < n; ++i) {
        SCOPED_TRACE(rows[i].name);
        const bool alone = rows[i].value != archive::kEncodeRaw && rows[i].value != archive::kEncodeDelta;
        EXPECT_EQ(app::DecodesAlone(rows[i].value), alone);
    }
    EXPECT_FALSE(app::DecodesAlone(archive::kEncodeDelta));
    EXPECT_FALSE(app::DecodesAlone(0x12345678));
}

TEST(DecodePool, StagesByteForByteWhatOneThreadStages)
{
    const Tree tree = ManyFiles(24);
    // Three files in four encoded, the rest raw: the walk copies those between the pool's jobs.
    std::set<std::string> encoded;
    std::size_t k = 0;
    for (const auto& kv : tree)
        if (k++ % 4 != 0)
            encoded.insert(kv.first);
    for (std::uint32_t type : {QRISAArchive::etQrisaN, QRISAArchive::etQrisaNCrypt32, QRISAArchive::etQrisaNBSHF,
                               QRISAArchive::etBSHF, QRISAArchive::etCrypt32, archive::kEncodeKlz}) {
        SCOPED_TRACE(archive::FindEncodeType(type)->name);
        QRISACodecEntryEncoder encoder(*archive::FindEncodeType(type));
        std::map<std::string, std::string> serial;
        for (unsigned threads : {1u, 3u, 8u}) {
            SCOPED_TRACE(threads);
            World w;
            Install(w);
            const std::string arc = w.Scratch("payload.arc");
            BuildArchive(arc, tree, &encoder, &encoded);
            Engine e(threads);
            ResetCounts();
            plat::FaultSetObserver(CountCall);
            ASSERT_EQ(e.Apply(w, arc), eslErrSuccess) << e.GetFailure();
            plat::FaultReset();
            // Several threads read through handles of their own; one thread needs none.
            if (threads == 1)
                EXPECT_EQ(g_calls[int(plat::FaultOp::Duplicate)], 0u);
            else
                EXPECT_GT(g_calls[int(plat::FaultOp::Duplicate)], 0u);
            for (const auto& kv : tree)
                ASSERT_EQ(w.Get(kv.first), kv.second) << kv.first;
            EXPECT_TRUE(Leftovers(w).empty());
            std::map<std::string, std::string> now = State(w);
            if (threads == 1)
                serial = now;
            else
                EXPECT_TRUE(now == serial);  // logs included
        }
    }
}

TEST(DecodePool, TheFirstFailureInThePlansOrderIsReported)
{
    const Tree tree = ManyFiles(12);
    QRISACodecEntryEncoder encoder(*archive::FindEncodeType(QRISAArchive::etQrisaN));
    // Damaged entries of the root (which the walk meets after data/): the first of each set
    // in the plan's order is the one to be named.
    const std::vector<std::set<std::string>> damaged = {
        {"f03.dat", "f04.dat"}, {"f04.dat", "f09.dat", "f10.dat"}, {"f10.dat"}, {"f09.dat", "f10.dat"}};
    for (const std::set<std::string>& names : damaged) {
        SCOPED_TRACE(*names.begin());
        std::string serialText;
        app::CPatchCore::FailureKind serialKind = app::CPatchCore::FailureKind::None;
        for (unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(threads);
            World w;
            Install(w);
            const std::string arc = w.Scratch("payload.arc");
            BuildArchive(arc, tree, &encoder);
            Damage(arc, names);
            const auto before = Snapshot(w);
            Engine e(threads);
            EXPECT_NE(e.Apply(w, arc), eslErrSuccess);
            EXPECT_NE(e.GetFailure().find(w.Root() + *names.begin() + ": "), std::string::npos) << e.GetFailure();
            EXPECT_EQ(e.GetFailureCause().path, w.Root() + *names.begin());
            EXPECT_TRUE(Snapshot(w) == before);
            EXPECT_TRUE(Leftovers(w).empty());
            if (threads == 1) {
                serialText = Placed(w, e.GetFailure());
                serialKind = e.GetFailureCause().kind;
            } else {
                // In the very words of the walk's thread.
                EXPECT_EQ(Placed(w, e.GetFailure()), serialText);
                EXPECT_EQ(e.GetFailureCause().kind, serialKind);
            }
        }
    }
}

TEST(DecodePool, ACancelMidwayLeavesTheInstallationAsItWas)
{
    struct CancellingUi : app::PatchUi
    {
        void ShowMessage(const char*, std::uint32_t) override {}
        void OnProgress(std::uint64_t done, std::uint64_t total) override
        {
            if (done > total / 4)
                core->RequestCancel();
        }
        app::CPatchCore* core = nullptr;
    };
    World w;
    Install(w);
    const std::string arc = w.Scratch("payload.arc");
    QRISACodecEntryEncoder encoder(*archive::FindEncodeType(QRISAArchive::etQrisaN));
    BuildArchive(arc, ManyFiles(30), &encoder);
    const auto before = Snapshot(w);
    Engine e(4);
    CancellingUi ui;
    ui.core = &e;
    EXPECT_NE(e.Apply(w, arc, &ui), eslErrSuccess);
    EXPECT_EQ(e.GetFailureCause().kind, app::CPatchCore::FailureKind::Interrupted) << e.GetFailure();
    EXPECT_TRUE(e.IsInstallationIntact());
    EXPECT_TRUE(Snapshot(w) == before);
    EXPECT_TRUE(Leftovers(w).empty());
}

namespace {
// One run of the small encoded patch under a fault armed by arm, with four threads: it
// applies whole or leaves the installation as it was, with nothing of its own left.
struct FaultRun
{
    const Tree tree = ManyFiles(7);
    std::map<std::string, std::string> before, after;

    FaultRun()
    {
        World w;
        Install(w);
        before = State(w);
        QSLStatus s = Run(w, nullptr);
        EXPECT_EQ(s, eslErrSuccess);
        after = State(w);
    }
    QSLStatus Run(World& w, void (*arm)(), std::string* failure = nullptr)
    {
        const std::string arc = w.Scratch("payload.arc");
        QRISACodecEntryEncoder encoder(*archive::FindEncodeType(QRISAArchive::etQrisaN));
        BuildArchive(arc, tree, &encoder);
        Engine e(4);
        const QSLStatus s = e.Apply(w, arc, nullptr, true, arm);
        if (failure)
            *failure = e.GetFailure();
        return s;
    }
    // Checks the state after a run that ended with s; true when it applied.
    bool Check(World& w, QSLStatus s, const std::string& failure, const std::string& where)
    {
        if (s == eslErrSuccess) {
            EXPECT_TRUE(State(w) == after) << where;
        } else {
            EXPECT_TRUE(State(w) == before) << where << ": " << failure;
            EXPECT_FALSE(failure.empty()) << where;
        }
        EXPECT_TRUE(Leftovers(w).empty()) << where;
        return s == eslErrSuccess;
    }
};

plat::FaultOp g_op = plat::FaultOp::Open;
std::uint32_t g_nth = 0;
std::uint64_t g_failAt = 0;
}  // namespace

TEST(DecodePool, AFailingCallAnywhereLeavesTheOldOrTheWholeNewInstallation)
{
    FaultRun run;
    const plat::FaultOp ops[] = {plat::FaultOp::Open,   plat::FaultOp::Read,      plat::FaultOp::Write,
                                 plat::FaultOp::Seek,   plat::FaultOp::Size,      plat::FaultOp::Flush,
                                 plat::FaultOp::Remove, plat::FaultOp::Duplicate, plat::FaultOp::StartThread};
    // The calls of a clean run, counted.
    std::uint32_t calls[int(plat::FaultOp::Count_)] = {};
    {
        World w;
        Install(w);
        ResetCounts();
        ASSERT_EQ(run.Run(w, [] { plat::FaultSetObserver(CountCall); }), eslErrSuccess);
        plat::FaultReset();
        for (int k = 0; k < int(plat::FaultOp::Count_); ++k)
            calls[k] = g_calls[k];
    }
    ASSERT_GT(calls[int(plat::FaultOp::Duplicate)], 1u);  // the threads had handles of their own
    int failed = 0;
    for (plat::FaultOp op : ops) {
        for (std::uint32_t n = 1; n <= calls[int(op)]; ++n) {
            World w;
            Install(w);
            g_op = op;
            g_nth = n;
            std::string failure;
            const QSLStatus s = run.Run(
                w, [] { plat::FaultFailNth(g_op, g_nth); }, &failure);
            plat::FaultReset();
            failed += !run.Check(w, s, failure, "op " + std::to_string(int(op)) + " call " + std::to_string(n));
            if (HasFailure())
                return;
        }
    }
    EXPECT_GT(failed, 10);
}

TEST(DecodePool, EveryAllocationFailsInTurn)
{
    FaultRun run;
    int failures = 0;
    for (std::uint64_t n = 1;; ++n) {
        World w;
        Install(w);
        g_failAt = n;
        std::string failure;
        const QSLStatus s = run.Run(
            w, [] { kit::HeapFailNth(g_failAt); }, &failure);
        const std::uint64_t counted = kit::HeapFailNth(0);
        failures += !run.Check(w, s, failure, "allocation " + std::to_string(n));
        if (HasFailure())
            return;
        if (counted < n) {
            EXPECT_EQ(s, eslErrSuccess);  // past the last request nothing failed
            break;
        }
    }
    EXPECT_GT(failures, 20);
}
