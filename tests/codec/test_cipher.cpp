// BSHF, Crypt32 and CRC-32: key schedules, block ciphers, their streams and the writer's inverses.
#include <gtest/gtest.h>

#include <string>

#include "codec/bshf.h"
#include "codec/crc32.h"
#include "codec/crypt32.h"
#include "codec/settings.h"
#include "codec_testutil.h"

using namespace codectest;

namespace {

Bytes KeyOf(const char* password)
{
    QRIBshfBuffer b;
    EXPECT_TRUE(b.SetKey(password));
    const EString& k = b.GetKey();
    // The bytes are copied out because the string belongs to b, which is destroyed on return.
    return Bytes(reinterpret_cast<const std::uint8_t*>(k.GetString()),
                 reinterpret_cast<const std::uint8_t*>(k.GetString()) + k.GetLength());
}

// Deciphers one block straight from the bit-placement rules, bit by bit.
void ReferenceDecipher(const Bytes& key, std::uint32_t k, const std::uint8_t* in, std::uint8_t* out)
{
    // dest gives, for each of the 256 input bits, the place it moves to under the key at offset k.
    std::uint8_t dest[256], used[32];
    QRIBshfBuffer::Permutation(key.data(), static_cast<std::uint32_t>(key.size()), k, dest, used);
    // The loop below can set bits but not clear them, so the output has to start at zero.
    std::memset(out, 0, 32);
    // Bits are numbered from the top of each byte: bit 10 is in byte 1 under mask 0x20. The same
    // numbering holds for the source and the destination.
    for (int i = 0; i < 256; ++i)
        if (in[i / 8] & (0x80 >> (i % 8)))
            out[dest[i] / 8] |= static_cast<std::uint8_t>(0x80 >> (dest[i] % 8));
}

Bytes BshfDecode(const Bytes& cipher, const char* password, std::uint32_t piece)
{
    MemFile f(cipher);
    QRISADecodeContext c;
    c.SetSourceFile(&f);
    c.StartBshf(password);
    // The pieces go through one context, so a size that does not divide 32 shows whether the rest
    // of a block is kept for the next read.
    return ReadAll([&](void* p, std::uint32_t n) { return c.ReadBshf(p, n); }, piece);
}

Bytes Crypt32Decode(const Bytes& cipher, const char16_t* password, std::uint32_t mul, std::uint32_t piece,
                    std::uint32_t* crc = nullptr)
{
    MemStream s(cipher);
    QRISA::KGLDecrypt32InputStream d(&s);
    d.DeriveKey(password);
    d.SetMultiplier(mul);
    // The CRC stream sits on top of the decrypting one, so the checksum covers deciphered bytes.
    // It is complete once ReadAll has drained the chain, which is why it is fetched afterwards.
    KiruneCL::CRC32InputStream c(&d);
    Bytes r = ReadAll([&](void* p, std::uint32_t n) { return c.Read(p, n); }, piece);
    if (crc)
        *crc = c.GetCrc();
    return r;
}

}  // namespace

TEST(Bshf, KeyPreparation)
{
    const std::uint8_t x = codec::kBshfExtensionByte;
    // A null password and an empty one both stand for the default password.
    EXPECT_EQ(KeyOf(nullptr), KeyOf(codec::kBshfDefaultPassword));
    EXPECT_EQ(KeyOf(""), KeyOf(codec::kBshfDefaultPassword));

    // At 31 characters the extension byte alone completes the 32-byte key, with no further
    // filling.
    const std::string p31(31, 'k');
    Bytes want(p31.begin(), p31.end());
    want.push_back(x);
    EXPECT_EQ(KeyOf(p31.c_str()), want);

    // One byte: the byte, the extension byte, then 30 bytes from the two-byte prefix.
    Bytes k1 = KeyOf("Z");
    ASSERT_EQ(k1.size(), 32u);
    EXPECT_EQ(k1[0], 'Z');
    EXPECT_EQ(k1[1], x);
    // Each filled byte is the sum, modulo 256, of the byte before it and one of the first two in
    // turn. With Z as 0x5A, byte 2 is 0x5A + x and byte 3 is 0x5A + 2x.
    for (std::size_t i = 2; i < 32; ++i)
        EXPECT_EQ(k1[i], static_cast<std::uint8_t>(k1[i % 2] + k1[i - 1])) << i;

    // Over 32 bytes the password is used as it stands, neither cut nor extended, so the key length
    // varies.
    const std::string p40(40, 'q');
    EXPECT_EQ(KeyOf(p40.c_str()), Bytes(p40.begin(), p40.end()));
}

