// Entry encoders against the decoder chains of each encode type, on sound and damaged bytes.
#include <gtest/gtest.h>

#include <memory>

#include "codec/crc32.h"
#include "codec/crypt32.h"
#include "codec/entry_encoder.h"
#include "codec/klz.h"
#include "codec_testutil.h"
#include "platform/fault.h"

using namespace codectest;

namespace {

// Result of one decode. The bytes are cut to the length asked for, and verified turns true only
// when that full length arrived and the entry's check agreed, so a short result never counts as
// verified.
struct Decoded
{
    Bytes bytes;
    bool verified = false;
};

// Reads a little-endian word: 78 56 34 12 gives 0x12345678. There is no bounds check, so at + 4
// must not exceed b.size(); DecodeEntry tests extra.size() >= 8 before each call.
std::uint32_t Word(const Bytes& b, std::size_t at)
{
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

// Decodes n bytes as the archive's pipeline stacks the decoders, and runs the entry's check.
Decoded DecodeEntry(const codec::EntryStages& type, const Bytes& stored, const Bytes& extra, const char* pw,
                    std::size_t n, std::uint32_t piece)
{
    Decoded r;
    auto limitRead = [&](auto&& read) { return ReadAll(read, piece, n); };
    const bool compressed = type.compression == codec::EntryCompression::QrisaN;
    if (type.cipher == codec::EntryCipher::Crypt32) {
        // Widens each narrow char to one UTF-16 unit, which is right for the ASCII passwords used
        // here. A null password becomes the empty string.
        const std::u16string wpw(pw ? std::u16string(pw, pw + std::strlen(pw)) : std::u16string());
        MemStream file(stored);
        QRISA::KGLDecrypt32InputStream dec(&file);
        dec.DeriveKey(wpw.c_str());
        // The second word of extra is the multiplier XORed with the password's CRC, so XORing with
        // that CRC again gives it back: (m ^ p) ^ p = m. The key is derived first because the CRC
        // comes from the password.
        if (extra.size() >= 8)
            dec.SetMultiplier(dec.GetPasswordCrc() ^ Word(extra, 4));
        QRISA::KGLDecodeBitStream bits;
        bits.SetSource(&dec);
        QRISA::KGLQRISANDecodeContext qn(&bits);
        KiruneCL::CRC32InputStream crc;
        if (compressed) {
            // Only compressed entries go through bits and qn. Otherwise crc reads straight from
            // dec and those two stay idle.
            qn.StartQrisaN();
            crc.SetSource(&qn);
        } else {
            crc.SetSource(&dec);
        }
        r.bytes = limitRead([&](void* p, std::uint32_t k) { return crc.Read(p, k); });
        // std::min makes this a cut and never a growth: a short result stays short instead of
        // being filled up with zeros that might pass the check.
        r.bytes.resize(std::min(r.bytes.size(), n));
        // The size tests come first, so Word never reads past a short extra. The CRC is computed
        // afresh over the delivered bytes, not taken from the crc stream.
        r.verified = r.bytes.size() == n && extra.size() >= 8 && codec::Crc32(r.bytes.data(), n) == Word(extra, 0);
        return r;
    }
    if (type.compression == codec::EntryCompression::Klz) {
        MemStream src(stored);
        codec::KlzDecoder klz;
        klz.Start(&src);
        r.bytes = limitRead([&](void* p, std::uint32_t k) { return klz.Read(p, k); });
        r.bytes.resize(std::min(r.bytes.size(), n));
        codec::XorChecksum sum;
        sum.Update(r.bytes.data(), r.bytes.size());
        // The checksum is the last four stored bytes. The test for at least four must precede the
        // index, since size() - 4 would wrap around on a stream truncated to three bytes or fewer.
        r.verified = r.bytes.size() == n && stored.size() >= 4 && sum.Matches(&stored[stored.size() - 4]);
        return r;
    }
    MemFile file(stored);
    QRISADecodeContext first, second;
    first.SetSourceFile(&file);
    QRISADecodeContext* top = &first;
    // The first of kAllStages is left out of kTypes, so an uncompressed type that gets this far is
    // an enciphered one.
    if (!compressed) {
        first.StartBshf(pw);
    } else if (type.cipher == codec::EntryCipher::None) {
        first.StartQrisaN();
    } else {
        // Both stages need two contexts: first deciphers the file, second decompresses what first
        // yields, and reads therefore go to second.
        first.StartBshf(pw);
        second.SetPrecedingContext(&first);
        second.StartQrisaN();
        top = &second;
    }
    r.bytes = limitRead([&](void* p, std::uint32_t k) { return top->Read(p, k); });
    r.bytes.resize(std::min(r.bytes.size(), n));
    codec::XorChecksum sum;
    sum.Update(r.bytes.data(), r.bytes.size());
    r.verified = r.bytes.size() == n && stored.size() >= 4 && sum.Matches(&stored[stored.size() - 4]);
    return r;
}

bool EncodeAs(const codec::EntryStages& type, const void* data, std::size_t n, const char* pw, codec::EncodedEntry& e)
{
    return codec::EncodeEntry(type, data, n, pw, e);
}

// The stages that encipher or compress.
const Stages* const kTypes = kAllStages + 1;
// One less, to match the element kTypes skips; otherwise the last index would run past kAllStages.
const std::size_t kTypeCount = sizeof kAllStages / sizeof kAllStages[0] - 1;

}  // namespace

TEST(EntryEncoder, XorChecksum)
{
    codec::XorChecksum a;
    a.Update("abc", 3);
    // Three bytes land in the first three columns and the fourth stays zero.
    EXPECT_EQ(Bytes(a.sum, a.sum + 4), Bytes({ 0x61, 0x62, 0x63, 0x00 }));
    codec::XorChecksum b;
    const std::uint8_t five[] = { 1, 2, 3, 4, 5 };
    b.Update(five, 2);
    b.Update(five + 2, 3);
    // Byte i goes to column i % 4, so column 0 holds 1 ^ 5 = 4. Splitting the input after two
    // bytes shows that the column carries over from one Update to the next.
    EXPECT_EQ(Bytes(b.sum, b.sum + 4), Bytes({ 0x04, 0x02, 0x03, 0x04 }));
}

TEST(EntryEncoder, EveryTypeDecodesThroughItsChainAndVerifies)
{
    const Bytes contents[] = { {}, Bytes({ 'x' }), Text(70001, 8), Records(40000, 3) };
    for (std::size_t k = 0; k < kTypeCount; ++k)
        for (const char* pw : { static_cast<const char*>(nullptr), "pass" })
            for (const Bytes& c : contents) {
                const codec::EntryStages& type = kTypes[k].stages;
                SCOPED_TRACE(testing::Message() << kTypes[k].name << " " << (pw ? pw : "-") << " " << c.size());
                codec::EncodedEntry e;
                ASSERT_TRUE(EncodeAs(type, c.data(), c.size(), pw, e));
                const bool crypt = type.cipher == codec::EntryCipher::Crypt32;
                EXPECT_EQ(e.extra.size(), crypt ? 8u : 0u);
                // Seven is odd, so these reads end at shifting places within words and larger
                // units, while 4096 keeps to their boundaries.
                for (std::uint32_t piece : { 7u, 4096u }) {
                    Decoded d = DecodeEntry(type, e.stored, e.extra, pw, c.size(), piece);
                    EXPECT_EQ(d.bytes, c);
                    EXPECT_TRUE(d.verified);
                }
                // With no content the result is cut to nothing and the check no longer depends on
                // the password, so a wrong one would still verify.
                if (!c.empty() && type.cipher != codec::EntryCipher::None) {  // every kind but plain QRISA-N is keyed
                    EXPECT_FALSE(DecodeEntry(type, e.stored, e.extra, "wrong", c.size(), 4096).verified);
                }
            }
    codec::EncodedEntry e;
    ASSERT_TRUE(EncodeAs(kStagesNone, "ab", 2, nullptr, e));
    EXPECT_EQ(e.stored, Bytes({ 'a', 'b' }));
}

TEST(EntryEncoder, DamagedStreamsEndSafelyAndFailTheirCheck)
{
    const Bytes content = Text(12000, 21);
    for (std::size_t k = 0; k < kTypeCount; ++k) {
        const codec::EntryStages& type = kTypes[k].stages;
        SCOPED_TRACE(kTypes[k].name);
        codec::EncodedEntry e;
        ASSERT_TRUE(EncodeAs(type, content.data(), content.size(), "pw", e));
        int damaged = 0, detected = 0;
        // Truncations.
        for (std::size_t keep = 0; keep < e.stored.size(); keep += 1 + e.stored.size() / 23) {
            Bytes cut(e.stored.begin(), e.stored.begin() + keep);
            Decoded d = DecodeEntry(type, cut, e.extra, "pw", content.size(), 4096);
            ASSERT_LE(d.bytes.size(), content.size());
            ++damaged;
            detected += !d.verified;
        }
        // Single bit flips, spread over the stream.
        for (std::size_t at = 0; at < e.stored.size(); at += 1 + e.stored.size() / 61) {
            Bytes bad = e.stored;
            // The position also picks the bit, so the flips reach different bits: byte 10 has bit
            // 2 flipped.
            bad[at] ^= static_cast<std::uint8_t>(1u << (at % 8));
            Decoded d = DecodeEntry(type, bad, e.extra, "pw", content.size(), 255);
            ASSERT_LE(d.bytes.size(), content.size());
            ++damaged;
            detected += !d.verified;
        }
        // Bursts of garbage in the middle.
        std::uint64_t s = k + 1;
        // This k only counts rounds and hides the outer one, from which s was seeded just before,
        // so each kind starts from its own seed.
        for (int k = 0; k < 10; ++k) {
            Bytes bad = e.stored;
            // Overwrites up to 64 bytes from one third of the way in; the second bound holds for
            // streams too short for that.
            for (std::size_t i = bad.size() / 3; i < bad.size() / 3 + 64 && i < bad.size(); ++i)
                bad[i] = static_cast<std::uint8_t>(Rng(s));
            Decoded d = DecodeEntry(type, bad, e.extra, "pw", content.size(), 4096);
            ASSERT_LE(d.bytes.size(), content.size());
            ++damaged;
            detected += !d.verified;
        }
        // Nine in ten must be noticed, in whole numbers: of 94 damaged streams 85 suffice (850 >=
        // 846) and 84 do not. Not all are demanded, since a four-byte XOR misses changes that
        // cancel within a column.
        EXPECT_GE(detected * 10, damaged * 9);
    }
}

TEST(QrisaNHostile, GarbageNeverRunsAwayOrOverruns)
{
    // Random bytes as code, for both hosts: each read ends with what it produced; reads stay
    // within their pieces (ReadAll checks the guard bytes).
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
        // Lengths run from 101 bytes for seed 1 to 1544 for seed 40.
        Bytes junk = Random(64 + seed * 37, seed);
        if (seed % 2)
            junk[0] = junk[1] = 0;  // a plausible start: a small code register
        const Bytes k = DecodeKit(junk, 255, 1 << 20);
        const Bytes s = DecodeStream(junk, 255, 1 << 20);
        ASSERT_LE(k.size(), std::size_t(1) << 20);
        ASSERT_LE(s.size(), std::size_t(1) << 20);
    }
}

