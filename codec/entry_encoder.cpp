// The whole-content entry encoder: QRISA-N, then BSHF or Crypt32, then the check the stages name.
#include "codec/entry_encoder.h"

#include <new>
#include <string>

#include "codec/bshf.h"
#include "codec/crc32.h"
#include "codec/crypt32.h"
#include "codec/qrisan_encoder.h"
#include "kit/bytes.h"

namespace codec {
namespace {

// Encodes a whole entry in memory, with one function per encode type that chains compression,
// cipher and check as needed. Each runs inside Guarded, which empties out before the work and
// again on failure, so a caller gets a full result or none. The BSHF and plain QRISA-N kinds end
// stored with an XOR checksum, while the Crypt32 kinds put a CRC-32 and the masked multiplier in
// extra.
void Put32(std::vector<std::uint8_t>& v, std::uint32_t x)
{
    std::uint8_t b[4];
    kit::StoreLE32(b, x);
    v.insert(v.end(), b, b + 4);
}

// Five bytes b0 to b4 give b0 ^ b4, b1, b2, b3; empty content gives four zero bytes.
void AppendChecksum(const void* data, std::size_t n, std::vector<std::uint8_t>& out)
{
    XorChecksum c;
    c.Update(data, n);
    out.insert(out.end(), c.sum, c.sum + 4);
}

bool Crypt32(const void* data, std::size_t n, const void* content, std::size_t contentSize, const char* password,
             const EntryEncodeOptions& options, EncodedEntry& out)
{
    std::uint8_t key[32];
    std::uint32_t pwCrc = 0;
    if (!Crypt32KeyFor(password, key, pwCrc))
        return false;
    // The CRC covers content, not data: the two differ when data is compressed code.
    const std::uint32_t crc = Crc32(content, contentSize);
    const std::uint32_t mul = Crypt32MultiplierFor(crc, options);
    Crypt32Encipher(key, mul, data, n, out.stored);
    Put32(out.extra, crc);
    // A reader gets mul back by XORing with the CRC of the same password.
    Put32(out.extra, mul ^ pwCrc);
    return true;
}

// Runs one kind's encoding on an emptied out; memory running out is a plain failure.
template <class Encode>
bool Guarded(EncodedEntry& out, Encode encode)
{
    out.stored.clear();
    out.extra.clear();
    try {
        if (encode())
            return true;
    } catch (const std::bad_alloc&) {
    }
    out.stored.clear();
    out.extra.clear();
    return false;
}

}  // namespace

bool Crypt32KeyFor(const char* password, std::uint8_t key[32], std::uint32_t& passwordCrc)
{
    std::u16string w;
    if (!Crypt32WidenPassword(password, w))
        return false;
    Crypt32DeriveKey(w.c_str(), key, passwordCrc);
    return true;
}

std::uint32_t Crypt32MultiplierFor(std::uint32_t contentCrc, const EntryEncodeOptions& options)
{
    std::uint32_t mul = options.crypt32Multiplier;
    // The derived value depends on the CRC alone, so the same content and password give the same
    // bytes on each run.
    if (mul == 0)
        mul = (contentCrc ^ 0x9E3779B9u) * 2654435761u;
    // Only an odd number has an inverse modulo 2^32, which enciphering multiplies by; a chosen 6
    // becomes 7.
    return mul | 1u;
}

std::uint64_t UncompressedStoredBytes(const EntryStages& s, std::uint64_t n)
{
    if (s.compression != EntryCompression::None)
        return 0;
    // BSHF enciphers whole 32-byte blocks, Crypt32 whole words.
    const std::uint64_t body = s.cipher == EntryCipher::Bshf      ? (n + 31) / 32 * 32
                               : s.cipher == EntryCipher::Crypt32 ? (n + 3) / 4 * 4
                                                                  : n;
    return body + (s.check == EntryCheck::XorChecksum ? 4 : 0);
}

bool EncodeEntry(const EntryStages& stages, const void* data, std::size_t n, const char* password, EncodedEntry& out,
                 const EntryEncodeOptions& options)
{
    return Guarded(out, [&] {
        // A delta needs its base: archive/delta_entry.h encodes it.
        if (!EntryStagesValid(stages) || stages.compression == EntryCompression::Delta)
            return false;
        // The compressor's code, or the content itself, goes on to the cipher.
        std::vector<std::uint8_t> code;
        const void* plain = data;
        std::size_t plainBytes = n;
        if (stages.compression == EntryCompression::Klz) {
            KlzOptions klz;
            klz.level = options.klzLevel;
            std::uint32_t window = 0;
            if (!KlzEncode(data, n, klz, out.stored, window))
                return false;
            plain = out.stored.data();
            plainBytes = out.stored.size();
        }
        if (stages.compression == EntryCompression::QrisaN) {
            std::vector<std::uint8_t>& to = stages.cipher == EntryCipher::None ? out.stored : code;
            if (!EncodeQrisaN(data, n, to))
                return false;
            plain = to.data();
            plainBytes = to.size();
        }
        switch (stages.cipher) {
        case EntryCipher::None:
            if (stages.compression == EntryCompression::None) {
                const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
                out.stored.assign(p, p + n);
            }
            break;
        case EntryCipher::Bshf:
            if (!BshfEncipher(password, plain, plainBytes, out.stored))
                return false;
            break;
        case EntryCipher::Crypt32:
            if (!Crypt32(plain, plainBytes, data, n, password, options, out))
                return false;
            break;
        }
        if (stages.check == EntryCheck::XorChecksum)
            AppendChecksum(data, n, out.stored);
        return true;
    });
}

}  // namespace codec
