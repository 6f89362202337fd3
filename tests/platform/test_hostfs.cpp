// Host file-system calls: listing and examining a tree, the calls relative to an open
// directory (never following a link there), times, and every call failing on demand.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/hostfs.h"
#include "tests/support/testutil.h"

namespace host = plat::host;

namespace {

std::vector<std::string> Sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// The bytes of a host file, read through the calls under test.
std::string ReadBack(const std::string& path)
{
    const host::Handle h = host::OpenRead(path);
    if (h == host::kInvalid)
        return "<cannot open>";
    std::string data;
    char buf[3];  // small pieces: several reads, then the 0-byte read at the end
    for (std::uint32_t got = 0; host::Read(h, buf, sizeof buf, &got) && got > 0;)
        data.append(buf, got);
    host::Close(h);
    return data;
}

}  // namespace

TEST(HostFs, ListsAndExaminesATree)
{
    testutil::TempDir dir;
    ASSERT_TRUE(host::MakeDirectories(dir / "sub"));
    ASSERT_TRUE(testutil::WriteFile(dir / "five", "12345"));
    ASSERT_TRUE(testutil::WriteFile(dir / "sub" + "/x", ""));
    std::vector<std::string> want = { "five", "sub" };
#ifndef _WIN32
    std::filesystem::create_directory_symlink("sub", dir / "link");
    std::filesystem::create_symlink("missing", dir / "dangling");
    want = { "dangling", "five", "link", "sub" };
#endif
    std::vector<std::string> names;
    ASSERT_TRUE(host::ListDirectory(dir.Path(), &names));
    EXPECT_EQ(Sorted(names), want);

    host::Info file, sub;
    ASSERT_TRUE(host::GetInfo(dir / "five", &file));
    EXPECT_EQ(file.kind, host::Kind::File);
    EXPECT_FALSE(file.link);
    EXPECT_EQ(file.size, 5u);
    ASSERT_TRUE(host::GetInfo(dir / "sub", &sub));
    EXPECT_EQ(sub.kind, host::Kind::Directory);
    EXPECT_FALSE(sub.device == file.device && sub.inode == file.inode);
#ifndef _WIN32
    host::Info link;
    ASSERT_TRUE(host::GetInfo(dir / "link", &link));
    EXPECT_EQ(link.kind, host::Kind::Directory);
    EXPECT_TRUE(link.link);
    EXPECT_TRUE(link.device == sub.device && link.inode == sub.inode);  // the same directory
    EXPECT_FALSE(host::GetInfo(dir / "dangling", &link));
#endif
    EXPECT_FALSE(host::GetInfo(dir / "none", &file));
    EXPECT_FALSE(host::ListDirectory(dir / "none", &names));
    EXPECT_FALSE(host::ListDirectory(dir / "five", &names));
    EXPECT_FALSE(host::LastErrorText().empty());

    // Nested directories are made with their parents; a file in the way fails.
    EXPECT_TRUE(host::MakeDirectories(dir / "a/b/c"));
    EXPECT_TRUE(host::MakeDirectories(dir / "a/b/c"));
    ASSERT_TRUE(host::GetInfo(dir / "a/b/c", &sub));
    EXPECT_EQ(sub.kind, host::Kind::Directory);
    EXPECT_FALSE(host::MakeDirectories(dir / "five"));
    EXPECT_FALSE(host::MakeDirectories(dir / "five/below"));
}

TEST(HostFs, CallsInsideAnOpenDirectory)
{
    testutil::TempDir dir;
    const host::Handle root = host::OpenDirectory(dir.Path());
    ASSERT_NE(root, host::kInvalid);

    EXPECT_TRUE(host::MakeDirectoryAt(root, "d"));
    EXPECT_FALSE(host::MakeDirectoryAt(root, "d"));
    EXPECT_EQ(host::LastError(), host::Error::Exists);
    const host::Handle d = host::OpenDirectoryAt(root, "d");
    ASSERT_NE(d, host::kInvalid);

    // A new file only: a second create of the same name is refused as taken.
    const host::Handle f = host::CreateNewAt(d, "t");
    ASSERT_NE(f, host::kInvalid);
    EXPECT_TRUE(host::WriteAll(f, "new content", 11));
    EXPECT_TRUE(host::SetTime(f, 981173106));  // 2001-02-03 04:05:06 UTC
    EXPECT_TRUE(host::Close(f));
    EXPECT_EQ(host::CreateNewAt(d, "t"), host::kInvalid);
    EXPECT_EQ(host::LastError(), host::Error::Exists);

    // The rename replaces an existing target; the temporary name is gone.
    ASSERT_TRUE(testutil::WriteFile(dir / "d/target", "old"));
    EXPECT_TRUE(host::ReplaceAt(d, "t", "target"));
    EXPECT_EQ(ReadBack(dir / "d/target"), "new content");
    host::Info info;
    ASSERT_TRUE(host::GetInfo(dir / "d/target", &info));
    EXPECT_EQ(info.modified, 981173106);
    EXPECT_FALSE(host::GetInfo(dir / "d/t", &info));

    // A file is no directory to open.
    EXPECT_EQ(host::OpenDirectoryAt(d, "target"), host::kInvalid);
    EXPECT_EQ(host::LastError(), host::Error::NotADirectory);
    EXPECT_TRUE(host::RemoveAt(d, "target"));
    EXPECT_FALSE(host::GetInfo(dir / "d/target", &info));
    EXPECT_FALSE(host::RemoveAt(d, "target"));

    EXPECT_TRUE(host::SetTime(d, 1276070950));  // directories take times too
    EXPECT_TRUE(host::Close(d));
    ASSERT_TRUE(host::GetInfo(dir / "d", &info));
    EXPECT_EQ(info.modified, 1276070950);
#ifndef _WIN32
    // A link in place of a directory or of a new file is never followed.
    std::filesystem::create_directory_symlink(dir / "d", dir / "ld");
    EXPECT_EQ(host::OpenDirectoryAt(root, "ld"), host::kInvalid);
    EXPECT_EQ(host::LastError(), host::Error::NotADirectory);
    std::filesystem::create_symlink(dir / "d/made-through-link", dir / "lf");
    EXPECT_EQ(host::CreateNewAt(root, "lf"), host::kInvalid);
    EXPECT_FALSE(host::GetInfo(dir / "d/made-through-link", &info));
#endif
    EXPECT_TRUE(host::Close(root));
}

