// Damaged encoded entries through the archive: truncated, bit-flipped and garbage stored
// bytes of every kind end cleanly in both modes, within their stated length.
#include <gtest/gtest.h>

#include "archive/archive.h"
#include "tests/archive/pipeline_fixture.h"

using namespace archtest;
using namespace pipetest;

namespace {

struct Tally
{
    int damaged = 0;
    int detected = 0;
};

// Reads the entry in both modes; checks the bounds and counts the damage that a check saw.
void Probe(const std::string& stored, const std::string& extra, std::uint32_t type, const std::string& content,
           Tally& tally)
{
    const std::string file = OneEntry(type, stored, extra, content.size());
    Outcome whole = ReadEntry(file, "pw", 0);
    Outcome streamed = ReadEntry(file, "pw", 1, 1000);
    ASSERT_EQ(streamed.open, eslErrSuccess);
    ASSERT_LE(streamed.bytes.size(), content.size());
    if (whole.open == eslErrSuccess) {
        ASSERT_EQ(whole.bytes.size(), content.size());
        ASSERT_EQ(whole.close, eslErrSuccess);
    }
    // Whole-entry mode must agree with a complete streamed read.
    const bool streamPassed = streamed.close == eslErrSuccess && streamed.bytes.size() == content.size();
    EXPECT_EQ(whole.open == eslErrSuccess, streamPassed);
    if (stored != "") {
        ++tally.damaged;
        tally.detected += !streamPassed || streamed.bytes == content ? 1 : 0;
    }
}

}  // namespace

TEST(ArchivePipelineHostile, DamagedEntriesEndCleanly)
{
    const std::string content = Text(9000, 21);
    for (std::uint32_t type : kEncodedTypes) {
        SCOPED_TRACE(testing::Message() << std::hex << type);
        codec::EncodedEntry e;
        ASSERT_TRUE(EncodeAs(type, content.data(), content.size(), "pw", e));
        const std::string stored(e.stored.begin(), e.stored.end()), extra(e.extra.begin(), e.extra.end());
        Tally tally;
        for (std::size_t keep = 0; keep < stored.size(); keep += 1 + stored.size() / 29)
            Probe(stored.substr(0, keep), extra, type, content, tally);
        for (std::size_t at = 0; at < stored.size(); at += 1 + stored.size() / 97) {
            std::string bad = stored;
            bad[at] ^= char(1u << (at % 8));
            Probe(bad, extra, type, content, tally);
        }
        // Garbage of several lengths, and the key words damaged.
        for (std::size_t n : { 1u, 5u, 64u, 3000u })
            Probe(Noise(n, n + type), extra, type, content, tally);
        if (!extra.empty()) {
            std::string badExtra = extra;
            badExtra[5] ^= 0x40;
            Probe(stored, badExtra, type, content, tally);
        }
        // Every damaged form either fails its check or (where the damage did not reach the
        // content, as in a flipped padding bit) still yields the content.
        EXPECT_EQ(tally.detected, tally.damaged);
    }
}

// Every cut of a compressed entry, whichever host decodes its kind: the whole-entry read and
// the streamed one fail together, or (a cut inside the code's final padding) both deliver
// the content.
TEST(ArchivePipelineHostile, EveryCutOfACompressedEntryEndsAlikeInBothModes)
{
    const std::string content = Text(1500, 5);
    for (std::uint32_t type : kEncodedTypes) {
        if (!archive::FindEncodeType(type)->Compressed())
            continue;
        SCOPED_TRACE(testing::Message() << std::hex << type);
        codec::EncodedEntry e;
        ASSERT_TRUE(EncodeAs(type, content.data(), content.size(), "pw", e));
        const std::string stored(e.stored.begin(), e.stored.end()), extra(e.extra.begin(), e.extra.end());
        Tally tally;
        for (std::size_t keep = 0; keep < stored.size(); ++keep)
            Probe(stored.substr(0, keep), extra, type, content, tally);
        EXPECT_EQ(tally.detected, tally.damaged);
    }
}

// Stated lengths that do not match the stored bytes never make the reader allocate for
// them or run beyond what the decoders produce.
TEST(ArchivePipelineHostile, StatedLengthsAreBounded)
{
    for (std::uint32_t type : kEncodedTypes) {
        SCOPED_TRACE(testing::Message() << std::hex << type);
        const std::string stored = Noise(200, type);
        for (std::uint64_t n : { std::uint64_t(1) << 30, (std::uint64_t(1) << 32) + 5, ~std::uint64_t(0) }) {
            const std::string file = OneEntry(type, stored, "12345678", n);
            EXPECT_EQ(ReadEntry(file, nullptr, 0).open, eslErrGeneral);
            Outcome s = ReadEntry(file, nullptr, 1, 65536);
            EXPECT_EQ(s.open, eslErrSuccess);
            EXPECT_LE(s.bytes.size(), 200u * QRISAArchive::kMaxExpansion);
        }
    }
}
