// QRISA-N compressor: the arithmetic encoder that mirrors the decoder's model, with a phrase finder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/qrisan_core.h"

namespace codec {

class ArithEncoder;

// Codes a script of decoder actions: literals, phrases and the end marker, keeping the same
// model state as the decoder.
class QrisaNWriter
{
public:
    explicit QrisaNWriter(std::vector<std::uint8_t>& out);
    ~QrisaNWriter();
    QrisaNWriter(const QrisaNWriter&) = delete;
    QrisaNWriter& operator=(const QrisaNWriter&) = delete;

    bool Init();
    // Codes byte s in the current context and outputs it.
    void Literal(std::uint8_t s);
    // Codes the phrase (index p, length len), both 0..255, and outputs the bytes a decoder
    // copies for it (also stored in copied, when given, len bytes).
    void Phrase(std::uint32_t p, std::uint32_t len, std::uint8_t* copied);
    // Codes the end marker and flushes the code.
    void Finish();

    QrisaNState& State() { return m_st; }
    // Index of sym in t and the occurrences before it, or -1.
    static std::int32_t Find(const SymbolModel& t, std::int32_t sym, std::uint32_t& cum);

private:
    void Code(SymbolModel& t, std::int32_t sym);
    void Escapes();

    QrisaNState m_st;
    ArithEncoder* m_ac;
};

struct QrisaNEncodeOptions
{
    // Candidates examined per position in the phrase finder's chains.
    std::uint32_t maxChain = 48;
};

// Compresses n bytes and appends the code to out. The code decodes with either decoder host
// and ends with the end marker. False only when memory runs out.
bool EncodeQrisaN(const void* data, std::size_t n, std::vector<std::uint8_t>& out,
                  const QrisaNEncodeOptions& options = QrisaNEncodeOptions());

}  // namespace codec
