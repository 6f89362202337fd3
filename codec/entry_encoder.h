// The writer's side of encoded archive entries: stored bytes and extra information per encode type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace codec {

// Encode types of archive entries.
constexpr std::uint32_t kEncodeRaw = 0x00000000;
constexpr std::uint32_t kEncodeCrypt32 = 0x20000000;
constexpr std::uint32_t kEncodeBshf = 0x40000000;
constexpr std::uint32_t kEncodeQrisaN = 0x80000010;
constexpr std::uint32_t kEncodeQrisaNCrypt32 = 0xA0000010;
constexpr std::uint32_t kEncodeQrisaNBshf = 0xC0000010;

// The 4-byte check of the BSHF and QRISA-N kinds: decoded byte i is XORed into sum[i mod 4].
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
    std::vector<std::uint8_t> extra;   // extra information (8 bytes for the Crypt32 kinds, else empty)
};

struct EntryEncodeOptions
{
    // Deciphering multiplier of the Crypt32 kinds; made odd. 0 derives one from the content.
    std::uint32_t crypt32Multiplier = 0;
};

// The Crypt32 key and password CRC for a narrow password, widened as the reader widens it;
// false when the password cannot be widened (never keyed with some other password).
bool Crypt32KeyFor(const char* password, std::uint8_t key[32], std::uint32_t& passwordCrc);
// The deciphering multiplier stored when none is chosen: derived from the content's CRC-32.
std::uint32_t Crypt32MultiplierFor(std::uint32_t contentCrc, const EntryEncodeOptions& options);

// Encoders of entry contents, one per encode type; the archive's encode-type table says which
// goes with which value. Each fills out with the entry record's body and extra information.
// password: narrow (Shift_JIS) text or null, as the reader will be given it; BSHF uses its
// bytes, Crypt32 its UTF-16 widening. False when memory runs out, or when a Crypt32 kind is
// given a password that cannot be widened (never enciphered under some other key).
typedef bool (*EntryEncodeFunction)(const void* data, std::size_t n, const char* password, EncodedEntry& out,
                                    const EntryEncodeOptions& options);

bool EncodeRawEntry(const void* data, std::size_t n, const char* password, EncodedEntry& out,
                    const EntryEncodeOptions& options = EntryEncodeOptions());
bool EncodeBshfEntry(const void* data, std::size_t n, const char* password, EncodedEntry& out,
                     const EntryEncodeOptions& options = EntryEncodeOptions());
bool EncodeQrisaNEntry(const void* data, std::size_t n, const char* password, EncodedEntry& out,
                       const EntryEncodeOptions& options = EntryEncodeOptions());
bool EncodeQrisaNBshfEntry(const void* data, std::size_t n, const char* password, EncodedEntry& out,
                           const EntryEncodeOptions& options = EntryEncodeOptions());
bool EncodeCrypt32Entry(const void* data, std::size_t n, const char* password, EncodedEntry& out,
                        const EntryEncodeOptions& options = EntryEncodeOptions());
bool EncodeQrisaNCrypt32Entry(const void* data, std::size_t n, const char* password, EncodedEntry& out,
                              const EntryEncodeOptions& options = EntryEncodeOptions());

}  // namespace codec
