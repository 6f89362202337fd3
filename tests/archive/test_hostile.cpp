// Hostile input: malformed directories, lengths beyond their records, and a corruption and
// truncation loop over a writer-made archive; every case must end in a status, not a fault.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "archive/archive.h"
#include "archive/walker.h"
#include "archive/writer.h"
#include "tests/archive/archive_fixture.h"

using namespace archtest;

namespace {

// A root directory whose "DirEntry" body is given as raw bytes, followed by one record.
std::string WithDirEntryBody(const std::string& body)
{
    return Container(Record("DirEntry", body) + Record("filedata", "data"));
}

TEST(HostileDirectory, MalformedDirEntryFailsTheLoad)
{
    const std::string one = EntryBytes(File("a", "data"), 16 + 4 + EntryBytes(File("a", "data"), 0).size());
    struct Case
    {
        const char* what;
        std::string bytes;
    } cases[] = {
        { "no DirEntry record", Container(Record("filedata", U32(0))) },
        { "DirEntry shorter than its count", WithDirEntryBody("\x01\x00") },
        { "count beyond the entries present", WithDirEntryBody(U32(3) + one) },
        { "count of 2^32-1 over one entry", WithDirEntryBody(U32(0xFFFFFFFF) + one) },
        { "count of 2^32-1 over nothing", WithDirEntryBody(U32(0xFFFFFFFF)) },
        { "name length beyond the record", WithDirEntryBody(U32(1) + one.substr(0, 36) + U32(200) + "a") },
        { "name length of 2^32-1", WithDirEntryBody(U32(1) + one.substr(0, 36) + U32(0xFFFFFFFF) + "a") },
        { "extra length beyond the record", WithDirEntryBody(U32(1) + one.substr(0, 32) + U32(0x7FFFFFFF) + "zz") },
        { "DirEntry record header cut", Container(std::string("DirEntry\x10\x00", 10)) },
    };
    for (const Case& c : cases) {
        StringFile f(c.bytes);
        QRISAArchive a;
        EXPECT_EQ(a.Open(&f), eslErrGeneral) << c.what;
        EXPECT_EQ(a.GetCurrentDirectory(), nullptr) << c.what;
        a.Close();
    }
}

TEST(HostileDirectory, EntryCutShortKeepsZerosBeyondTheBody)
{
    // One entry with only nBytes and two bytes of the attribute present.
    StringFile f(WithDirEntryBody(U32(1) + U64(77) + "\x10\x00"));
    QRISAArchive a;
    ASSERT_EQ(a.Open(&f), eslErrSuccess);
    ASSERT_EQ(a.GetCurrentDirectory()->GetCount(), 1u);
    const QRISAArchive::FILE_INFO* e = a.GetCurrentDirectory()->GetInfo(0);
    EXPECT_EQ(e->nBytes, 77u);
    EXPECT_EQ(e->dwAttribute, QRISAArchive::attrDirectory);
    EXPECT_EQ(e->nOffset, 0u);
    EXPECT_EQ(e->dwFileNameLength, 0u);
    EXPECT_STREQ(e->GetName(), "");
    // Its offset points at the "DirEntry" record itself, which is no directory.
    EXPECT_EQ(a.DescendDirectory(""), eslErrGeneral);
    EXPECT_EQ(a.GetCurrentDirectory()->GetCount(), 1u);
}

TEST(HostileDirectory, LengthsBeyondTheFileAreBoundedByIt)
{
    // The entry's record claims 2^62 bytes and the entry 2^40; only the file's bytes exist.
    Entry big = File("big", "");
    big.nBytes = std::int64_t(1) << 40;
    std::string root = Directory({ big });
    std::size_t lengthAt = root.size() - 8;
    std::memcpy(&root[lengthAt], U64(std::uint64_t(1) << 62).data(), 8);
    root += "tail-bytes";
    StringFile f(Container(root));
    QRISAArchive a;
    ASSERT_EQ(a.Open(&f), eslErrSuccess);
    ASSERT_EQ(a.OpenFileEntry("big"), eslErrSuccess);
    EXPECT_EQ(a.GetLargeLength(), std::uint64_t(1) << 40);
    EXPECT_EQ(a.SeekLarge(0, FromEnd), 10u);  // the record ends where the file does
    EXPECT_EQ(a.SeekLarge(-1, FromBegin), 10u);
    a.SeekLarge(0, FromBegin);
    EXPECT_EQ(ReadRest(a), "tail-bytes");
    EXPECT_EQ(a.CloseFileEntry(), eslErrSuccess);

    // An offset far beyond the directory's record finds no record header.
    Entry lost = File("lost", "x");
    std::string dir = Directory({ lost });
    std::memcpy(&dir[16 + 4 + 16], U64(std::uint64_t(1) << 50).data(), 8);
    StringFile g(Container(dir));
    QRISAArchive b;
    ASSERT_EQ(b.Open(&g), eslErrSuccess);
    EXPECT_EQ(b.OpenFileEntry("lost"), eslErrGeneral);
    EXPECT_EQ(b.OpenRelative(u"lost", 0), nullptr);
}

// Walks every directory and reads every entry, the way the patch engine does, with the
// walker's budget so that hostile sharing of directory records cannot make the walk explode.
void WalkEverything(QRISAArchive& a)
{
    struct Reader : archive::WalkVisitor
    {
        QRISAArchive& a;
        char buf[4096];
        explicit Reader(QRISAArchive& archive) : a(archive) {}
        archive::WalkAction OnFile(const QRISAArchive::FILE_INFO& e, const std::string&) override
        {
            std::unique_ptr<QSLFileObject> rel(a.OpenRelative(EWideString(e.GetName()).GetString(), 0));
            if (rel)
                rel->Read(buf, sizeof buf);
            if (a.OpenFileEntry(e.GetName()) != eslErrSuccess)
                return archive::WalkAction::Continue;
            std::uint64_t left = a.GetLargeLength();
            for (int pieces = 0; left && pieces < 64; ++pieces) {
                std::uint32_t n = a.Read(buf, sizeof buf);
                if (n == 0)
                    break;
                left -= n < left ? n : left;
            }
            a.Seek(-3, FromEnd);
            a.Read(buf, 16);
            a.CloseFileEntry();
            return archive::WalkAction::Continue;
        }
    } reader(a);
    archive::ArchiveWalker walker(a);
    walker.SetBudget(archive::ArchiveWalker::kMaxDepth, 2000);
    walker.Walk(reader);
}

std::string WriterFixture()
{
    QRISAArchiveWriter::ENode root(u"", true);
    StringFile small("small content"), medium(std::string(9000, 'm')), empty;
    root.AddFile(u"a.txt", &small);
    root.AddFile(u"\u30EB\u30DF.bin", &medium);
    QRISAArchiveWriter::ENode* sub = root.AddDirectory(u"sub");
    sub->AddFile(u"caf\u00E9", &small);
    sub->AddFile(u"empty", &empty);
    QRISAArchiveWriter::ENode* deep = sub->AddDirectory(u"deep");
    deep->AddFile(u"x", &small);
    sub->AddDirectory(u"void");
    StringFile out;
    QRISAArchiveWriter w;
    EXPECT_EQ(w.Write(out, root), eslErrSuccess);
    return out.Data();
}

TEST(HostileArchive, CorruptionAndTruncationNeverFault)
{
    const std::string good = WriterFixture();
    ASSERT_GT(good.size(), 9000u);
    {
        StringFile f(good);
        QRISAArchive a;
        ASSERT_EQ(a.Open(&f), eslErrSuccess);
        WalkEverything(a);
    }
    // Every cut of the structure-bearing prefix, then scattered cuts.
    for (std::size_t len = 0; len < good.size(); len += (len < 1200 ? 1 : 97)) {
        StringFile f(good.substr(0, len));
        QRISAArchive a;
        if (a.Open(&f) == eslErrSuccess)
            WalkEverything(a);
    }
    // Random byte changes, weighted to the directories and record headers.
    std::mt19937 rng(20240601);
    std::vector<std::size_t> hot;
    for (std::size_t i = 0; i < good.size(); ++i)
        if (i < 1200 || (good.compare(i, 8, "filedata") == 0) || (good.compare(i, 8, "DirEntry") == 0))
            for (std::size_t k = i; k < i + 24 && k < good.size(); ++k)
                hot.push_back(k);
    for (int round = 0; round < 4000; ++round) {
        std::string bad = good;
        int changes = 1 + int(rng() % 6);
        for (int c = 0; c < changes; ++c) {
            std::size_t at = (rng() % 4) ? hot[rng() % hot.size()] : rng() % bad.size();
            switch (rng() % 4) {
            case 0: bad[at] = char(rng()); break;
            case 1: bad[at] = char(0xFF); break;
            case 2: bad[at] = char(bad[at] ^ (1 << (rng() % 8))); break;
            default: bad[at] = 0; break;
            }
        }
        if (round % 5 == 0)
            bad.resize(rng() % bad.size());
        StringFile f(bad);
        QRISAArchive a;
        if (a.Open(&f) == eslErrSuccess)
            WalkEverything(a);
    }
}

}  // namespace
