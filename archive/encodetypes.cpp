// The encode-type table: each kind's facts, its decoder chain and its encoder.
#include "archive/encodetypes.h"

#include <cstring>
#include <string>

#include "archive/decoderchain.h"
#include "archive/entry_encoders.h"
#include "archive/fileinterface.h"
#include "codec/crc32.h"
#include "codec/crypt32.h"
#include "codec/decodecontext.h"
#include "codec/entry_encoder.h"
#include "codec/kglstreams.h"
#include "kit/bytes.h"

namespace archive {
namespace {

void Wipe(std::u16string& s)
{
    volatile char16_t* p = s.empty() ? nullptr : &s[0];
    for (std::size_t i = 0; i < s.size(); ++i)
        p[i] = 0;
}

// A decode context reading the entry's body, started in one mode.
QRISADecodeContext* ContextOverBody(DecoderChain& chain, const ChainInput& in, bool bQrisaN)
{
    QRISADecodeContext* c = chain.Add(new QRISADecodeContext);
    if (!c)
        return nullptr;
    c->SetSourceFile(in.body);
    if (bQrisaN)
        c->StartQrisaN();
    else
        c->StartBshf(in.password);
    chain.SetOutput(c, bQrisaN);
    return c;
}

bool BuildQrisaN(DecoderChain& chain, const ChainInput& in) { return ContextOverBody(chain, in, true) != nullptr; }

bool BuildBshf(DecoderChain& chain, const ChainInput& in) { return ContextOverBody(chain, in, false) != nullptr; }

bool BuildQrisaNBshf(DecoderChain& chain, const ChainInput& in)
{
    QRISADecodeContext* bshf = ContextOverBody(chain, in, false);
    QRISADecodeContext* qrisaN = bshf ? chain.Add(new QRISADecodeContext) : nullptr;
    if (!qrisaN)
        return false;
    qrisaN->SetPrecedingContext(bshf);
    qrisaN->StartQrisaN();
    chain.SetOutput(qrisaN, true);
    return true;
}

// The deciphering stages of the Crypt32 kinds; the decryptor, keyed, or null.
QRISA::KGLDecrypt32InputStream* Decryptor(DecoderChain& chain, const ChainInput& in)
{
    SQSLFileInterface* file = chain.Add(new SQSLFileInterface(in.body, false));
    QRISA::KGLDecrypt32InputStream* decrypt = file ? chain.Add(new QRISA::KGLDecrypt32InputStream(file)) : nullptr;
    if (!decrypt)
        return nullptr;
    // A password that cannot be widened is refused: any other key would decipher garbage.
    std::u16string wide;
    if (!codec::Crypt32WidenPassword(in.password, wide))
        return nullptr;
    decrypt->DeriveKey(wide.c_str());
    Wipe(wide);
    if (in.extraBytes >= kCrypt32ExtraBytes && in.extra)
        decrypt->SetMultiplier(decrypt->GetPasswordCrc() ^ kit::LoadLE32(in.extra + kCrypt32ExtraMultiplier));
    return decrypt;
}

bool AddCrc(DecoderChain& chain, SSystem::SInputStream* source)
{
    KiruneCL::CRC32InputStream* crc = chain.Add(new KiruneCL::CRC32InputStream(source));
    if (!crc)
        return false;
    crc->SetRegister(0xFFFFFFFFu);
    chain.SetOutput(crc);
    chain.SetCrcStage(crc);
    return true;
}

bool BuildCrypt32(DecoderChain& chain, const ChainInput& in)
{
    QRISA::KGLDecrypt32InputStream* decrypt = Decryptor(chain, in);
    return decrypt && AddCrc(chain, decrypt);
}

bool BuildQrisaNCrypt32(DecoderChain& chain, const ChainInput& in)
{
    QRISA::KGLDecrypt32InputStream* decrypt = Decryptor(chain, in);
    QRISA::KGLDecodeBitStream* bits = decrypt ? chain.Add(new QRISA::KGLDecodeBitStream) : nullptr;
    if (!bits)
        return false;
    bits->SetSource(decrypt);
    bits->ResetInput();
    QRISA::KGLQRISANDecodeContext* model = chain.Add(new QRISA::KGLQRISANDecodeContext(bits));
    if (!model)
        return false;
    model->StartQrisaN();
    return AddCrc(chain, model);
}

template <std::uint32_t kType>
QRISAEntryEncoder* MakeEncoder(const char* password, bool bFallback)
{
    return new QRISACodecEntryEncoder(kType, password, bFallback);
}

const EncodeType kTable[] = {
    { codec::kEncodeRaw, "raw", false, false, codec::kEncodeRaw, 0, EntryCheck::None, nullptr,
      MakeEncoder<codec::kEncodeRaw>, codec::EncodeRawEntry },
    { codec::kEncodeBshf, "bshf", true, false, codec::kEncodeBshf, 0, EntryCheck::XorChecksum, BuildBshf,
      MakeEncoder<codec::kEncodeBshf>, codec::EncodeBshfEntry },
    { codec::kEncodeQrisaN, "qrisa-n", false, true, codec::kEncodeRaw, 0, EntryCheck::XorChecksum, BuildQrisaN,
      MakeEncoder<codec::kEncodeQrisaN>, codec::EncodeQrisaNEntry },
    { codec::kEncodeQrisaNBshf, "qrisa-n-bshf", true, true, codec::kEncodeBshf, 0, EntryCheck::XorChecksum,
      BuildQrisaNBshf, MakeEncoder<codec::kEncodeQrisaNBshf>, codec::EncodeQrisaNBshfEntry },
    { codec::kEncodeCrypt32, "crypt32", true, false, codec::kEncodeCrypt32, kCrypt32ExtraBytes, EntryCheck::Crc32,
      BuildCrypt32, MakeEncoder<codec::kEncodeCrypt32>, codec::EncodeCrypt32Entry },
    { codec::kEncodeQrisaNCrypt32, "qrisa-n-crypt32", true, true, codec::kEncodeCrypt32, kCrypt32ExtraBytes,
      EntryCheck::Crc32, BuildQrisaNCrypt32, MakeEncoder<codec::kEncodeQrisaNCrypt32>, codec::EncodeQrisaNCrypt32Entry },
};

}  // namespace

const EncodeType* FindEncodeType(std::uint32_t value)
{
    for (const EncodeType& t : kTable)
        if (t.value == value)
            return &t;
    return nullptr;
}

const EncodeType* FindEncodeTypeByName(const char* name)
{
    if (!name)
        return nullptr;
    for (const EncodeType& t : kTable)
        if (std::strcmp(t.name, name) == 0)
            return &t;
    return nullptr;
}

const EncodeType* EncodeTypes(std::size_t* pCount)
{
    *pCount = sizeof kTable / sizeof kTable[0];
    return kTable;
}

}  // namespace archive
