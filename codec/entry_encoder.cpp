// Entry encoders: chains of QRISA-N, BSHF and Crypt32 with the check each kind carries.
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

bool EncodeRawEntry(const void* data, std::size_t n, const char*, EncodedEntry& out, const EntryEncodeOptions&)
{
    return Guarded(out, [&] {
        const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
        out.stored.assign(p, p + n);
        return true;
    });
}

bool EncodeBshfEntry(const void* data, std::size_t n, const char* password, EncodedEntry& out,
                     const EntryEncodeOptions&)
{
    return Guarded(out, [&] {
        if (!BshfEncipher(password, data, n, out.stored))
            return false;
        // Appended after enciphering, so these four bytes are themselves not enciphered.
        AppendChecksum(data, n, out.stored);
        return true;
    });
}

bool EncodeQrisaNEntry(const void* data, std::size_t n, const char*, EncodedEntry& out, const EntryEncodeOptions&)
{
    return Guarded(out, [&] {
        if (!EncodeQrisaN(data, n, out.stored))
            return false;
        AppendChecksum(data, n, out.stored);
        return true;
    });
}

bool EncodeQrisaNBshfEntry(const void* data, std::size_t n, const char* password, EncodedEntry& out,
                           const EntryEncodeOptions&)
{
    return Guarded(out, [&] {
        std::vector<std::uint8_t> code;
        // Compression comes first, so a reader must decipher and then decompress; if it fails, the
        // cipher is not run.
        if (!EncodeQrisaN(data, n, code) || !BshfEncipher(password, code.data(), code.size(), out.stored))
            return false;
        // Covers the original content, not the code, so it also checks the decompression.
        AppendChecksum(data, n, out.stored);
        return true;
    });
}

bool EncodeCrypt32Entry(const void* data, std::size_t n, const char* password, EncodedEntry& out,
                        const EntryEncodeOptions& options)
{
    return Guarded(out, [&] { return Crypt32(data, n, data, n, password, options, out); });
}

bool EncodeQrisaNCrypt32Entry(const void* data, std::size_t n, const char* password, EncodedEntry& out,
                              const EntryEncodeOptions& options)
{
    return Guarded(out, [&] {
        std::vector<std::uint8_t> code;
        if (!EncodeQrisaN(data, n, code))
            return false;
        return Crypt32(code.data(), code.size(), data, n, password, options, out);
    });
}

}  // namespace codec
