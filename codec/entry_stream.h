// The stored bytes of an encoded entry written as its content arrives, in memory that does not
// depend on the content's length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/entry_encoder.h"
#include "codec/qrisan_encoder.h"

namespace codec {

// Content in, stored bytes out to a sink: QRISA-N code (streamed), then the cipher on whole
// blocks (BSHF 32 bytes, Crypt32 words; the last block zero-padded at the end), then the XOR
// checksum of the content where the stages carry one. The bytes equal what the whole-content
// encoder stores for the same stages and content.
class EntryStreamEncoder
{
public:
    explicit EntryStreamEncoder(QrisaNSink& out);
    ~EntryStreamEncoder();
    EntryStreamEncoder(const EntryStreamEncoder&) = delete;
    EntryStreamEncoder& operator=(const EntryStreamEncoder&) = delete;

    // Starts an entry through stages; password as for the whole-content encoder; contentCrc:
    // the CRC-32 of the whole content when the stages need it (EntryNeedsContentCrc). False
    // for stages that are not valid or when memory runs out.
    bool Start(const EntryStages& stages, const char* password, std::uint32_t contentCrc,
               const EntryEncodeOptions& options = EntryEncodeOptions(),
               const QrisaNEncodeOptions& qrisaN = QrisaNEncodeOptions());
    // Adds content; false when the sink refused bytes or the entry is not started.
    bool Write(const void* data, std::size_t n);
    // Writes the rest of the stored bytes; false as for Write.
    bool Finish();

    std::uint64_t ContentBytes() const { return m_content; }
    // Stored bytes handed to the sink so far.
    std::uint64_t StoredBytes() const;
    // CRC-32 of the content written (stages that need one only).
    std::uint32_t ContentCrc() const { return ~m_crc; }
    // Extra information of the entry (EntryExtraBytes of the stages).
    const std::uint8_t* Extra() const { return m_extra; }
    std::uint32_t ExtraBytes() const { return m_extraBytes; }

private:
    class Cipher;
    void Release();

    QrisaNSink& m_out;
    Cipher* m_cipher = nullptr;
    QrisaNStreamEncoder* m_qrisaN = nullptr;
    XorChecksum m_sum;
    bool m_withSum = false;
    bool m_withCrc = false;
    bool m_started = false;
    std::uint32_t m_crc = 0xFFFFFFFFu;
    std::uint64_t m_content = 0;
    std::uint8_t m_extra[kCrypt32ExtraBytes] = {};
    std::uint32_t m_extraBytes = 0;
    std::uint32_t m_sumPassed = 0;
    // The KLZ encoder codes the whole content at the end: it is gathered here.
    bool m_klz = false;
    int m_klzLevel = 0;
    std::vector<std::uint8_t> m_klzContent;
};

}  // namespace codec
