// Delta entries through the archive: the base fingerprint, the encoder the writer runs, the
// base the archive hands the decoder (or its absence), and damaged or truncated entries
// refused alike by the streamed and whole-entry paths.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "archive/archive.h"
#include "archive/delta_entry.h"
#include "archive/writer.h"
#include "file/rawfile.h"
#include "kit/status.h"
#include "platform/sha256.h"
#include "tests/archive/archive_fixture.h"
#include "tests/archive/pipeline_fixture.h"
#include "tests/support/testutil.h"

namespace {

using archtest::StringFile;

std::string Fingerprint(const std::string& old)
{
    archive::BaseFingerprint fp;
    fp.size = old.size();
    EXPECT_TRUE(plat::Sha256Of(old.data(), old.size(), fp.digest.data()));
    std::uint8_t extra[codec::kDeltaFingerprintBytes];
    archive::StoreBaseFingerprint(fp, extra);
    return std::string(reinterpret_cast<const char*>(extra), sizeof extra);
}

TEST(DeltaEntry, FingerprintIsExactlyFortyBytes)
{
    const std::string extra = Fingerprint("old content");
    archive::BaseFingerprint fp;
    const auto* p = reinterpret_cast<const std::uint8_t*>(extra.data());
    ASSERT_TRUE(archive::ReadBaseFingerprint(p, 40, &fp));
    EXPECT_EQ(fp.size, 11u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(fp.digest.data()), 32), extra.substr(8));
    EXPECT_FALSE(archive::ReadBaseFingerprint(p, 39, &fp));
    EXPECT_FALSE(archive::ReadBaseFingerprint(p, 41, &fp));
    EXPECT_FALSE(archive::ReadBaseFingerprint(nullptr, 40, &fp));

    StringFile f("old content");
    archive::FileDeltaBase base(&f);
    archive::BaseFingerprint computed;
    ASSERT_TRUE(archive::FingerprintOf(base, &computed));
    EXPECT_TRUE(computed == fp);
    char b[4] = {};
    EXPECT_TRUE(base.ReadAt(7, b, 4));
    EXPECT_EQ(std::string(b, 4), "tent");
    EXPECT_FALSE(base.ReadAt(8, b, 4));
    EXPECT_FALSE(base.ReadAt(~std::uint64_t(0), b, 1));
}

struct Written
{
    std::string archive;
    QSLStatus status = eslErrGeneral;
};

// An archive of "f" (the delta of now against the file at oldPath) and "g" (raw).
Written WriteDelta(const std::string& oldPath, const std::string& now)
{
    std::unique_ptr<QRISAEntryEncoder> enc(archive::NewDeltaEncoder(oldPath.c_str()));
    EXPECT_NE(enc, nullptr);
    Written w;
    if (!enc)
        return w;
    EXPECT_EQ(enc->GetEncodeType(), archive::kEncodeDelta);
    EXPECT_EQ(enc->GetExtraInfoBytes(), codec::kDeltaFingerprintBytes);
    StringFile source(now), other("raw"), out;
    QRISAArchiveWriter::ENode root(u"", true);
    root.AddFile(u"f", &source)->m_pEncoder = enc.get();
    root.AddFile(u"g", &other);
    QRISAArchiveWriter writer;
    w.status = writer.Write(out, root);
    w.archive = out.Data();
    return w;
}

pipetest::Outcome ReadWith(const std::string& file, codec::DeltaBase* base, std::uint32_t streaming,
                           std::uint32_t piece = 4096)
{
    pipetest::Outcome r;
    StringFile f(file);
    QRISAArchive a;
    if (a.Open(&f) != eslErrSuccess)
        return r;
    a.SetDeltaBase(base);
    r.open = a.OpenFileEntry("f", nullptr, streaming);
    if (r.open != eslErrSuccess)
        return r;
    r.bytes = archtest::ReadRest(a, piece);
    r.close = a.CloseFileEntry();
    return r;
}

TEST(DeltaEntry, WriterStoresTheDeltaAndTheArchiveDecodesItAgainstTheBase)
{
    testutil::TempDir dir;
    const std::string old = pipetest::Text(300000, 4);
    std::string now = old;
    now.insert(1000, "a new paragraph of the new version\r\n");
    now.replace(200000, 50, pipetest::Noise(50, 3));
    ASSERT_TRUE(testutil::WriteFile(dir / "old", old));
    const Written w = WriteDelta(dir / "old", now);
    ASSERT_EQ(w.status, eslErrSuccess);

    StringFile f(w.archive);
    QRISAArchive a;
    ASSERT_EQ(a.Open(&f), eslErrSuccess);
    const QRISAArchive::FILE_INFO* info = a.GetCurrentDirectory()->Lookup("f");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->dwEncodeType, archive::kEncodeDelta);
    EXPECT_EQ(info->nBytes, now.size());
    ASSERT_EQ(info->dwExtraInfoBytes, codec::kDeltaFingerprintBytes);
    EXPECT_EQ(std::string(info->ptrExtraInfo, info->ptrExtraInfo + 40), Fingerprint(old));
    EXPECT_EQ(a.OpenFileEntry("f"), qslTextStatus(archive::kErrDeltaNeedsBase));  // no base given yet

    // The base as the apply gives it: the installed file, opened and read at positions.
    ERawFile installed;
    ASSERT_EQ(installed.Open((dir / "old").c_str(), modeRead | shareRead), eslErrSuccess);
    archive::FileDeltaBase base(&installed);
    for (std::uint32_t streaming : {1u, 0u})
        for (std::uint32_t piece : {7u, 65536u}) {
            const pipetest::Outcome r = ReadWith(w.archive, &base, streaming, piece);
            EXPECT_EQ(r.open, eslErrSuccess) << streaming;
            EXPECT_EQ(r.close, eslErrSuccess) << streaming;
            EXPECT_TRUE(r.bytes == now) << streaming << " " << piece;
        }
    // The delta's stored bytes are far fewer than the content's.
    EXPECT_LT(w.archive.size(), 2000u);
}

