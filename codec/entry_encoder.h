// The writer's side of encoded entries: the stages a content passes on its way to its stored
// bytes (compression, cipher, check) and the whole-content encoder over them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/delta_format.h"
#include "codec/klz.h"

namespace codec {

// What compresses the content first, if anything. Code of a compressor may expand beyond
// its stored bytes when decoded.
enum class EntryCompression : std::uint8_t
{
    None,
    QrisaN,
    Klz,  // codec/klz.h; never under a cipher
    // codec/delta.h, against a base file; never under a cipher. Only the delta entry encoder
    // (archive/delta_entry.h), which is given the base, makes it: the encoders here refuse it.
    Delta,
};

// What enciphers the content (or the compressor's code) next, if anything; every cipher is
// keyed by a password.
enum class EntryCipher : std::uint8_t
{
    None,
    Bshf,     // whole 32-byte blocks, the last zero-padded
    Crypt32,  // whole words, the last zero-padded; extra information as below
};

// How the decoded bytes are proved.
enum class EntryCheck : std::uint8_t
{
    None,
    XorChecksum,  // 4 bytes s0..s3 after the stored bytes: content byte i XORed into s[i mod 4]
    Crc32,        // the content's CRC-32 in word 0 of the Crypt32 extra information
};

// The stages of one kind of entry, in the order content passes them. The Crypt32 cipher and
// the CRC-32 check go together: the cipher's multiplier is derived from the CRC and stored
// beside it.
struct EntryStages
{
    EntryCompression compression;
    EntryCipher cipher;
    EntryCheck check;
};

// Extra information of the Crypt32 cipher: two u32 words, the content's CRC-32, then the
// deciphering multiplier XOR the password's CRC. A reader given fewer than that many bytes
// neither sets the multiplier nor checks the CRC.
constexpr std::uint32_t kCrypt32ExtraCrc = 0;
constexpr std::uint32_t kCrypt32ExtraMultiplier = 4;
constexpr std::uint32_t kCrypt32ExtraBytes = 8;

// True for the stages the encoders can run (see EntryStages).
constexpr bool EntryStagesValid(const EntryStages& s)
{
    return (s.cipher == EntryCipher::Crypt32) == (s.check == EntryCheck::Crc32) &&
           ((s.compression != EntryCompression::Klz && s.compression != EntryCompression::Delta) ||
            s.cipher == EntryCipher::None);
}
// Bytes of extra information an entry of these stages carries.
constexpr std::uint32_t EntryExtraBytes(const EntryStages& s)
{
    return s.cipher == EntryCipher::Crypt32           ? kCrypt32ExtraBytes
           : s.compression == EntryCompression::Delta ? kDeltaFingerprintBytes
                                                      : 0;
}
// True when the content's CRC-32 is needed before the first stored byte: the Crypt32
// multiplier is derived from it.
constexpr bool EntryNeedsContentCrc(const EntryStages& s) { return s.cipher == EntryCipher::Crypt32; }
// Stored bytes of n content bytes without compression; 0 for stages that compress.
std::uint64_t UncompressedStoredBytes(const EntryStages& s, std::uint64_t n);

// The XOR checksum: decoded byte i is XORed into sum[i mod 4].
struct XorChecksum
{
    std::uint8_t sum[4] = { 0, 0, 0, 0 };
    std::uint32_t index = 0;  // 0..3, where the next byte goes

    void Update(const void* data, std::size_t n)
    {
        const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < n; ++i) {
            sum[index] ^= p[i];
            index = (index + 1) & 3;
        }
    }
    bool Matches(const std::uint8_t stored[4]) const
    {
        return sum[0] == stored[0] && sum[1] == stored[1] && sum[2] == stored[2] && sum[3] == stored[3];
    }
};

struct EncodedEntry
{
    std::vector<std::uint8_t> stored;  // the entry record's body
    std::vector<std::uint8_t> extra;   // extra information (EntryExtraBytes of the stages)
};

struct EntryEncodeOptions
{
    // Deciphering multiplier of the Crypt32 cipher; made odd. 0 derives one from the content.
    std::uint32_t crypt32Multiplier = 0;
    // Level of the KLZ encoder (KlzOptions).
    int klzLevel = KlzOptions().level;
};

// The Crypt32 key and password CRC for a narrow password, widened as the reader widens it;
// false when the password cannot be widened (never keyed with some other password).
bool Crypt32KeyFor(const char* password, std::uint8_t key[32], std::uint32_t& passwordCrc);
// The deciphering multiplier stored when none is chosen: derived from the content's CRC-32.
std::uint32_t Crypt32MultiplierFor(std::uint32_t contentCrc, const EntryEncodeOptions& options);

// Encodes a whole content through stages into out: the stored bytes and extra information.
// password: narrow (Shift_JIS) text or null, as the reader will be given it; BSHF uses its
// bytes, Crypt32 its UTF-16 widening. False for stages that are not valid, when memory runs
// out, or when the Crypt32 cipher is given a password that cannot be widened (never
// enciphered under some other key).
bool EncodeEntry(const EntryStages& stages, const void* data, std::size_t n, const char* password, EncodedEntry& out,
                 const EntryEncodeOptions& options = EntryEncodeOptions());

}  // namespace codec