TEST(Bshf, BlockCipherMatchesTheBitRulesAndInverts)
{
    std::uint64_t s = 7;
    for (const char* pw : { "", "a", "password-of-31-bytes-xxxxxxxxxx", "a password that is longer than 32 bytes" }) {
        SCOPED_TRACE(pw);
        // Each object keeps its own place in the key, and one call handles one block. Two objects
        // are used so that enciphering does not move the deciphering position.
        QRIBshfBuffer dec, enc;
        ASSERT_TRUE(dec.SetKey(pw));
        ASSERT_TRUE(enc.SetKey(pw));
        const Bytes key = KeyOf(pw);
        // The starting offset moves on by one per block and wraps at the key length. Two full
        // rounds and three more blocks cover the wrap twice: 67 blocks for a 32-byte key.
        for (std::uint32_t b = 0; b < 2 * key.size() + 3; ++b) {
            std::uint8_t plain[32], cipher[32], out[32], ref[32];
            for (auto& v : plain)
                v = static_cast<std::uint8_t>(Rng(s));
            enc.EncipherTo(plain, cipher);
            ReferenceDecipher(key, b % key.size(), cipher, ref);
            dec.DecipherTo(cipher, out);
            // The reference undoing EncipherTo tests the writer independently of DecipherTo, which
            // the next line tests against the same plain block.
            ASSERT_EQ(Bytes(ref, ref + 32), Bytes(plain, plain + 32)) << b;
            ASSERT_EQ(Bytes(out, out + 32), Bytes(plain, plain + 32)) << b;
        }
    }
}

TEST(Bshf, ContextStreamsBlocksAndEndsOnPartialBlock)
{
    const Bytes plain = Random(100000, 11);
    Bytes cipher;
    ASSERT_TRUE(codec::BshfEncipher("pw", plain.data(), plain.size(), cipher));
    ASSERT_EQ(cipher.size(), (100000u + 31) / 32 * 32);
    Bytes want = plain;
    want.resize(cipher.size(), 0);  // the writer pads the last block with zeros
    // These sizes cover reads far below a block, reads that straddle block borders and reads of
    // many blocks at once.
    for (std::uint32_t piece : { 1u, 7u, 255u, 4096u, 65536u })
        EXPECT_EQ(BshfDecode(cipher, "pw", piece), want) << piece;
    EXPECT_NE(BshfDecode(cipher, "wrong", 4096), want);

    // 96 raw bytes are three blocks; 100 are three blocks and a dropped partial one.
    Bytes raw(100, 0x5A);
    EXPECT_EQ(BshfDecode(Bytes(raw.begin(), raw.begin() + 96), nullptr, 1000).size(), 96u);
    MemFile f(raw);
    QRISADecodeContext c;
    c.SetSourceFile(&f);
    c.StartBshf(nullptr);
    std::uint8_t buf[200];
    // The first read stops at 96 although 200 were asked for and 4 source bytes remain. The second
    // returns 0, so the partial block ends the stream.
    EXPECT_EQ(c.ReadBshf(buf, 200), 96u);
    EXPECT_EQ(c.ReadBshf(buf, 200), 0u);

    QRISADecodeContext none;  // no source, no key
    EXPECT_EQ(none.ReadBshf(buf, 10), 0u);
    // A key by itself is not enough: with no source the read still returns 0.
    none.StartBshf("x");
    EXPECT_EQ(none.ReadBshf(buf, 10), 0u);
}

