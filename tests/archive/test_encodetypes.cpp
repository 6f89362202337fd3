// The encode-type table: lookups, and the invariants the writer and reader rely on.
#include <gtest/gtest.h>

#include <memory>

#include "archive/encodetypes.h"
#include "archive/writer.h"

TEST(EncodeTypes, RowsAreConsistent)
{
    std::size_t n = 0;
    const archive::EncodeType* rows = archive::EncodeTypes(&n);
    ASSERT_EQ(n, 6u);
    for (std::size_t i = 0; i < n; ++i) {
        const archive::EncodeType& t = rows[i];
        SCOPED_TRACE(t.name);
        EXPECT_EQ(archive::FindEncodeType(t.value), &t);
        EXPECT_EQ(archive::FindEncodeTypeByName(t.name), &t);
        // A compressed kind falls back to a kind that stores the same extra information and
        // takes the same password, so the writer can switch after the directory is laid out.
        const archive::EncodeType* plain = archive::FindEncodeType(t.uncompressed);
        ASSERT_NE(plain, nullptr);
        EXPECT_FALSE(plain->compressed);
        EXPECT_EQ(plain->extraBytes, t.extraBytes);
        EXPECT_EQ(plain->keyed, t.keyed);
        EXPECT_EQ(t.compressed, plain != &t);
        EXPECT_EQ(t.check == archive::EntryCheck::Crc32, t.extraBytes == archive::kCrypt32ExtraBytes);
        EXPECT_EQ(t.buildChain == nullptr, t.check == archive::EntryCheck::None);
        std::unique_ptr<QRISAEntryEncoder> encoder(t.makeEncoder("pw", false));
        ASSERT_NE(encoder, nullptr);
        EXPECT_EQ(encoder->GetEncodeType(), t.value);
        EXPECT_EQ(encoder->GetExtraInfoBytes(), t.extraBytes);
    }
    EXPECT_EQ(rows[0].value, 0u);
    EXPECT_EQ(archive::FindEncodeType(0x10000000), nullptr);
    EXPECT_EQ(archive::FindEncodeTypeByName("QRISA-N"), nullptr);  // names are exact
    EXPECT_EQ(archive::FindEncodeTypeByName(nullptr), nullptr);
}
