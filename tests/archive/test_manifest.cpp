// The patch manifest: what is written reads back, any damage or cut is refused, counts that
// the bytes cannot hold are refused before anything is reserved, and versions compare in
// dotted numeric order.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "archive/manifest.h"
#include "kit/bytes.h"
#include "platform/fault.h"
#include "tests/support/testutil.h"

namespace {

// Builds manifests in memory, writes them to a byte string and reads them back, either untouched
// or damaged at a chosen place. Sample supplies a manifest with every list filled, while the test
// of counts starts from a nearly empty one so that its field offsets can be worked out by hand.
// Resign puts a matching digest back after a deliberate edit. Injected hash faults act on the next
// write or read, so they are reset before the following step. The archive digest is computed
// independently and compared with the incremental hasher and the threaded file reader.
manifest::Manifest Sample()
{
    manifest::Manifest m;
    m.productKey = "\x83\x8b\x83\x7e";  // two characters of code page 932
    m.version = "1.02";
    m.fromVersions = {"1.00", "1.01"};
    // Above 4294967295, so a length cut to 32 bits anywhere on the way would not compare equal
    // after reading.
    m.archiveBytes = 123456789012ull;
    m.archiveDigest.fill(0xA5);
    manifest::File a;
    a.path = "data\\game.dat";
    a.size = 300u << 20;
    a.digest.fill(1);
    manifest::File b;
    b.path = "readme.txt";
    // An empty file that still has a base, next to a first file with content and no base: the two
    // records cover both shapes.
    b.size = 0;
    b.hasBase = true;
    b.baseSize = 77;
    b.baseDigest.fill(2);
    m.files = {a, b};
    m.removals = {"old.dll"};
    return m;
}

// Re-signs bytes whose content a test changed on purpose, so that the reader goes past the
// digest to the field under test.
void Resign(std::string* bytes)
{
    // The trailer holds the digest of everything before it. The bytes must be at least
    // kTrailerBytes long, or this subtraction wraps.
    const std::size_t body = bytes->size() - manifest::kTrailerBytes;
    ASSERT_TRUE(plat::Sha256Of(bytes->data(), body, reinterpret_cast<std::uint8_t*>(&(*bytes)[body])));
}

TEST(Manifest, WhatIsWrittenReadsBack)
{
    const manifest::Manifest m = Sample();
    std::string bytes;
    ASSERT_TRUE(manifest::Write(m, &bytes));
    manifest::Manifest r;
    ASSERT_EQ(manifest::Read(bytes.data(), bytes.size(), &r), manifest::ReadError::None);
    EXPECT_EQ(r.productKey, m.productKey);
    EXPECT_EQ(r.version, "1.02");
    EXPECT_EQ(r.fromVersions, m.fromVersions);
    EXPECT_EQ(r.archiveBytes, m.archiveBytes);
    EXPECT_EQ(r.archiveDigest, m.archiveDigest);
    // Asserted rather than expected, because the lines below index both entries.
    ASSERT_EQ(r.files.size(), 2u);
    EXPECT_EQ(r.files[0].path, "data\\game.dat");
    EXPECT_EQ(r.files[0].size, m.files[0].size);
    EXPECT_EQ(r.files[0].digest, m.files[0].digest);
    EXPECT_FALSE(r.files[0].hasBase);
    EXPECT_TRUE(r.files[1].hasBase);
    EXPECT_EQ(r.files[1].baseSize, 77u);
    EXPECT_EQ(r.files[1].baseDigest, m.files[1].baseDigest);
    EXPECT_EQ(r.removals, m.removals);
    // Compares addresses: Find ignores ASCII case and returns the entry inside r.files, not a
    // copy. The next line shows that a mere prefix of a path does not match.
    EXPECT_EQ(r.Find("DATA\\GAME.DAT"), &r.files[0]);
    EXPECT_EQ(r.Find("data\\game.da"), nullptr);
    EXPECT_TRUE(r.AppliesTo("1.0"));  // "1.0" and "1.00" are the same version
    EXPECT_TRUE(r.AppliesTo("1.01"));
    EXPECT_FALSE(r.AppliesTo("1.02"));
}

TEST(Manifest, EveryCutAndEveryFlippedByteIsRefused)
{
    std::string bytes;
    ASSERT_TRUE(manifest::Write(Sample(), &bytes));
    manifest::Manifest r;
    // Stops one short of the full size, since the complete manifest is the one length that reads.
    for (std::size_t n = 0; n < bytes.size(); ++n)
        EXPECT_NE(manifest::Read(bytes.data(), n, &r), manifest::ReadError::None) << "cut at " << n;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::string bad = bytes;
        bad[i] = char(bad[i] ^ 0x10);
        EXPECT_NE(manifest::Read(bad.data(), bad.size(), &r), manifest::ReadError::None) << "byte " << i;
        EXPECT_TRUE(r.files.empty()) << "a refused manifest leaves nothing behind";
    }
    // Every original byte is intact here, so this covers surplus bytes after the trailer.
    std::string longer = bytes + "x";
    EXPECT_NE(manifest::Read(longer.data(), longer.size(), &r), manifest::ReadError::None);
}

