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
    // How many bytes at the front of the code (after what out held before) are final, and
    // forgetting them once they have been passed on: out then holds only the open tail.
    std::size_t Settled() const;
    void Drop(std::size_t n);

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
    std::uint32_t maxChain = 128;
    // Input bytes taken into the window between two slides (1..kQnMaxWindowStep; a step
    // below 1,536 takes 1,536). The code does not depend on it; tests make it small to
    // slide often.
    std::size_t windowStep = std::size_t(1) << 20;
};

constexpr std::size_t kQnMaxWindowStep = std::size_t(1) << 28;

// Receives code bytes in order as they become final.
class QrisaNSink
{
public:
    // False stops the encoder.
    virtual bool Put(const std::uint8_t* data, std::size_t n) = 0;

protected:
    ~QrisaNSink() = default;
};

// Compresses an input that arrives in pieces of any size, in memory that does not depend on
// its length: the model, the phrase finder's chains, a window of the last 64 KiB of input
// plus one window step, and the code not yet final. The code is the same whatever the
// pieces and the window step.
class QrisaNStreamEncoder
{
public:
    explicit QrisaNStreamEncoder(QrisaNSink& sink, const QrisaNEncodeOptions& options = QrisaNEncodeOptions());
    ~QrisaNStreamEncoder();
    QrisaNStreamEncoder(const QrisaNStreamEncoder&) = delete;
    QrisaNStreamEncoder& operator=(const QrisaNStreamEncoder&) = delete;

    // Takes the state and buffers; false when memory runs out (or the options are invalid).
    bool Init();
    // Adds n input bytes. False when the sink refused code or the encoder is not usable.
    bool Write(const void* data, std::size_t n);
    // Codes the rest and the end marker and hands over the whole remaining code. False as
    // for Write; the encoder takes no more input afterwards.
    bool Finish();
    // Code bytes handed to the sink so far.
    std::uint64_t CodeBytes() const;
    // Bytes of input window and code tail held now (the model and chains are fixed besides).
    std::size_t BufferedBytes() const;

private:
    class Window;
    Window* m_window;
};

// Compresses n bytes and appends the code to out. The code decodes with either decoder host
// and ends with the end marker. False only when memory runs out.
bool EncodeQrisaN(const void* data, std::size_t n, std::vector<std::uint8_t>& out,
                  const QrisaNEncodeOptions& options = QrisaNEncodeOptions());

}  // namespace codec
