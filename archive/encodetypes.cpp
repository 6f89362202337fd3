// The encode-type table: each kind's row, its decoder chain and its encoder.
#include "archive/encodetypes.h"

#include <cstring>
#include <string>

#include "archive/decoderchain.h"
#include "archive/delta_entry.h"
#include "archive/entry_encoders.h"
#include "archive/fileinterface.h"
#include "codec/crc32.h"
#include "codec/crypt32.h"
#include "codec/decodecontext.h"
#include "codec/kglstreams.h"
#include "codec/klz.h"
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
    if (in.extraBytes >= codec::kCrypt32ExtraBytes && in.extra)
        decrypt->SetMultiplier(decrypt->GetPasswordCrc() ^ kit::LoadLE32(in.extra + codec::kCrypt32ExtraMultiplier));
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

// KLZ over the entry's body; the decoder checks the window its header states before it
// allocates it.
bool BuildKlz(DecoderChain& chain, const ChainInput& in)
{
    SQSLFileInterface* file = chain.Add(new SQSLFileInterface(in.body, false));
    codec::KlzInputStream* klz = file ? chain.Add(new codec::KlzInputStream) : nullptr;
    if (!klz)
        return false;
    klz->decoder.Start(file);
    chain.SetOutput(klz);
    return true;
}

// The delta decoder over the entry's body read at positions.
class DeltaStage : public codec::DeltaInputStream
{
public:
    explicit DeltaStage(QSLFileObject* body) : m_body(body) {}
    FileDeltaBase m_body;
};

// A delta against the base the archive was given: the base's length must be the one the
// fingerprint states (the caller has proved its digest); the decoder checks it again against
// the delta's own header.
bool BuildDelta(DecoderChain& chain, const ChainInput& in)
{
    BaseFingerprint fp;
    if (!in.base || !ReadBaseFingerprint(in.extra, in.extraBytes, &fp) || fp.size != in.base->Size())
        return false;
    DeltaStage* delta = chain.Add(new DeltaStage(in.body));
    if (!delta)
        return false;
    delta->decoder.Start(&delta->m_body, in.base);
    chain.SetOutput(delta);
    return true;
}

// Delta entries are made by archive::NewDeltaEncoder, which is given the old file.
QRISAEntryEncoder* NoEncoder(const EncodeType&, const char*, bool) { return nullptr; }

// The encoder of every kind whose stages the codec's entry encoders run.
QRISAEntryEncoder* NewStagedEncoder(const EncodeType& type, const char* password, bool bFallback)
{
    return new QRISACodecEntryEncoder(type, password, bFallback);
}

using codec::EntryCheck;
using codec::EntryCipher;
using codec::EntryCompression;

// One row per encode type. A new type is one more row here: its value in encodetypes.h, its
// stages (a new compressor or cipher is added to the codec's stages and entry encoders), its
// chain builder above, and NewStagedEncoder or an encoder of its own.
// clang-format off
constexpr EncodeType kTable[] = {
    { kEncodeRaw, "raw", "as it is", { EntryCompression::None, EntryCipher::None, EntryCheck::None }, kEncodeRaw,
      nullptr, NewStagedEncoder },
    { kEncodeBshf, "bshf", "BSHF cipher, with an XOR checksum",
      { EntryCompression::None, EntryCipher::Bshf, EntryCheck::XorChecksum }, kEncodeBshf, BuildBshf,
      NewStagedEncoder },
    { kEncodeQrisaN, "qrisa-n", "QRISA-N compression, with an XOR checksum",
      { EntryCompression::QrisaN, EntryCipher::None, EntryCheck::XorChecksum }, kEncodeRaw, BuildQrisaN,
      NewStagedEncoder },
    { kEncodeQrisaNBshf, "qrisa-n-bshf", "QRISA-N, then BSHF, with an XOR checksum",
      { EntryCompression::QrisaN, EntryCipher::Bshf, EntryCheck::XorChecksum }, kEncodeBshf, BuildQrisaNBshf,
      NewStagedEncoder },
    { kEncodeCrypt32, "crypt32", "Crypt32 cipher, with a CRC-32",
      { EntryCompression::None, EntryCipher::Crypt32, EntryCheck::Crc32 }, kEncodeCrypt32, BuildCrypt32,
      NewStagedEncoder },
    { kEncodeQrisaNCrypt32, "qrisa-n-crypt32", "QRISA-N, then Crypt32, with a CRC-32",
      { EntryCompression::QrisaN, EntryCipher::Crypt32, EntryCheck::Crc32 }, kEncodeCrypt32, BuildQrisaNCrypt32,
      NewStagedEncoder },
    { kEncodeKlz, "klz", "KLZ compression (window up to 64 MiB; decoding takes the window + 64 KiB), with an XOR checksum",
      { EntryCompression::Klz, EntryCipher::None, EntryCheck::XorChecksum }, kEncodeRaw, BuildKlz,
      NewStagedEncoder },
    { kEncodeDelta, "delta", "binary delta against the installed file (made by mkpatch --from; decoding takes under 57 MiB), with an XOR checksum",
      { EntryCompression::Delta, EntryCipher::None, EntryCheck::XorChecksum }, kEncodeDelta, BuildDelta,
      NoEncoder },
};
// clang-format on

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