TEST(Manifest, CountsAndTextsTheBytesCannotHoldAreRefused)
{
    manifest::Manifest empty;
    empty.version = "1.01";
    std::string base;
    ASSERT_TRUE(manifest::Write(empty, &base));
    // After the header: product key (empty), version "1.01", then the three counts.
    const std::size_t versions = manifest::kHeaderBytes + 2 + 2 + 4;
    // The counts are adjacent only because all three lists are empty: they sit 8, 12 and 16 bytes
    // past the header. A version of another length, or a filled list, would move them.
    const std::size_t files = versions + 4, removals = files + 4;
    struct Case
    {
        const char* what;
        std::size_t at;
        std::uint32_t value;
        manifest::ReadError want;
    };
    const Case cases[] = {
        {"versions", versions, 0xFFFFFFFFu, manifest::ReadError::Truncated},
        {"files", files, 0x10000000u, manifest::ReadError::Truncated},
        {"one file more than held", files, 1, manifest::ReadError::Truncated},
        {"removals", removals, 2, manifest::ReadError::Truncated},
        {"flags", manifest::kHeaderFlags, 1, manifest::ReadError::BadFlags},
        {"format", manifest::kHeaderFormat, 2, manifest::ReadError::NewerFormat},
    };
    for (const Case& c : cases) {
        // Each case edits a fresh copy, so one case's damage cannot decide the result of the next.
        std::string bad = base;
        kit::StoreLE32(&bad[c.at], c.value);
        Resign(&bad);
        manifest::Manifest r;
        EXPECT_EQ(manifest::Read(bad.data(), bad.size(), &r), c.want) << c.what;
    }
    // A text with a control byte is refused by the writer and by the reader.
    manifest::Manifest m = empty;
    m.version = "1.0\n";
    std::string out;
    EXPECT_FALSE(manifest::Write(m, &out));
    std::string bad = base;
    // Replaces the first character of the version, just past its 2-byte length. The length stays
    // 4, so the text itself is the only thing wrong.
    bad[manifest::kHeaderBytes + 2 + 2] = '\x01';
    Resign(&bad);
    manifest::Manifest r;
    EXPECT_EQ(manifest::Read(bad.data(), bad.size(), &r), manifest::ReadError::BadText);
}

TEST(Manifest, ARefusedDigestFailsTheWriteAndTheRead)
{
    std::string bytes;
    plat::FaultFailNth(plat::FaultOp::Hash, 1);
    EXPECT_FALSE(manifest::Write(Sample(), &bytes));
    plat::FaultReset();
    ASSERT_TRUE(manifest::Write(Sample(), &bytes));
    manifest::Manifest r;
    // The bytes are sound, so the reader has to report that it could not hash them, not that they
    // are damaged.
    plat::FaultFailNth(plat::FaultOp::Hash, 1);
    EXPECT_EQ(manifest::Read(bytes.data(), bytes.size(), &r), manifest::ReadError::HashUnavailable);
    plat::FaultReset();
}

