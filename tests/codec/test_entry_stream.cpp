// Streamed entry encoding: all stages store the bytes of the whole-content encoder, whatever
// the pieces the content arrives in (cipher units and words cut anywhere).
#include <gtest/gtest.h>

#include "codec/crc32.h"
#include "codec/entry_encoder.h"
#include "codec/entry_stream.h"
#include "codec_testutil.h"

using namespace codectest;

namespace {

// Gathers what the encoder emits, and can play a full disk through refuseAfter. The encoder is
// built on a reference to it, so the sink is declared first and outlives the encoder.
class CollectSink : public codec::QrisaNSink
{
public:
    bool Put(const std::uint8_t* p, std::size_t n) override
    {
        // A piece is taken whole or not at all: with a limit of 50000 and 49000 held, 2000 more
        // are refused and nothing is appended. SIZE_MAX means no limit.
        if (refuseAfter != SIZE_MAX && bytes.size() + n > refuseAfter)
            return false;
        bytes.insert(bytes.end(), p, p + n);
        return true;
    }
    Bytes bytes;
    std::size_t refuseAfter = SIZE_MAX;
};

}  // namespace

TEST(EntryStream, EveryKindStoresWhatTheWholeContentEncoderStores)
{
    // Lengths 31, 32 and 33 fall just short of, on and just past a 32-byte boundary; the long odd
    // lengths leave a partial unit at the end.
    const Bytes contents[] = {
        {}, Bytes({'x'}), Random(31, 1), Random(32, 2), Random(33, 3), Text(70001, 8), Random(40003, 4)};
    const std::size_t pieces[] = {1, 5, 32, 4096, 1u << 20};
    for (const Stages& kind : kAllStages)
        for (const char* pw : {static_cast<const char*>(nullptr), "pass"})
            for (const Bytes& c : contents) {
                const codec::EntryStages& type = kind.stages;
                SCOPED_TRACE(testing::Message() << kind.name << " " << (pw ? pw : "-") << " " << c.size());
                // The whole-content encoder is the oracle of the streamed one.
                codec::EncodedEntry whole;
                ASSERT_TRUE(codec::EncodeEntry(type, c.data(), c.size(), pw, whole));
                for (std::size_t piece : pieces) {
                    // One-byte writes are kept to the short contents, where that many calls stay
                    // cheap.
                    if (piece == 1 && c.size() > 1000)
                        continue;
                    CollectSink sink;
                    codec::EntryStreamEncoder enc(sink);
                    // Start takes the content's CRC before the first Write, so a caller must have
                    // it before streaming begins.
                    ASSERT_TRUE(enc.Start(type, pw, codec::Crc32(c.data(), c.size())));
                    // Empty content makes no Write call at all, and Start followed directly by
                    // Finish must still give the whole encoder's bytes.
                    for (std::size_t at = 0; at < c.size(); at += piece)
                        ASSERT_TRUE(enc.Write(c.data() + at, std::min(piece, c.size() - at)));
                    ASSERT_TRUE(enc.Finish());
                    EXPECT_EQ(sink.bytes, whole.stored) << "piece " << piece;
                    EXPECT_EQ(enc.StoredBytes(), whole.stored.size());
                    EXPECT_EQ(enc.ContentBytes(), c.size());
                    EXPECT_EQ(Bytes(enc.Extra(), enc.Extra() + enc.ExtraBytes()), whole.extra);
                    if (codec::EntryNeedsContentCrc(type)) {
                        EXPECT_EQ(enc.ContentCrc(), codec::Crc32(c.data(), c.size()));
                    }
                    EXPECT_EQ(enc.ExtraBytes(), codec::EntryExtraBytes(type));
                    // The stored size can be told from the content size only without compression;
                    // for compressed kinds the function answers 0.
                    const std::uint64_t plain = codec::UncompressedStoredBytes(type, c.size());
                    if (type.compression == codec::EntryCompression::None)
                        EXPECT_EQ(plain, whole.stored.size());
                    else
                        EXPECT_EQ(plain, 0u);
                }
            }
}

TEST(EntryStream, RefusedBytesAndMisuseFail)
{
    // Random bytes do not compress to half their size, so each kind runs into the 50000-byte
    // limit.
    const Bytes c = Random(100000, 6);
    for (const Stages& kind : kAllStages) {
        SCOPED_TRACE(kind.name);
        CollectSink sink;
        sink.refuseAfter = 50000;
        codec::EntryStreamEncoder enc(sink);
        ASSERT_TRUE(enc.Start(kind.stages, "pw", codec::Crc32(c.data(), c.size())));
        bool ok = true;
        for (std::size_t at = 0; ok && at < c.size(); at += 4096)
            ok = enc.Write(c.data() + at, std::min<std::size_t>(4096, c.size() - at));
        // A refusal may surface only here, when the encoder hands over bytes it still held after
        // the last Write.
        ok = ok && enc.Finish();
        EXPECT_FALSE(ok);
        EXPECT_LE(sink.bytes.size(), 50000u);
        EXPECT_FALSE(enc.Write("a", 1));  // stays failed
    }
    CollectSink sink;
    codec::EntryStreamEncoder enc(sink);
    EXPECT_FALSE(enc.Write("a", 1));  // not started
    EXPECT_FALSE(enc.Finish());
    // The Crypt32 cipher and the CRC-32 check only go together.
    const codec::EntryStages kInvalid[] = {
        {codec::EntryCompression::None, codec::EntryCipher::Crypt32, codec::EntryCheck::None},
        {codec::EntryCompression::QrisaN, codec::EntryCipher::None, codec::EntryCheck::Crc32},
    };
    // The same encoder is used throughout: a refused Start must leave it unable to write, yet the
    // valid Start further down must bring it back to work.
    for (const codec::EntryStages& invalid : kInvalid) {
        EXPECT_FALSE(enc.Start(invalid, nullptr, 0));
        EXPECT_FALSE(enc.Write("a", 1));
        codec::EncodedEntry whole;
        EXPECT_FALSE(codec::EncodeEntry(invalid, "a", 1, nullptr, whole));
    }
    ASSERT_TRUE(enc.Start(kStagesBshf, nullptr, 0));
    ASSERT_TRUE(enc.Finish());
    EXPECT_FALSE(enc.Finish());          // once
    // The sink has been shared since the first misuse, so exactly four bytes also proves that the
    // refused calls emitted nothing.
    EXPECT_EQ(sink.bytes, Bytes(4, 0));  // no blocks, the checksum of nothing
}
