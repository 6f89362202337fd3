// Little-endian loads and stores, and the bounded cursor's sticky failure.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "kit/bytes.h"

TEST(Bytes, StoresAreLittleEndianAndLoadBack)
{
    std::uint8_t b[8] = {};
    kit::StoreLE64(b, 0x0102030405060708ull);
    const std::uint8_t want[8] = { 8, 7, 6, 5, 4, 3, 2, 1 };
    EXPECT_EQ(0, std::memcmp(b, want, 8));
    EXPECT_EQ(kit::LoadLE64(b), 0x0102030405060708ull);
    EXPECT_EQ(kit::LoadLE32(b + 4), 0x01020304u);
    EXPECT_EQ(kit::LoadLE16(b + 6), 0x0102u);
    // Bytes with the top bit set are not sign-extended into the wider value.
    kit::StoreLE32(b, 0xFFFEFDFCu);
    kit::StoreLE16(b + 4, 0x8180);
    EXPECT_EQ(kit::LoadLE32(b), 0xFFFEFDFCu);
    EXPECT_EQ(kit::LoadLE16(b + 4), 0x8180u);
    EXPECT_EQ(kit::LoadLE64(b) >> 32, 0x01028180ull);
}

TEST(Bytes, RangeChecksDoNotWrap)
{
    struct Case
    {
        std::uint64_t size, offset, n;
        bool fits;
    } cases[] = {
        { 16, 0, 16, true },   { 16, 16, 0, true },  { 16, 12, 4, true },   { 16, 13, 4, false },
        { 16, 17, 0, false },  { 16, 8, ~0ull, false }, { 16, ~0ull, 2, false }, { 0, 0, 0, true },
    };
    for (const Case& c : cases)
        EXPECT_EQ(kit::RangeFits(c.size, c.offset, c.n), c.fits) << c.size << " " << c.offset << " " << c.n;
}

TEST(Bytes, CursorFailureIsStickyAndYieldsZeros)
{
    const std::uint8_t data[6] = { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66 };
    kit::ByteCursor c(data, sizeof data);
    EXPECT_EQ(c.U32At(2), 0x66554433u);
    EXPECT_TRUE(c.Ok());
    EXPECT_EQ(c.U32At(3), 0u);  // one byte past the end
    EXPECT_FALSE(c.Ok());
    EXPECT_EQ(c.U16At(0), 0x2211u);  // later reads still work, the flag stays
    EXPECT_FALSE(c.Ok());
    EXPECT_EQ(c.BytesAt(~0ull - 1, 4), nullptr);
}

TEST(Bytes, CursorReadsInSequenceAndStopsAtTheEnd)
{
    const std::uint8_t data[7] = { 1, 0, 2, 0, 0, 0, 9 };
    kit::ByteCursor c(data, sizeof data);
    EXPECT_EQ(c.U16(), 1u);
    EXPECT_EQ(c.U32(), 2u);
    EXPECT_EQ(c.Remaining(), 1u);
    EXPECT_EQ(c.U16(), 0u);  // needs two bytes, one is left
    EXPECT_FALSE(c.Ok());
    EXPECT_EQ(c.Position(), 6u);  // a failed read does not move
    EXPECT_EQ(c.U8(), 9u);
    kit::ByteCursor d(data, sizeof data);
    d.Seek(8);
    EXPECT_FALSE(d.Ok());
    std::uint8_t out[3] = {};
    kit::ByteCursor e(data, sizeof data);
    e.Seek(4);
    EXPECT_TRUE(e.Copy(out, 3));
    EXPECT_EQ(out[2], 9u);
    EXPECT_FALSE(e.Copy(out, 1));
}