TEST(DeltaEntry, WithoutItsBaseOrWithAnotherOneTheEntryFails)
{
    testutil::TempDir dir;
    const std::string old = pipetest::Text(50000, 5);
    const std::string now = old.substr(0, 20000) + "changed" + old.substr(20000);
    ASSERT_TRUE(testutil::WriteFile(dir / "old", old));
    const Written w = WriteDelta(dir / "old", now);
    ASSERT_EQ(w.status, eslErrSuccess);
    for (std::uint32_t streaming : {1u, 0u}) {
        SCOPED_TRACE(streaming);
        // No base: the status says the installed file is needed.
        const pipetest::Outcome none = ReadWith(w.archive, nullptr, streaming);
        EXPECT_EQ(none.open, qslTextStatus(archive::kErrDeltaNeedsBase));
        EXPECT_STREQ(qslGetStatusText(none.open), archive::kErrDeltaNeedsBase);
        // A base of another length is refused at once.
        const std::string shorter = old.substr(1);
        codec::MemoryDeltaBase shortBase(shorter.data(), shorter.size());
        EXPECT_NE(ReadWith(w.archive, &shortBase, streaming).open, eslErrSuccess);
        // One of the same length but other bytes (a file the player modified) fails the check.
        std::string modified = old;
        modified[30000] ^= 1;
        codec::MemoryDeltaBase other(modified.data(), modified.size());
        const pipetest::Outcome r = ReadWith(w.archive, &other, streaming);
        EXPECT_TRUE(r.open != eslErrSuccess || r.close != eslErrSuccess);
        // The raw entry beside it reads without a base.
        StringFile f(w.archive);
        QRISAArchive a;
        ASSERT_EQ(a.Open(&f), eslErrSuccess);
        ASSERT_EQ(a.OpenFileEntry("g", nullptr, streaming), eslErrSuccess);
        EXPECT_EQ(archtest::ReadRest(a), "raw");
        EXPECT_EQ(a.CloseFileEntry(), eslErrSuccess);
    }
    // The encoder of a missing old file fails the write instead of storing anything.
    EXPECT_NE(WriteDelta(dir / "missing", now).status, eslErrSuccess);
}

TEST(DeltaEntry, EveryTruncationAndDamageIsRefusedByBothPaths)
{
    const std::string old = pipetest::Text(40000, 6);
    const std::string now = pipetest::Text(700, 2) + old.substr(0, 30000) + pipetest::Noise(300);
    std::vector<std::uint8_t> delta;
    ASSERT_TRUE(codec::DeltaEncodeBytes(old.data(), old.size(), now.data(), now.size(), delta));
    codec::XorChecksum sum;
    sum.Update(now.data(), now.size());
    std::string stored(delta.begin(), delta.end());
    stored.append(reinterpret_cast<const char*>(sum.sum), 4);
    const std::string extra = Fingerprint(old);
    codec::MemoryDeltaBase base(old.data(), old.size());

    const std::string whole = pipetest::OneEntry(archive::kEncodeDelta, stored, extra, now.size());
    for (std::uint32_t streaming : {1u, 0u}) {
        const pipetest::Outcome r = ReadWith(whole, &base, streaming);
        EXPECT_EQ(r.open, eslErrSuccess);
        EXPECT_EQ(r.close, eslErrSuccess);
        EXPECT_TRUE(r.bytes == now);
    }
    for (std::size_t cut = 0; cut < stored.size(); ++cut) {
        const std::string file = pipetest::OneEntry(archive::kEncodeDelta, stored.substr(0, cut), extra, now.size());
        const pipetest::Outcome streamed = ReadWith(file, &base, 1);
        const pipetest::Outcome atOnce = ReadWith(file, &base, 0);
        EXPECT_TRUE(streamed.open != eslErrSuccess || streamed.close != eslErrSuccess ||
                    streamed.bytes.size() < now.size())
            << cut;
        EXPECT_NE(atOnce.open, eslErrSuccess) << cut;
        EXPECT_TRUE(now.compare(0, streamed.bytes.size(), streamed.bytes) == 0) << cut;
    }
    // A flipped byte anywhere: never accepted as other bytes.
    for (std::size_t i = 0; i < stored.size(); i += 7) {
        std::string bad = stored;
        bad[i] ^= 0x21;
        const std::string file = pipetest::OneEntry(archive::kEncodeDelta, bad, extra, now.size());
        for (std::uint32_t streaming : {1u, 0u}) {
            const pipetest::Outcome r = ReadWith(file, &base, streaming);
            if (r.open == eslErrSuccess && r.close == eslErrSuccess) {
                EXPECT_TRUE(r.bytes == now) << i;
            }
        }
    }
    // Extra information of another size is no fingerprint.
    for (const std::string& e : {extra.substr(0, 39), extra + "x", std::string()}) {
        const std::string file = pipetest::OneEntry(archive::kEncodeDelta, stored, e, now.size());
        EXPECT_NE(ReadWith(file, &base, 1).open, eslErrSuccess);
        EXPECT_NE(ReadWith(file, &base, 0).open, eslErrSuccess);
    }
}

}  // namespace
