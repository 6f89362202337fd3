// The encode types of archive entries in one table: name, whether a password keys it, whether
// it compresses, its extra information, its check, how to build its decoder chain and how to
// make its encoder. The reader's pipeline, the writer's encoders and lumipatch take every
// fact about an encode type from here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/entry_encoder.h"

class DecoderChain;
class QSLFileObject;
class QRISAEntryEncoder;

namespace archive {

// How an encoded entry's decoded bytes are proved.
enum class EntryCheck
{
    None,
    XorChecksum,  // 4 bytes s0..s3 after the encoded bytes, the last 4 of the entry record
    Crc32,        // the CRC-32 of the content in word 0 of the extra information
};

// What a decoder chain is built from.
struct ChainInput
{
    QSLFileObject* body;          // the entry record's body, a stage the chain already owns
    const char* password;         // narrow text or null
    const std::uint8_t* extra;    // the entry's extra information, or null
    std::uint32_t extraBytes;
};

struct EncodeType
{
    std::uint32_t value;
    const char* name;            // as lumipatch writes and reads it
    bool keyed;                  // decoding takes a password
    bool compressed;             // may expand beyond its stored bytes
    std::uint32_t uncompressed;  // the same kind without compression (itself when not compressed)
    // Extra information the writer stores: the Crypt32 kinds keep two u32 words there (the
    // content's CRC-32, then the deciphering multiplier XOR the password's CRC); a reader
    // given fewer than that many bytes neither sets the multiplier nor checks the CRC.
    std::uint32_t extraBytes;
    EntryCheck check;
    // Builds the decoder stages on chain, whose first stage is input.body; false when a stage
    // cannot be made. Null for the raw kind, which the archive reads straight from the record.
    bool (*buildChain)(DecoderChain& chain, const ChainInput& input);
    // A new encoder storing this kind (the caller owns it), or null when memory runs out.
    QRISAEntryEncoder* (*makeEncoder)(const char* password, bool bFallback);
    // The codec's encoding of a whole content as this kind.
    codec::EntryEncodeFunction encode;
};

// Extra-information words of the Crypt32 kinds.
constexpr std::uint32_t kCrypt32ExtraCrc = 0;
constexpr std::uint32_t kCrypt32ExtraMultiplier = 4;
constexpr std::uint32_t kCrypt32ExtraBytes = 8;

// The row of an encode type, or null for a value outside the table.
const EncodeType* FindEncodeType(std::uint32_t value);
// The row with that name, or null.
const EncodeType* FindEncodeTypeByName(const char* name);
// Every row, raw first.
const EncodeType* EncodeTypes(std::size_t* pCount);

}  // namespace archive
