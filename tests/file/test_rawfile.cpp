// ERawFile over the system's files: open modes, seeks, truncation, duplicates, relative opens.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "file/rawfile.h"
#include "platform/fault.h"
#include "tests/support/testutil.h"

using testutil::TempDir;

TEST(ERawFile, OpenModesCreateEmptyAndRefuseMissing)
{
    TempDir dir;
    std::string path = dir / "a.bin";
    testutil::WriteFile(path, "0123456789");
    ERawFile f;
    ASSERT_EQ(f.Open(path.c_str(), 5), eslErrSuccess);  // create + write empties it
    EXPECT_EQ(f.GetOpenMode(), 5u);
    EXPECT_EQ(f.GetLength(), 0u);
    f.Close();
    EXPECT_EQ(testutil::ReadFile(path), "");

    std::string missing = dir / "missing.bin";
    for (std::uint32_t mode : {6u, 0x12u}) {
        ERawFile g;
        EXPECT_EQ(g.Open(missing.c_str(), mode), eslErrGeneral);
        EXPECT_FALSE(g.IsOpen());
        EXPECT_EQ(g.GetOpenMode(), 0u);
        EXPECT_EQ(g.Read(nullptr, 0), 0u);
    }
    ERawFile e;
    EXPECT_EQ(e.Open("", 0x12), eslErrGeneral);
    EXPECT_EQ(e.Open(nullptr, 0x12), eslErrGeneral);
    EXPECT_EQ(e.Open("Q:\\x", 0x12), eslErrGeneral);  // a drive letter that names no drive
    EXPECT_EQ(e.Open(dir.Path().c_str(), 0x12), eslErrGeneral);  // a directory is not a file
}

TEST(ERawFile, SeekReadAndTruncate)
{
    TempDir dir;
    std::string path = dir / "b.bin";
    testutil::WriteFile(path, std::string(100, 'x'));
    ERawFile f;
    ASSERT_EQ(f.Open(path.c_str(), modeRead | modeWrite), eslErrSuccess);
    EXPECT_EQ(f.Seek(-1, FromBegin), 0u);  // refused by the system
    EXPECT_EQ(f.Seek(0, FromEnd), 100u);
    char buf[16];
    EXPECT_EQ(f.Read(buf, sizeof buf), 0u);
    EXPECT_EQ(f.SeekLarge(0, FromBegin), 0u);
    EXPECT_EQ(f.Write("0123456789", 10), 10u);
    EXPECT_EQ(f.GetLargePosition(), 10u);
    EXPECT_EQ(f.SetEndOfFile(), eslErrSuccess);
    EXPECT_EQ(f.GetLargeLength(), 10u);
    f.Close();
    EXPECT_EQ(testutil::ReadFile(path), "0123456789");
}

TEST(ERawFile, DuplicatePositions)
{
    TempDir dir;
    std::string path = dir / "c.bin";
    testutil::WriteFile(path, "abcdef");
    ERawFile r;
    ASSERT_EQ(r.Open(path.c_str(), 0x12), eslErrSuccess);
    r.Seek(3, FromBegin);
    QSLFileObject* d = r.Duplicate();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->GetClassName(), "ERawFile");
    EXPECT_EQ(d->GetPosition(), 0u);  // reopened by path: a position of its own
    char c = 0;
    EXPECT_EQ(d->Read(&c, 1), 1u);
    EXPECT_EQ(c, 'a');
    EXPECT_EQ(r.GetPosition(), 3u);
    delete d;

    ERawFile w;  // write-only: the copy shares the handle's position
    ASSERT_EQ(w.Open((dir / "d.bin").c_str(), 5), eslErrSuccess);
    w.Write("12345", 5);
    QSLFileObject* dw = w.Duplicate();
    ASSERT_NE(dw, nullptr);
    EXPECT_EQ(dw->GetPosition(), 5u);
    dw->Write("6", 1);
    EXPECT_EQ(w.GetPosition(), 6u);
    delete dw;
}

TEST(ERawFile, SharingWithinTheProcess)
{
    TempDir dir;
    std::string path = dir / "s.bin";
    testutil::WriteFile(path, "x");
    ERawFile log;
    ASSERT_EQ(log.Open(path.c_str(), 6), eslErrSuccess);  // read/write, unshared
    ERawFile other;
    EXPECT_EQ(other.Open(path.c_str(), 0x12), eslErrGeneral);
    log.Close();
    ASSERT_EQ(other.Open(path.c_str(), 0x12), eslErrSuccess);
    ERawFile reader2;
    EXPECT_EQ(reader2.Open(path.c_str(), 0x12), eslErrSuccess);  // both share reading
    ERawFile writer;
    EXPECT_EQ(writer.Open(path.c_str(), 6), eslErrGeneral);
}

TEST(ERawFile, InjectedFailuresShowAsShortCounts)
{
    TempDir dir;
    ERawFile f;
    ASSERT_EQ(f.Open((dir / "f.bin").c_str(), 5), eslErrSuccess);
    plat::FaultFailNth(plat::FaultOp::Write, 2);
    EXPECT_EQ(f.Write("ab", 2), 2u);
    EXPECT_EQ(f.Write("cd", 2), 0u);
    EXPECT_EQ(f.Write("ef", 2), 2u);
    plat::FaultReset();
}

