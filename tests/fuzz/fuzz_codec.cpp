// libFuzzer target: each decoder chain alone over the input's stored bytes, chosen by the
// first byte: BSHF, QRISA-N on the kit's host and on the stream host, BSHF then QRISA-N, and
// Crypt32 with its CRC; output is bounded so that one input stays quick.
#include <memory>

#include "archive/fileinterface.h"
#include "codec/crc32.h"
#include "codec/crypt32.h"
#include "codec/decodecontext.h"
#include "codec/kglstreams.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr std::uint32_t kMaxOutput = 1u << 20;

template <class Source>
void Drain(Source& s)
{
    static char buf[16384];
    std::uint32_t total = 0;
    for (std::uint32_t got; total < kMaxOutput && (got = s.Read(buf, sizeof buf)) != 0;) {
        if (got > sizeof buf)
            fuzz::Fail("a decoder delivered more than was asked");
        total += got;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    fuzz::KitLeakCheck leaks;
    const std::uint8_t chain = (data[0] & 0x7F) % 5;
    fuzz::InputFile file(data + 1, size - 1);
    const char* password = data[0] & 0x80 ? "fuzz" : nullptr;
    switch (chain) {
    case 0: {
        QRISADecodeContext bshf;
        bshf.SetSourceFile(&file);
        bshf.StartBshf(password);
        Drain(bshf);
        break;
    }
    case 1: {
        QRISADecodeContext qn;
        qn.SetSourceFile(&file);
        qn.StartQrisaN();
        Drain(qn);
        break;
    }
    case 2: {
        SQSLFileInterface in(&file, false);
        QRISA::KGLDecodeBitStream bits;
        bits.SetSource(&in);
        bits.ResetInput();
        QRISA::KGLQRISANDecodeContext qn(&bits);
        qn.StartQrisaN();
        Drain(qn);
        break;
    }
    case 3: {
        QRISADecodeContext bshf;
        bshf.SetSourceFile(&file);
        bshf.StartBshf(password);
        QRISADecodeContext qn;
        qn.SetPrecedingContext(&bshf);
        qn.StartQrisaN();
        Drain(qn);
        break;
    }
    case 4: {
        SQSLFileInterface in(&file, false);
        QRISA::KGLDecrypt32InputStream decrypt(&in);
        decrypt.DeriveKey(password ? u"fuzz" : u"");
        KiruneCL::CRC32InputStream crc(&decrypt);
        crc.SetRegister(0xFFFFFFFFu);
        Drain(crc);
        break;
    }
    }
    return 0;
}