// A password whose narrow text cannot be widened must not be enciphered under some other key
// (an empty one) while the caller is told all went well.
TEST(EntryEncoder, PasswordThatCannotBeWidenedIsRefused)
{
    std::u16string w;
    EXPECT_TRUE(codec::Crypt32WidenPassword(nullptr, w));
    EXPECT_TRUE(w.empty());
    EXPECT_TRUE(codec::Crypt32WidenPassword("pass", w));
    EXPECT_EQ(w, u"pass");
    plat::FaultFailNth(plat::FaultOp::CodePage, 1);
    EXPECT_FALSE(codec::Crypt32WidenPassword("pass", w));
    // w still held "pass" from the call before, so this shows that a failure clears the output and
    // leaves no stale password behind.
    EXPECT_TRUE(w.empty());

    const Bytes content = Text(3000, 5);
    for (const Stages& type : kAllStages)
        for (std::uint32_t failing : { 1u, 2u }) {  // measuring, then converting
            if (type.stages.cipher != codec::EntryCipher::Crypt32)
                continue;
            SCOPED_TRACE(testing::Message() << type.name << " call " << failing);
            codec::EncodedEntry e;
            plat::FaultFailNth(plat::FaultOp::CodePage, failing);
            EXPECT_FALSE(EncodeAs(type.stages, content.data(), content.size(), "pw", e));
            // Cleared in each round, so that no armed fault reaches the next encode.
            plat::FaultReset();
            EXPECT_TRUE(e.stored.empty());
            EXPECT_TRUE(e.extra.empty());
        }
    // The BSHF kinds use the narrow bytes themselves and never convert.
    codec::EncodedEntry e;
    // Conversions fail from the first one on, so success here means that none was attempted.
    plat::FaultFailFrom(plat::FaultOp::CodePage, 1);
    EXPECT_TRUE(EncodeAs(kStagesBshf, content.data(), content.size(), "pw", e));
    plat::FaultReset();
}
