// The decoder chain of one open encoded entry: the stages from the entry's stored bytes to
// the reader, owned here and destroyed in reverse order of creation (each stage reads the one
// before it), with the stage that delivers the decoded bytes and the CRC stage, if any.
#pragma once

#include <cstdint>

#include "kit/object.h"

class QRISADecodeContext;
namespace SSystem {
class SInputStream;
}
namespace KiruneCL {
class CRC32InputStream;
}

class DecoderChain
{
public:
    static constexpr std::uint32_t kMaxStages = 8;

    DecoderChain() = default;
    ~DecoderChain();
    DecoderChain(const DecoderChain&) = delete;
    DecoderChain& operator=(const DecoderChain&) = delete;

    // Takes ownership of a new stage and returns it; null when the stage is null (the heap
    // failed) or the chain is full, in which case nothing more may be built on it.
    template <class T>
    T* Add(T* stage)
    {
        return AddStage(stage) ? stage : nullptr;
    }

    // The stage whose output the reader gets: an input stream, or a decode context read in
    // its BSHF or QRISA-N mode.
    void SetOutput(SSystem::SInputStream* stream);
    void SetOutput(QRISADecodeContext* context, bool bQrisaN);
    // The stage whose register proves the content (Crypt32 kinds); the last stage added.
    void SetCrcStage(KiruneCL::CRC32InputStream* crc) { m_pCrc = crc; }
    const KiruneCL::CRC32InputStream* GetCrcStage() const { return m_pCrc; }

    // Up to n decoded bytes; fewer only when the data ends or decoding fails.
    std::uint32_t Read(void* ptrBuffer, std::uint32_t nBytes);

private:
    bool AddStage(QSLObject* stage);

    QSLObject* m_stages[kMaxStages] = {};
    std::uint32_t m_count = 0;
    SSystem::SInputStream* m_pStream = nullptr;
    QRISADecodeContext* m_pContext = nullptr;
    bool m_bQrisaN = false;
    KiruneCL::CRC32InputStream* m_pCrc = nullptr;
};
