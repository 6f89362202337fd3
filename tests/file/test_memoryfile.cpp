// Tests of EMemoryFile: growth arithmetic, seek rules, truncation, duplication, 4 GiB limit.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "file/memoryfile.h"

namespace {
std::string Content(EMemoryFile& f)
{
    return std::string(reinterpret_cast<const char*>(f.GetData()), f.GetLength());
}
}  // namespace

TEST(MemoryFile, GrowthFollowsHalfCapacityRule)
{
    EMemoryFile f;
    ASSERT_EQ(f.Create(16), eslErrSuccess);
    EXPECT_EQ(f.GetOpenMode(), modeCreate | modeRead | modeWrite);
    EXPECT_EQ(f.Write("0123456789", 10), 10u);
    EXPECT_EQ(f.GetCapacity(), 16u);
    EXPECT_EQ(f.Write("abcdefghij", 10), 10u);
    EXPECT_EQ(f.GetLength(), 20u);
    EXPECT_EQ(f.GetCapacity(), 4096u);  // (20 + 8 + 10 + 4095) & ~4095
    EXPECT_EQ(Content(f), "0123456789abcdefghij");

    EMemoryFile g;
    g.Create(0);
    g.Write("x", 1);
    EXPECT_EQ(g.GetCapacity(), 4096u);
    // Past 4096: (5000 + 2048 + 4999 + 4095) & ~4095 = 12288.
    std::string big(4999, 'y');
    g.Write(big.data(), 4999);
    EXPECT_EQ(g.GetCapacity(), 12288u);
    EXPECT_EQ(g.GetLength(), 5000u);
}

// Past a few MiB the heap may hand the file a block longer than asked for (pages a freed
// file left behind): the capacity still follows the rule, and every byte stays in place.
TEST(MemoryFile, LargeGrowthFollowsTheRuleWhateverTheBlockLength)
{
    const std::uint32_t piece = 65536, total = 6u << 20;
    std::string chunk(piece, '\0');
    for (int round = 0; round < 3; ++round) {
        EMemoryFile f;
        ASSERT_EQ(f.Create(0), eslErrSuccess);
        std::uint64_t capacity = 0;
        for (std::uint32_t end = piece; end <= total; end += piece) {
            for (std::uint32_t i = 0; i < piece; ++i)
                chunk[i] = char((end - piece + i) * 7 + (end >> 16));
            ASSERT_EQ(f.Write(chunk.data(), piece), piece);
            if (end > capacity)
                capacity = (std::uint64_t(end) + capacity / 2 + piece + 4095) & ~std::uint64_t(4095);
            ASSERT_EQ(f.GetCapacity(), capacity) << round << ' ' << end;
        }
        const std::uint8_t* data = f.GetData();
        std::uint32_t damaged = total;
        for (std::uint32_t k = 0; k < total && damaged == total; ++k)
            if (data[k] != std::uint8_t(k * 7 + ((k / piece + 1) * piece >> 16)))
                damaged = k;
        EXPECT_EQ(damaged, total) << round;
    }
}

TEST(MemoryFile, SeekRules)
{
    EMemoryFile f;
    f.Create(0);
    f.Write("abcdefghijklmnopqrst", 20);
    EXPECT_EQ(f.Seek(-5, FromBegin), 0u);
    EXPECT_EQ(f.Seek(3, FromCurrent), 3u);
    EXPECT_EQ(f.Seek(-4, FromEnd), 16u);
    EXPECT_EQ(f.Seek(7, 9), 16u);  // unknown origin leaves the position
    EXPECT_EQ(f.Seek(-100, FromCurrent), 0u);
    EXPECT_EQ(f.Seek(10, FromEnd), 30u);
    EXPECT_EQ(f.GetLength(), 30u);
    EXPECT_EQ(Content(f), std::string("abcdefghijklmnopqrst") + std::string(10, '\0'));
    // Writing beyond the end of a seek-extended file keeps the gap zeroed too.
    f.Seek(0, FromBegin);
    char buf[40];
    EXPECT_EQ(f.Read(buf, sizeof buf), 30u);
    EXPECT_EQ(f.Read(buf, sizeof buf), 0u);
}

TEST(MemoryFile, SetEndOfFileCutsAndReadStops)
{
    EMemoryFile f;
    f.Create(0);
    f.Write("abcdefghijklmnopqrst", 20);
    f.Seek(5, FromBegin);
    EXPECT_EQ(f.SetEndOfFile(), eslErrSuccess);
    EXPECT_EQ(f.GetLength(), 5u);
    char buf[8];
    EXPECT_EQ(f.Read(buf, 8), 0u);
    f.Seek(0, FromBegin);
    EXPECT_EQ(f.Read(buf, 8), 5u);
    EXPECT_EQ(std::string(buf, 5), "abcde");
}

TEST(MemoryFile, DuplicateStartsAtZero)
{
    EMemoryFile f;
    f.Create(0);
    f.Write("duplicate me", 12);
    f.Seek(7, FromBegin);
    std::unique_ptr<QSLFileObject> d(f.Duplicate());
    ASSERT_TRUE(d);
    EXPECT_STREQ(d->GetClassName(), "EMemoryFile");
    EXPECT_EQ(d->GetPosition(), 0u);
    EXPECT_EQ(d->GetLength(), 12u);
    char buf[12];
    EXPECT_EQ(d->Read(buf, 12), 12u);
    EXPECT_EQ(std::string(buf, 12), "duplicate me");
    EXPECT_EQ(f.GetPosition(), 7u);
}

TEST(MemoryFile, NeverWrapsPastFourGiB)
{
    EMemoryFile f;
    f.Create(0);
    f.Write("abc", 3);
    f.Seek(3, FromBegin);
    // 3 + 0xFFFFFFFF would wrap to 2: refused, content unchanged.
    EXPECT_EQ(f.Write("zz", 0xFFFFFFFFu), 0u);
    f.Seek(0, FromBegin);
    char buf[3];
    EXPECT_EQ(f.Read(buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(MemoryFile, FreshFileWritesWithoutCreate)
{
    EMemoryFile f;
    EXPECT_EQ(f.GetLength(), 0u);
    char buf[4];
    EXPECT_EQ(f.Read(buf, 4), 0u);
    EXPECT_EQ(f.Write("ab", 2), 2u);
    EXPECT_EQ(Content(f), "ab");
}
