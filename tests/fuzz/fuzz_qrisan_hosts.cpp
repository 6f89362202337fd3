// libFuzzer target: QRISA-N code decoded by both hosts, the kit's decode context reading a
// file and the stream classes reading a bit stream, must give the same bytes up to the same
// end on every input, cut or damaged; the first byte chooses the two read sizes.
#include <vector>

#include "codec/decodecontext.h"
#include "codec/kglstreams.h"
#include "archive/fileinterface.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr std::uint32_t kMaxOutput = 1u << 18;
constexpr std::uint32_t kPieces[8] = { 1, 3, 16, 61, 255, 4096, 16384, 65536 };

// Reads until the output limit or the third short read in a row (reading on after a short
// read continues from where decoding stopped), and returns every byte delivered.
template <class Source>
std::vector<std::uint8_t> Drain(Source& s, std::uint32_t piece)
{
    std::vector<std::uint8_t> out, buf(piece);
    for (int shortReads = 0; out.size() < kMaxOutput && shortReads < 3;) {
        const std::uint32_t got = s.Read(buf.data(), piece);
        if (got > piece)
            fuzz::Fail("a decoder delivered more than was asked");
        out.insert(out.end(), buf.begin(), buf.begin() + got);
        shortReads = got < piece ? shortReads + 1 : 0;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    fuzz::KitLeakCheck leaks;
    const std::uint32_t kitPiece = kPieces[data[0] & 7], streamPiece = kPieces[(data[0] >> 3) & 7];
    std::vector<std::uint8_t> kit, stream;
    {
        fuzz::InputFile file(data + 1, size - 1);
        QRISADecodeContext qn;
        qn.SetSourceFile(&file);
        qn.StartQrisaN();
        kit = Drain(qn, kitPiece);
    }
    {
        fuzz::InputFile file(data + 1, size - 1);
        SQSLFileInterface in(&file, false);
        QRISA::KGLDecodeBitStream bits;
        bits.SetSource(&in);
        bits.ResetInput();
        QRISA::KGLQRISANDecodeContext qn(&bits);
        qn.StartQrisaN();
        stream = Drain(qn, streamPiece);
    }
    if (kit != stream)
        fuzz::Fail("the two QRISA-N hosts decoded the input differently");
    return 0;
}
