// Copying a byte range between open files: the kernel path, the buffered fallback and
// their failures.
#include <gtest/gtest.h>

#include <string>

#include "platform/fault.h"
#include "platform/file.h"
#include "tests/support/testutil.h"

namespace {

// Bytes that differ at every offset, so that a range taken from the wrong place shows.
std::string Pattern(std::size_t n)
{
    std::string s(n, '\0');
    std::uint32_t x = 12345;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 24);
    }
    return s;
}

struct Files
{
    testutil::TempDir dir;
    std::string source = Pattern(3 * (1 << 20) + 123);  // more than one buffer's worth
    plat::FileHandle in = plat::kInvalidFile;
    plat::FileHandle out = plat::kInvalidFile;

    Files()
    {
        testutil::WriteFile(dir / "src.bin", source);
        in = plat::FileOpen((dir / "src.bin").c_str(), plat::kAccessRead, plat::kShareRead,
                            plat::Disposition::OpenExisting);
        out = plat::FileOpen((dir / "dst.bin").c_str(), plat::kAccessWrite, 0, plat::Disposition::CreateAlways);
    }
    ~Files()
    {
        plat::FaultReset();
        plat::FileClose(in);
        plat::FileClose(out);
    }
    std::string Output()
    {
        plat::FileClose(out);
        out = plat::kInvalidFile;
        return testutil::ReadFile(dir / "dst.bin");
    }
};

}  // namespace

TEST(FileCopyRange, CopiesTheRangeToTheCurrentPositionBothWays)
{
    struct Case
    {
        std::uint64_t pos, n, expect;
    };
    const std::uint64_t size = 3 * (1 << 20) + 123;
    const Case cases[] = {
        {0, size, size},                         // whole file
        {12345, 2 * (1 << 20) + 7, 2 * (1 << 20) + 7},  // inside, across buffer boundaries
        {size - 10, 100, 10},                    // the source ends first
        {size + 5, 10, 0},                       // starts beyond the end
        {77, 0, 0},                              // nothing
    };
    for (bool kernel : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(kernel ? "kernel " : "buffered ") + std::to_string(c.pos) + "+" +
                         std::to_string(c.n));
            Files f;
            ASSERT_NE(f.in, plat::kInvalidFile);
            ASSERT_NE(f.out, plat::kInvalidFile);
            std::uint64_t pos = 0;
            ASSERT_TRUE(plat::FileSeek(f.in, 42, plat::kSeekBegin, &pos));
            std::uint32_t put = 0;
            ASSERT_TRUE(plat::FileWrite(f.out, "head", 4, &put));
            if (!kernel)
                plat::FaultFailFrom(plat::FaultOp::KernelCopy, 1);
            std::uint64_t done = 99;
            EXPECT_TRUE(plat::FileCopyRange(f.in, c.pos, f.out, c.n, &done));
            EXPECT_EQ(done, c.expect);
            // The target moved past the copy; the source stayed where it was.
            ASSERT_TRUE(plat::FileSeek(f.out, 0, plat::kSeekCurrent, &pos));
            EXPECT_EQ(pos, 4 + c.expect);
            ASSERT_TRUE(plat::FileSeek(f.in, 0, plat::kSeekCurrent, &pos));
            EXPECT_EQ(pos, 42u);
            std::string expect = "head";
            if (c.expect)
                expect += f.source.substr(std::size_t(c.pos), std::size_t(c.expect));
            EXPECT_TRUE(f.Output() == expect);
        }
    }
}

TEST(FileCopyRange, FailuresAreReported)
{
    struct Case
    {
        const char* what;
        plat::FaultOp op;
        std::uint32_t nth;
        bool buffered;
        std::uint64_t maxDone;  // bytes that may have been written before the failure
    } cases[] = {
        {"first step", plat::FaultOp::Copy, 1, false, 0},
        {"buffered second step", plat::FaultOp::Copy, 2, true, 1 << 20},
        {"buffered read", plat::FaultOp::Read, 1, true, 0},
        {"buffered write", plat::FaultOp::Write, 2, true, 1 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Files f;
        if (c.buffered)
            plat::FaultFailFrom(plat::FaultOp::KernelCopy, 1);
        plat::FaultFailNth(c.op, c.nth);
        std::uint64_t done = 0;
        EXPECT_FALSE(plat::FileCopyRange(f.in, 0, f.out, f.source.size(), &done));
        EXPECT_LE(done, c.maxDone);
        EXPECT_EQ(f.Output().size(), done);
    }
}

TEST(FileCopyRange, RefusesHandlesWithoutTheAccess)
{
    Files f;
    std::uint64_t done = 5;
    // Source not readable, target not writable, closed handles.
    EXPECT_FALSE(plat::FileCopyRange(f.out, 0, f.in, 10, &done));
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(plat::FileCopyRange(plat::kInvalidFile, 0, f.out, 10, &done));
    EXPECT_FALSE(plat::FileCopyRange(f.in, 0, plat::kInvalidFile, 10, &done));
    EXPECT_TRUE(f.Output().empty());
}
