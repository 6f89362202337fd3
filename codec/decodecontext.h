// The kit's decode context: raw input from a file or a preceding context, in BSHF or QRISA-N mode.
#pragma once

#include <cstdint>

#include "codec/bitinput.h"
#include "codec/bshf.h"
#include "codec/qrisan_core.h"
#include "file/fileobject.h"
#include "kit/object.h"

class QRISADecodeContext : public QSLObject
{
    QSL_DECLARE_CLASS(QRISADecodeContext)
public:
    QRISADecodeContext();
    ~QRISADecodeContext() override;
    QRISADecodeContext(const QRISADecodeContext&) = delete;
    QRISADecodeContext& operator=(const QRISADecodeContext&) = delete;

    // Up to n bytes from the source file, or the preceding context's mode read; 0 with neither.
    virtual std::uint32_t ReadRawBytes(void* ptrBuffer, std::uint32_t nBytes);

    // Exactly one source is set before a mode is started; setting one clears the other.
    void SetSourceFile(QSLFileObject* pFile);
    void SetPrecedingContext(QRISADecodeContext* pContext);

    void StartBshf(const char* pszPassword);
    std::uint32_t ReadBshf(void* ptrBuffer, std::uint32_t nBytes);

    void StartQrisaN();
    std::uint32_t ReadQrisaN(void* ptrBuffer, std::uint32_t nBytes);

    enum class Mode
    {
        None,
        Bshf,
        QrisaN
    };
    Mode GetMode() const { return m_mode; }
    // The current mode's read; 0 with no mode.
    std::uint32_t Read(void* ptrBuffer, std::uint32_t nBytes);

    // Arithmetic decoding of one table entry and raw bit fetch (public for tests).
    std::int32_t DecodeIndex(codec::SymbolModel& table);
    std::uint32_t FetchBits(std::uint32_t n);

private:
    struct Coder;
    friend struct Coder;
    bool LoadWord();
    // LoadWord on a copy of the bit input held by a Coder.
    bool LoadWordInto(codec::BitInput& bits);

    std::uint8_t* m_raw = nullptr;
    std::uint32_t m_rawSize = 0;
    QSLFileObject* m_pFile = nullptr;
    QRISADecodeContext* m_pPrev = nullptr;
    Mode m_mode = Mode::None;
    bool m_busy = false;  // guards against a cycle of preceding contexts

    codec::BitInput m_bits;  // its byte counters also serve the BSHF mode
    std::uint32_t m_code = 0;
    std::uint32_t m_augend = 0xFFFF;
    std::uint32_t m_pad = 0;  // zero bits taken past the end of the input
    codec::QrisaNState m_qn;

    QRIBshfBuffer* m_pBshf = nullptr;
    std::uint32_t m_outPos = 32;
    bool m_rawEnded = false;
};