TEST(JoinPath, Rules)
{
    struct Case
    {
        const char16_t* base;
        const char16_t* name;
        const char16_t* joined;
    } cases[] = {
        {u"C:\\game\\", u"data\\a.bin", u"C:\\game\\data\\a.bin"},
        {u"C:\\game\\", u"\\a.bin", u"C:\\a.bin"},
        {u"C:\\game\\", u"D:\\a.bin", u"D:\\a.bin"},
        {u"C:\\game\\", u"", u"C:\\game\\"},
        {u"C:\\game", u"x", u"C:\\game\\x"},
        {u"", u"x", u"x"},
        {u"rel\\dir", u"/y", u"/y"},  // no drive prefix: the name alone
    };
    for (const auto& c : cases)
        EXPECT_EQ(kitJoinPath(EWideString(c.base), c.name), EWideString(c.joined));
}

TEST(ERawFile, OpenRelativeUsesTheDirectoryOfTheFullPath)
{
    TempDir dir;
    testutil::WriteFile(dir / "patch.exe", "MZ");
    std::string sub = dir / "data";
    ASSERT_TRUE(plat::MakeDirectory(sub.c_str()));
    testutil::WriteFile(sub + "/a.bin", "A");
    ERawFile f;
    ASSERT_EQ(f.Open((dir / "patch.exe").c_str(), 0x12), eslErrSuccess);
    QSLFileObject* r = f.OpenRelative(u"data/a.bin", 0x12);
    ASSERT_NE(r, nullptr);
    char c = 0;
    EXPECT_EQ(r->Read(&c, 1), 1u);
    EXPECT_EQ(c, 'A');
    delete r;
    EXPECT_EQ(f.OpenRelative(u"", 0x12), nullptr);  // the directory itself
    EXPECT_EQ(f.OpenRelative(u"nothing.bin", 0x12), nullptr);
}

TEST(ERawFile, CopyFromTakesARangeOfAnotherFile)
{
    TempDir dir;
    std::string data;
    for (int i = 0; i < 5000; ++i)
        data += char('a' + i % 23);
    testutil::WriteFile(dir / "image.bin", data);
    ERawFile image, out;
    ASSERT_EQ(image.Open((dir / "image.bin").c_str(), 0x12), eslErrSuccess);
    ASSERT_EQ(out.Open((dir / "out.bin").c_str(), 5), eslErrSuccess);
    image.Seek(10, 0);
    EXPECT_EQ(out.Write("<", 1), 1u);
    EXPECT_EQ(out.CopyFrom(image, 1234, 3000), 3000u);
    EXPECT_EQ(out.CopyFrom(image, 4990, 50), 10u);  // the source ends
    EXPECT_EQ(out.CopyFrom(out, 0, 1), 0u);         // not into itself
    EXPECT_EQ(image.GetPosition(), 10u);
    EXPECT_EQ(out.GetPosition(), 3011u);
    plat::FaultFailNth(plat::FaultOp::Copy, 1);
    EXPECT_EQ(out.CopyFrom(image, 0, 10), 0u);
    plat::FaultReset();
    out.Close();
    EXPECT_EQ(testutil::ReadFile(dir / "out.bin"), "<" + data.substr(1234, 3000) + data.substr(4990));
}

