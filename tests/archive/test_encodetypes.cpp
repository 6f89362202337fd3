// The encode-type table: lookups, the invariants the writer and reader rely on, and every row
// through its own encoder, the writer and the reader.
#include <gtest/gtest.h>

#include <memory>

#include "archive/encodetypes.h"
#include "archive/writer.h"
#include "tests/archive/pipeline_fixture.h"

TEST(EncodeTypes, RowsAreConsistent)
{
    std::size_t n = 0;
    const archive::EncodeType* rows = archive::EncodeTypes(&n);
    ASSERT_EQ(n, 8u);
    for (std::size_t i = 0; i < n; ++i) {
        const archive::EncodeType& t = rows[i];
        SCOPED_TRACE(t.name);
        EXPECT_EQ(archive::FindEncodeType(t.value), &t);
        EXPECT_EQ(archive::FindEncodeTypeByName(t.name), &t);
        if (t.NeedsBase()) {
            // A delta: its own form only (its extra information is the base fingerprint, which
            // no other kind stores), made by archive::NewDeltaEncoder alone.
            EXPECT_EQ(t.uncompressed, t.value);
            EXPECT_TRUE(t.Compressed());
            EXPECT_FALSE(t.Keyed());
            EXPECT_EQ(t.ExtraBytes(), codec::kDeltaFingerprintBytes);
            EXPECT_NE(t.buildChain, nullptr);
            EXPECT_EQ(t.NewEncoder("pw", false), nullptr);
            continue;
        }
        // A compressed kind falls back to a kind that stores the same extra information and
        // takes the same password, so the writer can switch after the directory is laid out.
        const archive::EncodeType* plain = archive::FindEncodeType(t.uncompressed);
        ASSERT_NE(plain, nullptr);
        EXPECT_FALSE(plain->Compressed());
        EXPECT_EQ(plain->ExtraBytes(), t.ExtraBytes());
        EXPECT_EQ(plain->Keyed(), t.Keyed());
        EXPECT_EQ(t.Compressed(), plain != &t);
        // Without the compression the cipher stays (a fallback never drops it).
        EXPECT_TRUE(codec::EntryStagesValid(t.stages));
        EXPECT_EQ(plain->stages.cipher, t.stages.cipher);
        EXPECT_EQ(t.Check() == archive::EntryCheck::Crc32, t.ExtraBytes() == codec::kCrypt32ExtraBytes);
        EXPECT_EQ(t.buildChain == nullptr, t.Check() == archive::EntryCheck::None);
        std::unique_ptr<QRISAEntryEncoder> encoder(t.NewEncoder("pw", false));
        ASSERT_NE(encoder, nullptr);
        EXPECT_EQ(encoder->GetEncodeType(), t.value);
        EXPECT_EQ(encoder->GetExtraInfoBytes(), t.ExtraBytes());
    }
    EXPECT_EQ(rows[0].value, 0u);
    EXPECT_EQ(archive::FindEncodeType(0x10000000), nullptr);
    EXPECT_EQ(archive::FindEncodeTypeByName("QRISA-N"), nullptr);  // names are exact
    EXPECT_EQ(archive::FindEncodeTypeByName(nullptr), nullptr);
}

// Each row's encoder, through the writer, stores exactly what the codec makes of its stages,
// and its chain builder decodes that back in both modes, proving it with the row's check; a
// row whose stages and chain builder disagree fails here. The keyed rows fail their check
// under another password.
TEST(EncodeTypes, EveryRowStoresItsStagesAndDecodesThroughItsChain)
{
    std::size_t n = 0;
    const archive::EncodeType* rows = archive::EncodeTypes(&n);
    const std::string content = pipetest::Text(50000, 9);
    for (std::size_t i = 0; i < n; ++i) {
        const archive::EncodeType& t = rows[i];
        SCOPED_TRACE(t.name);
        if (t.NeedsBase())
            continue;  // tests/archive/test_delta_entry.cpp
        std::unique_ptr<QRISAEntryEncoder> encoder(t.NewEncoder("pw", false));
        ASSERT_NE(encoder, nullptr);
        archtest::StringFile source(content), out;
        QRISAArchiveWriter::ENode root(u"", true);
        root.AddFile(u"f", &source)->m_pEncoder = encoder.get();
        QRISAArchiveWriter writer;
        ASSERT_EQ(writer.Write(out, root), eslErrSuccess);

        codec::EncodedEntry expected;
        ASSERT_TRUE(codec::EncodeEntry(t.stages, content.data(), content.size(), "pw", expected));
        archtest::StringFile file(out.Data());
        QRISAArchive a;
        ASSERT_EQ(a.Open(&file), eslErrSuccess);
        const QRISAArchive::FILE_INFO* info = a.GetCurrentDirectory()->Lookup("f");
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->dwEncodeType, t.value);
        EXPECT_EQ(info->nBytes, content.size());
        ASSERT_EQ(info->dwExtraInfoBytes, t.ExtraBytes());
        EXPECT_EQ(std::string(info->ptrExtraInfo, info->ptrExtraInfo + info->dwExtraInfoBytes),
                  std::string(expected.extra.begin(), expected.extra.end()));
        std::unique_ptr<QSLFileObject> stored(a.OpenRelative(u"f", 0));
        ASSERT_NE(stored, nullptr);
        EXPECT_TRUE(archtest::ReadRest(*stored) == std::string(expected.stored.begin(), expected.stored.end()));

        for (std::uint32_t streaming : {0u, 1u}) {
            const pipetest::Outcome r = pipetest::ReadEntry(out.Data(), "pw", streaming);
            EXPECT_EQ(r.open, eslErrSuccess) << streaming;
            EXPECT_EQ(r.close, eslErrSuccess) << streaming;
            EXPECT_TRUE(r.bytes == content) << streaming;
            if (t.Keyed()) {
                const pipetest::Outcome w = pipetest::ReadEntry(out.Data(), "other", streaming);
                EXPECT_TRUE(w.open != eslErrSuccess || w.close != eslErrSuccess) << streaming;
            }
        }
    }
}
