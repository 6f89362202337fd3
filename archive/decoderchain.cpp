// DecoderChain: owned stages destroyed newest first, and reads from the output stage.
#include "archive/decoderchain.h"

#include "codec/crc32.h"
#include "codec/decodecontext.h"
#include "codec/inputstream.h"

DecoderChain::~DecoderChain()
{
    // Each stage reads the one before it: the newest goes first.
    while (m_count)
        delete m_stages[--m_count];
}

bool DecoderChain::AddStage(QSLObject* stage)
{
    if (!stage)
        return false;
    if (m_count == kMaxStages) {
        delete stage;
        return false;
    }
    m_stages[m_count++] = stage;
    return true;
}

void DecoderChain::SetOutput(SSystem::SInputStream* stream)
{
    m_pStream = stream;
    m_pContext = nullptr;
}

void DecoderChain::SetOutput(QRISADecodeContext* context, bool bQrisaN)
{
    m_pStream = nullptr;
    m_pContext = context;
    m_bQrisaN = bQrisaN;
}

std::uint32_t DecoderChain::Read(void* ptrBuffer, std::uint32_t nBytes)
{
    std::uint32_t got = 0;
    if (m_pStream)
        got = m_pStream->Read(ptrBuffer, nBytes);
    else if (m_pContext)
        got = m_bQrisaN ? m_pContext->ReadQrisaN(ptrBuffer, nBytes) : m_pContext->ReadBshf(ptrBuffer, nBytes);
    return got > nBytes ? nBytes : got;
}
