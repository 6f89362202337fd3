// One open encoded entry of an archive: the decoder chain of its encode type over the entry
// record's body, the whole-entry copy in memory, and the check that proves the decoded bytes.
#pragma once

#include <cstdint>

#include "codec/entry_encoder.h"
#include "kit/status.h"

namespace codec {
class DeltaBase;
}
class DecoderChain;
class EMemoryFile;
class QSLFileObject;

namespace archive {

struct EncodeType;

// Where an encoded entry's stored bytes lie and what its directory entry says of it. The
// file and the extra information must stay while the entry is open.
struct EncodedEntrySource
{
    QSLFileObject* file = nullptr;        // the file the archive reads (not owned)
    std::uint64_t bodyStart = 0;          // the entry record's body: first byte in file
    std::uint64_t bodyBytes = 0;          // and length
    std::uint64_t contentBytes = 0;       // the content's stated length
    const std::uint8_t* extra = nullptr;  // the entry's extra information, or null
    std::uint32_t extraBytes = 0;
    codec::DeltaBase* base = nullptr;  // the installed file a delta entry applies to (not owned)
};

// Told after each piece of whole-entry decoding; a non-zero result stops the decoding.
class DecodeProgress
{
public:
    virtual QSLStatus OnDecoded(std::uint32_t nDone, std::uint32_t nTotal) = 0;

protected:
    ~DecodeProgress() = default;
};

class EncodedEntryReader
{
public:
    // Whole-entry decoding holds the content in memory: an entry whose stated length passes
    // this cap, or more than kMaxExpansion times its stored bytes for the compressed kinds
    // (the ciphers alone never expand; a delta may take any part of its base, so only the
    // cap bounds it), fails to open instead of reserving the memory.
    static constexpr std::uint64_t kMaxWholeEntryBytes = std::uint64_t(1) << 30;
    static constexpr std::uint64_t kMaxExpansion = 65536;
    // Piece size of whole-entry decoding; the progress is told after each piece.
    static constexpr std::uint32_t kWholeEntryPiece = 16384;

    EncodedEntryReader() = default;
    ~EncodedEntryReader();
    EncodedEntryReader(const EncodedEntryReader&) = delete;
    EncodedEntryReader& operator=(const EncodedEntryReader&) = delete;

    // Builds the decoder chain of type (a row with a chain builder) over source's record
    // body. With whole, decodes the entry into memory and checks it before returning,
    // telling progress (may be null) after each piece; the chain is gone afterwards. 0, 1,
    // or the progress's non-zero result; anything but 0 leaves nothing open. Whatever was
    // open before is dropped unchecked. The decoders move source.file. A type that needs a
    // base opened without one gives qslTextStatus(archive::kErrDeltaNeedsBase).
    QSLStatus Open(const EncodeType& type, const EncodedEntrySource& source, const char* pszPassword, bool whole,
                   DecodeProgress* progress);
    // Ends the entry: 0, or 1 when a streamed entry fails its check (a whole entry passed it
    // on opening). Nothing is open afterwards. The check may move source.file.
    QSLStatus Close();
    // Drops whatever is open without a check.
    void Reset();

    // A streamed entry: its decoders run and Read delivers their output.
    bool IsStreaming() const { return m_pChain != nullptr; }
    // The memory copy of a whole-decoded entry (already during the progress), or null.
    EMemoryFile* WholeFile() const { return m_pWholeFile; }
    // Up to nBytes of a streamed entry's decoded bytes, never beyond its stated length.
    std::uint32_t Read(void* ptrBuffer, std::uint32_t nBytes);
    // Decoded bytes a streamed entry delivered so far.
    std::uint64_t Delivered() const { return m_nDelivered; }

private:
    bool BuildChain(const char* pszPassword);
    QSLStatus DecodeWhole(DecodeProgress* progress);
    // The entry's check over what was decoded; destroys the chain.
    bool CheckAndEndChain();
    bool CrcMatches() const;
    bool ChecksumMatches();
    void DestroyChain();

    const EncodeType* m_pType = nullptr;
    EncodedEntrySource m_source;
    DecoderChain* m_pChain = nullptr;
    EMemoryFile* m_pWholeFile = nullptr;
    std::uint64_t m_nDelivered = 0;
    codec::XorChecksum m_checksum;
};

}  // namespace archive