TEST(Manifest, TheArchiveDigestIsTheDigestOfItsPiecesDigestsHoweverItIsRead)
{
    // Two whole pieces and a short one, behind 5 bytes that are not the archive's.
    std::string bytes(2 * manifest::kPieceBytes + 123, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(i * 2654435761u >> 13);
    manifest::Digest want;
    {
        std::string pieces;
        for (std::size_t at = 0; at < bytes.size(); at += manifest::kPieceBytes) {
            manifest::Digest d;
            // The starts are 0, kPieceBytes and twice that, giving two full pieces and a last one
            // of 123 bytes.
            const std::size_t n = bytes.size() - at < manifest::kPieceBytes ? bytes.size() - at : manifest::kPieceBytes;
            ASSERT_TRUE(plat::Sha256Of(bytes.data() + at, n, d.data()));
            pieces.append(reinterpret_cast<const char*>(d.data()), d.size());
        }
        ASSERT_TRUE(plat::Sha256Of(pieces.data(), pieces.size(), want.data()));
    }
    manifest::ArchiveHasher h;
    // Steps run 1, 4, 13, 40, so updates start at 0, 1, 5, 18 and ignore piece borders. The
    // position advances by the old step before the step grows, and the last update is clipped to
    // what is left.
    for (std::size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 + 1)
        h.Update(bytes.data() + at, std::min(step, bytes.size() - at));
    manifest::Digest got;
    ASSERT_TRUE(h.Finish(&got));
    EXPECT_EQ(got, want);

    testutil::TempDir dir;
    const std::string path = dir / "image.bin";
    // Bytes on both sides of the range show up as a wrong digest if the offset or the length is
    // not kept.
    ASSERT_TRUE(testutil::WriteFile(path, "head!" + bytes + "tail"));
    // With three pieces, four threads also covers having more threads than pieces.
    for (unsigned threads : {1u, 2u, 4u}) {
        manifest::Digest d;
        ASSERT_EQ(manifest::DigestFileRange(path, 5, bytes.size(), threads, &d), manifest::DigestResult::Ok) << threads;
        EXPECT_EQ(d, want) << threads;
    }
    manifest::Digest d;
    // From offset 5 the file holds bytes.size() + 4 bytes, the archive and "tail", so this asks
    // for 6 too many.
    EXPECT_EQ(manifest::DigestFileRange(path, 5, bytes.size() + 10, 4, &d), manifest::DigestResult::Short);
    EXPECT_EQ(manifest::DigestFileRange(dir / "missing.bin", 0, 10, 2, &d), manifest::DigestResult::Unreadable);
    EXPECT_EQ(manifest::DigestFileRange(path, 0, 0, 2, &d), manifest::DigestResult::Ok) << "an empty archive";
    // Set before the call, so the outcome does not depend on timing.
    std::atomic<bool> cancel{true};
    EXPECT_EQ(manifest::DigestFileRange(path, 5, bytes.size(), 2, &d, &cancel), manifest::DigestResult::Cancelled);
}

TEST(Manifest, VersionsCompareInDottedNumericOrder)
{
    struct Case
    {
        const char* a;
        const char* b;
        int want;
    };
    // Parts compare as numbers, so 9 comes before 10 and leading zeros do not count. A missing
    // part equals zero, and a trailing letter ranks above the same number without one.
    const Case cases[] = {
        {"1.01", "1.01", 0},  {"1.01", "1.1", 0},
        {"1.0", "1", 0},      {"1.9", "1.10", -1},
        {"2.50", "1.01", 1},  {"1.01", "1.02", -1},
        {"1.01a", "1.01", 1}, {"10", "9", 1},
        {"", "0", 0},         {"1.00000000000000000000001", "1.2", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(manifest::CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign. The match is exact, so results have to be -1,
        // 0 or 1, not just any negative or positive number.
        EXPECT_EQ(manifest::CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
    }
}

}  // namespace
