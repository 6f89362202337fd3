// The encode types of archive entries, one row each holding every fact about the type: its
// value and name, the codec stages it stores through (whence whether a password keys it,
// whether it compresses, its extra information and its check), its uncompressed form, how
// to build its decoder chain and how to make its encoder. The reader, the writer's encoders
// and lumipatch take every fact about an encode type from its row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "codec/entry_encoder.h"

namespace codec {
class DeltaBase;
}
class DecoderChain;
class QSLFileObject;
class QRISAEntryEncoder;

namespace archive {

// Encode-type values as directory entries store them.
constexpr std::uint32_t kEncodeRaw = 0x00000000;
constexpr std::uint32_t kEncodeCrypt32 = 0x20000000;
constexpr std::uint32_t kEncodeBshf = 0x40000000;
constexpr std::uint32_t kEncodeQrisaN = 0x80000010;
constexpr std::uint32_t kEncodeQrisaNCrypt32 = 0xA0000010;
constexpr std::uint32_t kEncodeQrisaNBshf = 0xC0000010;
constexpr std::uint32_t kEncodeKlz = 0x80000020;
constexpr std::uint32_t kEncodeDelta = 0x80000030;

// How an encoded entry's decoded bytes are proved.
using EntryCheck = codec::EntryCheck;

// What a decoder chain is built from.
struct ChainInput
{
    QSLFileObject* body;          // the entry record's body, a stage the chain already owns
    const char* password;         // narrow text or null
    const std::uint8_t* extra;    // the entry's extra information, or null
    std::uint32_t extraBytes;
    codec::DeltaBase* base;  // the installed file a delta applies to, or null
};

struct EncodeType
{
    std::uint32_t value;
    const char* name;     // as lumipatch writes and reads it
    const char* summary;  // what it stores, for lumipatch pack --help
    // What the encoders run, in order: compression, cipher, check.
    codec::EntryStages stages;
    // The kind a compressed entry that does not shrink is stored as instead: the same stages
    // without the compression, so the same password and extra information (itself when not
    // compressed).
    std::uint32_t uncompressed;
    // Builds the decoder stages on chain, whose first stage is input.body; false when a stage
    // cannot be made. Null for the raw kind, which the archive reads straight from the record.
    bool (*buildChain)(DecoderChain& chain, const ChainInput& input);
    // A new encoder storing entries of type (this row), owned by the caller, or null when
    // memory runs out (always for a row that needs a base). password and bFallback as
    // QRISACodecEntryEncoder takes them.
    QRISAEntryEncoder* (*makeEncoder)(const EncodeType& type, const char* password, bool bFallback);

    // Decoding takes a password.
    bool Keyed() const { return stages.cipher != codec::EntryCipher::None; }
    // The decoded bytes may be many times the stored bytes.
    bool Compressed() const { return stages.compression != codec::EntryCompression::None; }
    // Decoding reads the installed file the entry was made against (a delta): the archive is
    // given it (QRISAArchive::SetDeltaBase), and only archive::NewDeltaEncoder makes such
    // entries (makeEncoder gives null).
    bool NeedsBase() const { return stages.compression == codec::EntryCompression::Delta; }
    EntryCheck Check() const { return stages.check; }
    // Bytes of extra information the writer stores (the Crypt32 kinds: codec::kCrypt32Extra*).
    std::uint32_t ExtraBytes() const { return codec::EntryExtraBytes(stages); }
    QRISAEntryEncoder* NewEncoder(const char* password, bool bFallback) const
    {
        return makeEncoder(*this, password, bFallback);
    }
};

// The row of an encode type, or null for a value outside the table.
const EncodeType* FindEncodeType(std::uint32_t value);
// The row with that name, or null.
const EncodeType* FindEncodeTypeByName(const char* name);
// Every row, raw first.
const EncodeType* EncodeTypes(std::size_t* pCount);

}  // namespace archive
