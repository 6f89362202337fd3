// libFuzzer target: QRISA-N code decoded by both hosts, the kit's decode context reading a
// file and the stream classes reading a bit stream, must give the same bytes up to the same
// end on every input, cut or damaged, whatever the read sizes (the first byte chooses two);
// read on past a failure in the same sizes, they still agree.
#include <vector>

#include "codec/decodecontext.h"
#include "codec/kglstreams.h"
#include "archive/fileinterface.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr std::uint32_t kMaxOutput = 1u << 18;
constexpr std::uint32_t kPieces[8] = { 1, 3, 16, 61, 255, 4096, 16384, 65536 };

// Reads until the output limit (what passes it is cut off) or a short read; with resume, on until the third short read
// in a row (reading on after a short read continues from where decoding stopped). Returns
// every byte delivered.
template <class Source>
std::vector<std::uint8_t> Drain(Source& s, std::uint32_t piece, bool resume)
{
    std::vector<std::uint8_t> out, buf(piece);
    for (int shortReads = 0; out.size() < kMaxOutput && shortReads < (resume ? 3 : 1);) {
        const std::uint32_t got = s.Read(buf.data(), piece);
        if (got > piece)
            fuzz::Fail("a decoder delivered more than was asked");
        out.insert(out.end(), buf.begin(), buf.begin() + got);
        shortReads = got < piece ? shortReads + 1 : 0;
    }
    if (out.size() > kMaxOutput)  // the last piece may pass the limit by a different amount
        out.resize(kMaxOutput);
    return out;
}

std::vector<std::uint8_t> Kit(const std::uint8_t* data, std::size_t size, std::uint32_t piece, bool resume)
{
    fuzz::InputFile file(data, size);
    QRISADecodeContext qn;
    qn.SetSourceFile(&file);
    qn.StartQrisaN();
    return Drain(qn, piece, resume);
}

std::vector<std::uint8_t> Stream(const std::uint8_t* data, std::size_t size, std::uint32_t piece, bool resume)
{
    fuzz::InputFile file(data, size);
    SQSLFileInterface in(&file, false);
    QRISA::KGLDecodeBitStream bits;
    bits.SetSource(&in);
    bits.ResetInput();
    QRISA::KGLQRISANDecodeContext qn(&bits);
    qn.StartQrisaN();
    return Drain(qn, piece, resume);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    fuzz::KitLeakCheck leaks;
    const std::uint32_t a = kPieces[data[0] & 7], b = kPieces[(data[0] >> 3) & 7];
    if (Kit(data + 1, size - 1, a, false) != Stream(data + 1, size - 1, b, false))
        fuzz::Fail("the two QRISA-N hosts decoded the input differently up to its first failure");
    if (Kit(data + 1, size - 1, a, true) != Stream(data + 1, size - 1, a, true))
        fuzz::Fail("the two QRISA-N hosts read on differently after a failure");
    return 0;
}
