// The archive walker: listing order and paths, the visitor's choices, its budget, and the
// archive's current directory restored whatever ends the walk.
#include <gtest/gtest.h>

#include "archive/walker.h"
#include "tests/archive/archive_fixture.h"

using namespace archtest;

namespace {

// Records what the walk shows, and answers with a chosen action at a chosen path.
struct Trace : archive::WalkVisitor
{
    std::vector<std::string> seen;
    std::string actAt;
    archive::WalkAction action = archive::WalkAction::Continue;
    int depth = 0;

    archive::WalkAction Answer(const std::string& path) { return path == actAt ? action : archive::WalkAction::Continue; }
    archive::WalkAction OnFile(const QRISAArchive::FILE_INFO&, const std::string& path) override
    {
        seen.push_back(path);
        return Answer(path);
    }
    archive::WalkAction OnDirectory(const QRISAArchive::FILE_INFO&, const std::string& path) override
    {
        seen.push_back(path);
        archive::WalkAction a = Answer(path);
        if (a == archive::WalkAction::Continue)
            ++depth;
        return a;
    }
    void OnLeave() override
    {
        --depth;
        seen.push_back("<");
    }
};

std::string Tree()
{
    return Container(Directory({File("a", "1"), Dir("d", {File("x", "2"), Dir("e", {File("y", "3")})}), File("z", "4")}));
}

// A root whose two directory entries point at the same record.
std::string Shared()
{
    std::string inner = Directory({File("x", "1")});
    Entry a = Dir("a", {}), b = Dir("b", {});
    std::size_t listBytes = 16 + 4 + EntryBytes(a, 0).size() + EntryBytes(b, 0).size();
    std::string list = U32(2) + EntryBytes(a, listBytes) + EntryBytes(b, listBytes);
    return Container(Record("DirEntry", list) + Record("filedata", inner));
}

// A chain of n nested directories "d", with one file at the bottom.
std::string Nested(int n)
{
    std::vector<Entry> level = {File("f", "x")};
    for (int i = 0; i < n; ++i)
        level = {Dir("d", level)};
    return Container(Directory(level));
}

}  // namespace

TEST(Walker, VisitsInListingOrderAndHonoursSkipAndStop)
{
    struct Case
    {
        const char* actAt;
        archive::WalkAction action;
        QSLStatus status;
        std::vector<std::string> seen;
    } cases[] = {
        {"", archive::WalkAction::Continue, eslErrSuccess,
         {"a", "d\\", "d\\e\\", "d\\e\\y", "<", "d\\x", "<", "z"}},
        {"d\\", archive::WalkAction::Skip, eslErrSuccess, {"a", "d\\", "z"}},
        {"d\\x", archive::WalkAction::Stop, eslErrGeneral, {"a", "d\\", "d\\e\\", "d\\e\\y", "<", "d\\x", "<"}},
        {"d\\e\\", archive::WalkAction::Stop, eslErrGeneral, {"a", "d\\", "d\\e\\", "<"}},
    };
    for (const Case& c : cases) {
        StringFile f(Tree());
        QRISAArchive a;
        ASSERT_EQ(a.Open(&f), eslErrSuccess);
        archive::ArchiveWalker w(a);
        Trace t;
        t.actAt = c.actAt;
        t.action = c.action;
        EXPECT_EQ(w.Walk(t), c.status) << c.actAt;
        EXPECT_EQ(t.seen, c.seen) << c.actAt;
        EXPECT_EQ(t.depth, 0) << c.actAt;  // every entered directory was left
        EXPECT_EQ(Names(a), (std::vector<std::string>{"a", "d", "z"})) << c.actAt;
        if (c.status != eslErrSuccess) {
            EXPECT_EQ(w.Problem(), archive::WalkProblem::Stopped);
            EXPECT_EQ(w.ProblemPath(), c.actAt);
        }
    }
}