// The position is followed through every call, so that queries and seeks to a known place
// cost no system call; after a failed call it is asked for again.
TEST(ERawFile, PositionIsFollowedWithoutAskingTheSystem)
{
    TempDir dir;
    std::string data;
    for (int i = 0; i < 100; ++i)
        data += char('A' + i % 26);
    testutil::WriteFile(dir / "p.bin", data);
    testutil::WriteFile(dir / "src.bin", "0123456789");
    ERawFile f, src;
    ASSERT_EQ(f.Open((dir / "p.bin").c_str(), modeRead | modeWrite), eslErrSuccess);
    ASSERT_EQ(src.Open((dir / "src.bin").c_str(), 0x12), eslErrSuccess);
    static std::uint32_t seeks;
    seeks = 0;
    plat::FaultSetObserver([](plat::FaultOp op) { seeks += op == plat::FaultOp::Seek; });
    char buf[8] = {};
    EXPECT_EQ(f.Read(buf, sizeof buf), sizeof buf);
    EXPECT_EQ(f.GetLargePosition(), 8u);
    EXPECT_EQ(f.Seek(8, FromBegin), 8u);
    EXPECT_EQ(f.Seek(0, FromCurrent), 8u);
    EXPECT_EQ(seeks, 0u);
    // A read that fails moves nothing (the position is asked for again); the next read
    // continues where the file stands.
    plat::FaultFailNth(plat::FaultOp::Read, 1);
    EXPECT_EQ(f.Read(buf, 2), 0u);
    EXPECT_EQ(f.GetLargePosition(), 8u);
    EXPECT_EQ(f.Read(buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), data.substr(8, 2));
    EXPECT_EQ(f.Write("xyz", 3), 3u);
    EXPECT_EQ(f.GetLargePosition(), 13u);
    EXPECT_EQ(f.CopyFrom(src, 4, 4), 4u);
    EXPECT_EQ(f.GetLargePosition(), 17u);
    EXPECT_EQ(src.GetLargePosition(), 0u);
    // A move to a known place is only noted: reads from there are positioned reads, and
    // the system's position is set only before a call that works at it (a write, a
    // truncation). A move before the start is refused and leaves the position.
    seeks = 0;
    EXPECT_EQ(f.Seek(20, FromBegin), 20u);
    plat::FaultFailNth(plat::FaultOp::Read, 1);
    EXPECT_EQ(f.Read(buf, 3), 0u);
    EXPECT_EQ(f.GetLargePosition(), 20u);
    EXPECT_EQ(f.Read(buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), data.substr(20, 3));
    EXPECT_EQ(f.Seek(-1, FromBegin), 0u);
    EXPECT_EQ(f.Seek(-24, FromCurrent), 0u);
    EXPECT_EQ(f.GetLargePosition(), 23u);
    EXPECT_EQ(f.Seek(-23, FromCurrent), 0u);
    EXPECT_EQ(f.Read(buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), data.substr(0, 2));
    EXPECT_EQ(seeks, 0u);
    // A write whose catching up fails writes nothing and keeps the position.
    EXPECT_EQ(f.Seek(15, FromBegin), 15u);
    plat::FaultFailNth(plat::FaultOp::Seek, 1);
    EXPECT_EQ(f.Write("!!", 2), 0u);
    EXPECT_EQ(f.GetLargePosition(), 15u);
    EXPECT_EQ(f.Write("!!", 2), 2u);
    EXPECT_EQ(f.GetLargePosition(), 17u);
    EXPECT_EQ(f.SetEndOfFile(), eslErrSuccess);
    EXPECT_EQ(seeks, 2u);  // the failed catch-up and the one before the write
    plat::FaultSetObserver(nullptr);
    plat::FaultReset();
    f.Close();
    EXPECT_EQ(testutil::ReadFile(dir / "p.bin"), data.substr(0, 10) + "xyz45!!");
}

// A reader for another thread never moves the original's position, nor the original its own,
// whichever way each of them reads and seeks; it is refused writes, and it reads the very
// file open, not whatever is put at the name later.
TEST(ERawFile, ReaderForAnotherThreadKeepsItsOwnPosition)
{
    TempDir dir;
    std::string path = dir / "image.bin";
    std::string bytes;
    for (int i = 0; i < 4096; ++i)
        bytes += char('A' + i % 26);
    testutil::WriteFile(path, bytes);
    ERawFile f;
    ASSERT_EQ(f.Open(path.c_str(), modeRead | shareRead), eslErrSuccess);
    char buf[8] = {};
    ASSERT_EQ(f.Read(buf, 3), 3u);  // the original stands at 3
    std::unique_ptr<ERawFile> r(f.DuplicateForReads());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->GetLargePosition(), 0u);
    EXPECT_EQ(r->SeekLarge(1000, FromBegin), 1000u);
    ASSERT_EQ(r->Read(buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), bytes.substr(1000, 4));
    // The original reads on from where it stood, by a plain read and after a system seek.
    ASSERT_EQ(f.Read(buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), bytes.substr(3, 2));
    EXPECT_EQ(f.SeekLarge(-10, FromEnd), 4086u);
    ASSERT_EQ(f.Read(buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), bytes.substr(4086, 2));
    // ... and the reader from where it stood.
    EXPECT_EQ(r->GetLargePosition(), 1004u);
    ASSERT_EQ(r->Read(buf, 2), 2u);
    EXPECT_EQ(std::string(buf, 2), bytes.substr(1004, 2));
    EXPECT_EQ(r->SeekLarge(-4, FromEnd), 4092u);
    ASSERT_EQ(r->Read(buf, 8), 4u);
    EXPECT_EQ(std::string(buf, 4), bytes.substr(4092, 4));
    EXPECT_EQ(r->SeekLarge(-5000, FromEnd), 0u);  // before the start: refused
    EXPECT_EQ(r->GetLargePosition(), 4096u);
    EXPECT_EQ(r->Write("x", 1), 0u);
    EXPECT_EQ(r->GetLargeLength(), 4096u);
    // Read after the original is gone: the reader holds the file itself.
    f.Close();
    ASSERT_EQ(r->SeekLarge(26, FromBegin), 26u);
    ASSERT_EQ(r->Read(buf, 1), 1u);
    EXPECT_EQ(buf[0], 'A');
    // A refused handle is no reader.
    ASSERT_EQ(f.Open(path.c_str(), modeRead | shareRead), eslErrSuccess);
    plat::FaultFailNth(plat::FaultOp::Duplicate, 1);
    EXPECT_EQ(f.DuplicateForReads(), nullptr);
    plat::FaultReset();
}