TEST(HostFs, ReadsSeeksAndSizes)
{
    testutil::TempDir dir;
    ASSERT_TRUE(testutil::WriteFile(dir / "f", "0123456789"));
    EXPECT_EQ(ReadBack(dir / "f"), "0123456789");
    const host::Handle h = host::OpenRead(dir / "f");
    ASSERT_NE(h, host::kInvalid);
    std::uint64_t size = 0, pos = 0;
    ASSERT_TRUE(host::GetSize(h, &size));
    EXPECT_EQ(size, 10u);
    ASSERT_TRUE(host::Seek(h, -3, plat::kSeekEnd, &pos));
    EXPECT_EQ(pos, 7u);
    char buf[8];
    std::uint32_t got = 0;
    ASSERT_TRUE(host::Read(h, buf, sizeof buf, &got));
    EXPECT_EQ(std::string(buf, got), "789");
    EXPECT_FALSE(host::Seek(h, -20, plat::kSeekCurrent, &pos));
    host::Close(h);
    EXPECT_EQ(host::OpenRead(dir / "none"), host::kInvalid);
}

// Every call can be made to fail as the system would, and then says so.
TEST(HostFs, EachCallFailsOnDemand)
{
    testutil::TempDir dir;
    ASSERT_TRUE(testutil::WriteFile(dir / "f", "abc"));
    ASSERT_TRUE(host::MakeDirectories(dir / "d"));
    const host::Handle root = host::OpenDirectory(dir.Path());
    const host::Handle file = host::OpenRead(dir / "f");
    ASSERT_NE(root, host::kInvalid);
    ASSERT_NE(file, host::kInvalid);
    host::Info info;
    std::vector<std::string> names;
    char buf[4];
    std::uint32_t got = 0;
    std::uint64_t n = 0;
    struct Case
    {
        const char* name;
        plat::FaultOp op;
        std::function<bool()> call;
    } const cases[] = {
        { "GetInfo", plat::FaultOp::FileInfo, [&] { return host::GetInfo(dir / "f", &info); } },
        { "ListDirectory", plat::FaultOp::ListDirectory, [&] { return host::ListDirectory(dir.Path(), &names); } },
        { "MakeDirectories", plat::FaultOp::MakeDirectory, [&] { return host::MakeDirectories(dir / "m"); } },
        { "MakeDirectoryAt", plat::FaultOp::MakeDirectory, [&] { return host::MakeDirectoryAt(root, "m2"); } },
        { "OpenRead", plat::FaultOp::Open,
          [&] {
              const host::Handle h = host::OpenRead(dir / "f");
              host::Close(h);
              return h != host::kInvalid;
          } },
        { "OpenDirectoryAt", plat::FaultOp::Open,
          [&] {
              const host::Handle h = host::OpenDirectoryAt(root, "d");
              host::Close(h);
              return h != host::kInvalid;
          } },
        { "Read", plat::FaultOp::Read, [&] { return host::Read(file, buf, sizeof buf, &got); } },
        { "Seek", plat::FaultOp::Seek, [&] { return host::Seek(file, 0, plat::kSeekBegin, &n); } },
        { "GetSize", plat::FaultOp::Size, [&] { return host::GetSize(file, &n); } },
        { "SetTime", plat::FaultOp::SetTime, [&] { return host::SetTime(root, 0); } },
        { "ReplaceAt", plat::FaultOp::Rename,
          [&] { return testutil::WriteFile(dir / "r", "") && host::ReplaceAt(root, "r", "g"); } },
        { "RemoveAt", plat::FaultOp::Remove,
          [&] { return testutil::WriteFile(dir / "r", "") && host::RemoveAt(root, "r"); } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::FaultFailNth(c.op, 1);
        EXPECT_FALSE(c.call());
        EXPECT_NE(host::LastError(), host::Error::None);
        plat::FaultReset();
        EXPECT_TRUE(c.call());
    }
    host::Close(file);
    host::Close(root);
}