TEST(Crc32, StandardValueAndEverySplit)
{
    EXPECT_EQ(codec::Crc32("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(codec::Crc32(nullptr, 0), 0u);
    const Bytes data = Random(5000, 4);
    // This is the running register without the final inversion, the form Crc32Update takes and
    // returns. It is built one byte at a time to check the longer runs.
    std::uint32_t bytewise = 0xFFFFFFFFu;
    for (std::size_t n = 0; n <= data.size(); ++n) {
        // At this point bytewise covers exactly the first n bytes, so the check has to come before
        // the update below. All lengths under 300 are tried and then every 97th.
        if (n == 0 || n % 97 == 0 || n < 300) {
            ASSERT_EQ(codec::Crc32Update(0xFFFFFFFFu, data.data(), n), bytewise) << n;
        }
        // The last pass has n equal to the size, where there is no byte left to add.
        if (n < data.size())
            bytewise = codec::Crc32Update(bytewise, &data[n], 1);
    }
    KiruneCL::CRC32InputStream s;
    EXPECT_TRUE(s.IsKindOf(&KiruneCL::CRC32Context::classInfo));
    EXPECT_TRUE(s.IsKindOf(&SSystem::SInputStream::classInfo));
    // Converting to a base class can shift the pointer, so the helper is compared with the address
    // the language's own cast gives.
    EXPECT_EQ(KiruneCL::CRC32ContextOf(&s), static_cast<KiruneCL::CRC32Context*>(&s));
    std::uint8_t b[4];
    EXPECT_EQ(s.Read(b, 4), 0u);  // no source
}

TEST(Crypt32, KeySchedule)
{
    std::uint8_t key[32];
    // Starting at 1 shows that the 0 expected below was written by the call.
    std::uint32_t crc = 1;
    codec::Crypt32DeriveKey(nullptr, key, crc);
    EXPECT_EQ(crc, 0u);
    EXPECT_EQ(Bytes(key, key + 32), Bytes(32, 0));
    codec::Crypt32DeriveKey(u"", key, crc);
    EXPECT_EQ(Bytes(key, key + 32), Bytes(32, 0));

    // 33 bytes: byte 0 folds twice into key byte 0; the second pass covers bytes 1..31.
    std::u16string p33(33, u'a');
    p33[32] = u'b';
    codec::Crypt32DeriveKey(p33.c_str(), key, crc);
    EXPECT_EQ(crc, codec::Crc32(std::string(32, 'a').append("b").data(), 33));
    // The complement of a is 0x9E and that of b is 0x9D, so the folded byte is 0x03. The cast is
    // needed because ~ works on int and yields a negative number.
    EXPECT_EQ(key[0], static_cast<std::uint8_t>(~'a' ^ ~'b'));
    std::uint8_t m = codec::kCrypt32StartMultiplier;
    // In the second pass the multiplier scales the complemented byte, modulo 256, before it is
    // XORed onto the first pass's value.
    EXPECT_EQ(key[1], static_cast<std::uint8_t>(~'a' ^ static_cast<std::uint8_t>(m * static_cast<std::uint8_t>(~'a'))));

    // Exactly 32 characters: every key byte set in both passes.
    std::u16string p32(32, u'z');
    codec::Crypt32DeriveKey(p32.c_str(), key, crc);
    EXPECT_EQ(key[5], static_cast<std::uint8_t>(static_cast<std::uint8_t>(~'z') ^ static_cast<std::uint8_t>(m * static_cast<std::uint8_t>(~'z'))));

    // Non-ASCII units are keyed by their UTF-8 bytes (U+3042 -> E3 81 82).
    codec::Crypt32DeriveKey(u"\u3042", key, crc);
    const std::uint8_t utf8[3] = { 0xE3, 0x81, 0x82 };
    // The checksum is also taken over the three UTF-8 bytes and not over the single UTF-16 unit.
    EXPECT_EQ(crc, codec::Crc32(utf8, 3));
    EXPECT_EQ(key[0], static_cast<std::uint8_t>(~0xE3));
}

TEST(Crypt32, StreamRoundTripInAnySplit)
{
    // The lengths cover no data, less than a word, a block and two words, 16 whole blocks, one
    // byte past 17 blocks, and a long stream.
    for (std::size_t n : { 0u, 3u, 40u, 512u, 545u, 100003u }) {
        SCOPED_TRACE(n);
        const Bytes plain = Random(n, n + 1);
        std::uint8_t key[32];
        std::uint32_t pwCrc;
        codec::Crypt32DeriveKey(u"secret", key, pwCrc);
        // The multiplier must be odd, or it has no inverse modulo 2^32 and the writer could not
        // undo it.
        const std::uint32_t mul = 0x12345679u;
        Bytes cipher;
        codec::Crypt32Encipher(key, mul, plain.data(), plain.size(), cipher);
        // The cipher works in 4-byte words, so the length is rounded up: 3 becomes 4 and 545
        // becomes 548. The added bytes decode to the zeros appended to want.
        ASSERT_EQ(cipher.size(), (n + 3) / 4 * 4);
        Bytes want = plain;
        want.resize(cipher.size(), 0);
        for (std::uint32_t piece : { 1u, 7u, 4096u }) {
            std::uint32_t crc = 0;
            EXPECT_EQ(Crypt32Decode(cipher, u"secret", mul, piece, &crc), want);
            EXPECT_EQ(crc, codec::Crc32(want.data(), want.size()));
        }
        // Very short streams are left out: with no data, either password gives the same empty
        // result.
        if (n >= 40) {
            EXPECT_NE(Crypt32Decode(cipher, u"Secret", mul, 4096), want);
        }
    }
    // The product wraps at 32 bits, so a result of 1 is what makes multiplying by the inverse undo
    // the multiplier.
    EXPECT_EQ(0x12345679u * codec::Crypt32Inverse(0x12345679u), 1u);

    // 40 enciphered bytes: a full block and a final block of two words.
    QRISA::KGLDecrypt32InputStream d(nullptr);
    EXPECT_TRUE(d.IsKindOf(&QRISA::KGLSimpleCrypt32Context::classInfo));
    EXPECT_EQ(QRISA::Crypt32ContextOf(&d), static_cast<QRISA::KGLSimpleCrypt32Context*>(&d));
    std::uint8_t b[8];
    // With a null source the stream reports no data.
    EXPECT_EQ(d.Read(b, 8), 0u);
}