TEST(Walker, BudgetRefusesDeepNestingManyEntriesAndSharedRecords)
{
    struct Case
    {
        const char* what;
        std::string bytes;
        std::uint32_t maxDepth;
        std::uint64_t maxEntries;
        archive::WalkProblem problem;
        std::string path;
    } cases[] = {
        {"nesting at the limit", Nested(3), 4, 100, archive::WalkProblem::None, ""},
        {"nesting one beyond", Nested(4), 4, 100, archive::WalkProblem::TooDeep, "d\\d\\d\\d\\"},
        {"entries at the limit", Tree(), 256, 6, archive::WalkProblem::None, ""},
        {"entries one beyond", Tree(), 256, 5, archive::WalkProblem::TooManyEntries, "z"},
        {"shared directory record", Shared(), 256, 100, archive::WalkProblem::SharedRecord, "b\\"},
        {"default budget, deep chain", Nested(300), archive::ArchiveWalker::kMaxDepth,
         archive::ArchiveWalker::kMaxEntries, archive::WalkProblem::TooDeep, ""},
    };
    for (const Case& c : cases) {
        StringFile f(c.bytes);
        QRISAArchive a;
        ASSERT_EQ(a.Open(&f), eslErrSuccess) << c.what;
        std::vector<std::string> rootNames = Names(a);
        archive::ArchiveWalker w(a);
        w.SetBudget(c.maxDepth, c.maxEntries);
        Trace t;
        EXPECT_EQ(w.Walk(t), c.problem == archive::WalkProblem::None ? eslErrSuccess : eslErrGeneral) << c.what;
        EXPECT_EQ(w.Problem(), c.problem) << c.what;
        if (!c.path.empty()) {
            EXPECT_EQ(w.ProblemPath(), c.path) << c.what;
        }
        EXPECT_EQ(t.depth, 0) << c.what;
        EXPECT_EQ(Names(a), rootNames) << c.what;
    }
}

// Names equal as the archive compares them are kept side by side in a listing; the walk shows
// one entry per name, the last stored, at every level, and hands over the archive's own
// entries (the visitor sees the same content and sizes a name-keyed listing would give).
TEST(Walker, EqualNamesShowTheLastStoredEntryOnce)
{
    struct Sizes : Trace
    {
        std::vector<std::uint64_t> sizes;
        const QRISAArchive* archive = nullptr;
        bool own = true;
        archive::WalkAction OnFile(const QRISAArchive::FILE_INFO& e, const std::string& path) override
        {
            sizes.push_back(e.nBytes);
            const QRISAArchive::EDirectory* d = archive->GetCurrentDirectory();
            bool found = false;
            for (std::uint32_t i = 0; i < d->GetCount(); ++i)
                found = found || d->GetInfo(i) == &e;
            own = own && found;
            return Trace::OnFile(e, path);
        }
    };
    StringFile f(Container(Directory({File("same", "1"), File("SAME", "22"), File("Same", "333"),
                                      Dir("d", {File("x", "4444"), File("X", "55555"), File("y", "6")}),
                                      File("z", "77")})));
    QRISAArchive a;
    ASSERT_EQ(a.Open(&f), eslErrSuccess);
    archive::ArchiveWalker w(a);
    Sizes t;
    t.archive = &a;
    EXPECT_EQ(w.Walk(t), eslErrSuccess);
    EXPECT_EQ(t.seen, (std::vector<std::string>{"d\\", "d\\X", "d\\y", "<", "Same", "z"}));
    EXPECT_EQ(t.sizes, (std::vector<std::uint64_t>{5, 1, 3, 2}));
    EXPECT_TRUE(t.own);
}

// A visitor that moves the archive to another directory ends the walk instead of leaving the
// walk to read a listing the archive no longer holds.
TEST(Walker, VisitorThatLeavesTheDirectoryEndsTheWalk)
{
    struct Wanderer : Trace
    {
        QRISAArchive* archive = nullptr;
        archive::WalkAction OnFile(const QRISAArchive::FILE_INFO& e, const std::string& path) override
        {
            if (path == "d\\x")
                archive->AscendDirectory();
            return Trace::OnFile(e, path);
        }
    };
    StringFile f(Tree());
    QRISAArchive a;
    ASSERT_EQ(a.Open(&f), eslErrSuccess);
    archive::ArchiveWalker w(a);
    Wanderer t;
    t.archive = &a;
    EXPECT_EQ(w.Walk(t), eslErrGeneral);
    EXPECT_EQ(w.Problem(), archive::WalkProblem::CannotList);
    EXPECT_EQ(w.ProblemPath(), "d\\");
    EXPECT_EQ(t.seen, (std::vector<std::string>{"a", "d\\", "d\\e\\", "d\\e\\y", "<", "d\\x", "<"}));
}
