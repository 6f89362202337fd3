// The smallest-form entry encoder: which form each kind of content gets, that it reads back,
// that the sample keeps incompressible contents from being compressed, and the memory
// budget's choice of KLZ level.
#include <gtest/gtest.h>

#include <string>

#include "archive/archive.h"
#include "archive/entry_encoders.h"
#include "archive/writer.h"
#include "codec/entry_encoder.h"
#include "tests/archive/pipeline_fixture.h"

using namespace archtest;
using namespace pipetest;

namespace {

struct Stored
{
    std::uint32_t type = 0xFFFFFFFFu;
    std::uint64_t stored = 0;
    std::string read;
};

// The content stored as the one entry "f" through enc, its entry's type and size, and what
// the reader gives back.
Stored StoreAndRead(QRISASmallestEntryEncoder& enc, const std::string& content)
{
    QRISAArchiveWriter::ENode root(u"", true);
    StringFile source(content);
    root.AddFile(u"f", &source)->m_pEncoder = &enc;
    StringFile out;
    QRISAArchiveWriter w;
    Stored s;
    EXPECT_EQ(w.Write(out, root), eslErrSuccess);
    StringFile file(out.Data());
    QRISAArchive a;
    EXPECT_EQ(a.Open(&file), eslErrSuccess);
    const QRISAArchive::FILE_INFO* info = a.GetCurrentDirectory()->Lookup("f");
    if (!info)
        return s;
    s.type = info->dwEncodeType;
    s.stored = enc.StoredBytes();
    EXPECT_EQ(a.OpenFileEntry("f", nullptr, 1), eslErrSuccess);
    s.read = ReadRest(a, 65536);
    EXPECT_EQ(a.CloseFileEntry(), eslErrSuccess);
    return s;
}

// The stored size of content in one table row, made whole.
std::size_t Whole(std::uint32_t type, const std::string& content)
{
    codec::EncodedEntry e;
    EXPECT_TRUE(codec::EncodeEntry(archive::FindEncodeType(type)->stages, content.data(), content.size(), nullptr, e));
    return e.stored.size();
}

}  // namespace

TEST(SmallestForm, EachContentInItsSmallestForm)
{
    // Up to the sample's size every form is made whole and the smallest kept; beyond it the
    // sample decides between the compressors, and what does not shrink is stored as it is.
    const struct
    {
        const char* what;
        std::string content;
        bool compressed;
    } cases[] = {
        {"empty", std::string(), false},
        {"one byte", "x", false},
        {"small text", Text(5000), true},
        {"small noise", Noise(20000), false},
        {"text at the sample's size", Text(archive::kSampleBytes), true},
        {"large text", Text(3u << 20), true},
        {"large noise", Noise(3u << 20), false},
        {"zeros", std::string(1u << 20, '\0'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QRISASmallestEntryEncoder enc;
        const Stored s = StoreAndRead(enc, c.content);
        EXPECT_TRUE(s.read == c.content);
        if (!c.compressed) {
            EXPECT_EQ(s.type, archive::kEncodeRaw);
            continue;
        }
        ASSERT_TRUE(s.type == archive::kEncodeKlz || s.type == archive::kEncodeQrisaN) << std::hex << s.type;
        EXPECT_LT(s.stored, c.content.size());
        if (c.content.size() <= archive::kSampleBytes) {
            const std::size_t klz = Whole(archive::kEncodeKlz, c.content),
                              qrisaN = Whole(archive::kEncodeQrisaN, c.content);
            EXPECT_EQ(s.stored, klz < qrisaN ? klz : qrisaN);
        }
    }
}

// A content whose sample does not shrink is stored as it is even where the rest would:
// the sample (four pieces spread over it) is what decides, not the whole.
TEST(SmallestForm, TheSampleDecides)
{
    const std::size_t n = 4u << 20;
    std::string noiseWithText = Noise(n);
    noiseWithText.replace(n / 8, n / 8, Text(n / 8));  // between the first two pieces
    QRISASmallestEntryEncoder enc;
    Stored s = StoreAndRead(enc, noiseWithText);
    EXPECT_EQ(s.type, archive::kEncodeRaw);
    EXPECT_TRUE(s.read == noiseWithText);
    // A text with noise between the pieces is compressed, and gives up nothing of the noise.
    std::string textWithNoise = Text(n);
    textWithNoise.replace(n / 8, n / 8, Noise(n / 8));
    s = StoreAndRead(enc, textWithNoise);
    EXPECT_NE(s.type, archive::kEncodeRaw);
    EXPECT_GT(s.stored, n / 8);
    EXPECT_TRUE(s.read == textWithNoise);
}

// Deferred, a content best stored as it is is not written: the caller copies it itself.
TEST(SmallestForm, DeferredRawWritesNothing)
{
    for (const std::string& content : {Noise(1000), Noise(1u << 20)}) {
        QRISASmallestEntryEncoder enc;
        enc.SetDeferRaw(true);
        StringFile source(content), out;
        std::uint64_t n = 0;
        std::uint8_t extra[1];
        ASSERT_EQ(enc.Encode(source, out, &n, extra), eslErrSuccess);
        EXPECT_TRUE(enc.StoredRaw());
        EXPECT_EQ(n, content.size());
        EXPECT_EQ(out.Data().size(), 0u);
    }
    QRISASmallestEntryEncoder enc;
    enc.SetDeferRaw(true);
    const std::string text = Text(1u << 20);
    StringFile source(text), out;
    std::uint64_t n = 0;
    std::uint8_t extra[1];
    ASSERT_EQ(enc.Encode(source, out, &n, extra), eslErrSuccess);
    EXPECT_FALSE(enc.StoredRaw());
    EXPECT_EQ(out.Data().size(), enc.StoredBytes());
}

// The budget picks KLZ's level from the content's size alone: the best level while it fits,
// lower ones for larger contents, QRISA-N (0) beyond; the memory stated stays in the budget.
TEST(SmallestForm, BudgetChoosesTheLevel)
{
    const std::uint64_t mib = 1u << 20;
    EXPECT_EQ(archive::SmallestFormKlzLevel(1 * mib), 6);
    int last = 6;
    for (std::uint64_t n = mib; n <= 4096 * mib; n *= 2) {
        const int level = archive::SmallestFormKlzLevel(n);
        EXPECT_LE(level, last) << n;
        last = level;
        EXPECT_LE(archive::SmallestFormMemory(n), archive::kSmallestFormBudget + 2 * mib) << n;
        if (level) {
            EXPECT_LE(n + codec::KlzEncoderMemory(level, n) + n, archive::kSmallestFormBudget) << n;
        }
    }
    EXPECT_EQ(last, 0);
    // A larger budget never picks a lower level.
    for (std::uint64_t n = mib; n <= 512 * mib; n *= 2)
        EXPECT_GE(archive::SmallestFormKlzLevel(n, 4 * archive::kSmallestFormBudget), archive::SmallestFormKlzLevel(n));
}
