// EntryStreamEncoder: QRISA-N, BSHF and Crypt32 as stages that pass bytes on as they are done.
#include "codec/entry_stream.h"

#include <cstring>
#include <new>

#include "codec/bshf.h"
#include "codec/crc32.h"
#include "codec/crypt32.h"
#include "kit/bytes.h"

namespace codec {

// The cipher stage (or none): enciphers whole 32-byte units as they fill and passes them on
// in batches. A unit is one BSHF block or eight Crypt32 words (key word k % 8 for word k, so
// a unit always starts at key word 0).
class EntryStreamEncoder::Cipher final : public QrisaNSink
{
public:
    explicit Cipher(QrisaNSink& out) : m_out(out) {}
    ~Cipher()
    {
        delete m_bshf;
        std::memset(m_key, 0, sizeof m_key);
    }

    bool StartBshf(const char* password)
    {
        m_kind = EntryCipher::Bshf;
        m_bshf = new QRIBshfBuffer;  // the kit's new gives null when memory runs out
        return m_bshf && m_bshf->SetKey(password);
    }
    void StartCrypt32(const std::uint8_t key[32], std::uint32_t decMultiplier)
    {
        m_kind = EntryCipher::Crypt32;
        std::memcpy(m_key, key, 32);
        m_enc = Crypt32Inverse(decMultiplier | 1u);
    }

    bool Put(const std::uint8_t* p, std::size_t n) override
    {
        if (m_kind == EntryCipher::None)
            return Pass(p, n);
        while (n > 0) {
            const std::size_t k = 32 - m_fill < n ? 32 - m_fill : n;
            std::memcpy(m_unit + m_fill, p, k);
            m_fill += static_cast<std::uint32_t>(k);
            p += k;
            n -= k;
            if (m_fill == 32 && !Unit(32))
                return false;
        }
        return true;
    }

    // Enciphers the last, partial unit (zero-padded: BSHF to its block, Crypt32 to a word)
    // and passes on everything held.
    bool Flush()
    {
        if (m_fill > 0) {
            std::memset(m_unit + m_fill, 0, 32 - m_fill);
            if (!Unit(m_kind == EntryCipher::Bshf ? 32 : (m_fill + 3) & ~3u))
                return false;
        }
        return Send();
    }

    std::uint64_t Passed() const { return m_passed; }

private:
    // Enciphers the unit and keeps the first `keep` bytes of the result for the sink.
    bool Unit(std::uint32_t keep)
    {
        std::uint8_t* dst = m_batch + m_batchFill;
        if (m_kind == EntryCipher::Bshf) {
            m_bshf->EncipherTo(m_unit, dst);
        } else {
            for (std::uint32_t w = 0; w < 8; ++w)
                kit::StoreLE32(dst + 4 * w, (kit::LoadLE32(m_unit + 4 * w) ^ kit::LoadLE32(m_key + 4 * w)) * m_enc);
        }
        m_fill = 0;
        m_batchFill += keep;
        return m_batchFill + 32 <= sizeof m_batch || Send();
    }
    bool Send()
    {
        const bool ok = Pass(m_batch, m_batchFill);
        m_batchFill = 0;
        return ok;
    }
    bool Pass(const std::uint8_t* p, std::size_t n)
    {
        if (n == 0)
            return true;
        if (!m_out.Put(p, n))
            return false;
        m_passed += n;
        return true;
    }

    QrisaNSink& m_out;
    EntryCipher m_kind = EntryCipher::None;
    QRIBshfBuffer* m_bshf = nullptr;
    std::uint8_t m_key[32] = {};
    std::uint32_t m_enc = 1;
    std::uint8_t m_unit[32];
    std::uint32_t m_fill = 0;
    std::uint8_t m_batch[16384];
    std::uint32_t m_batchFill = 0;
    std::uint64_t m_passed = 0;
};

EntryStreamEncoder::EntryStreamEncoder(QrisaNSink& out) : m_out(out) {}

EntryStreamEncoder::~EntryStreamEncoder() { Release(); }

void EntryStreamEncoder::Release()
{
    delete m_qrisaN;
    m_qrisaN = nullptr;
    delete m_cipher;
    m_cipher = nullptr;
    m_started = false;
}

bool EntryStreamEncoder::Start(const EntryStages& stages, const char* password, std::uint32_t contentCrc,
                               const EntryEncodeOptions& options, const QrisaNEncodeOptions& qrisaN)
{
    Release();
    m_sum = XorChecksum();
    m_crc = 0xFFFFFFFFu;
    m_content = 0;
    m_extraBytes = 0;
    m_sumPassed = 0;
    m_klz = stages.compression == EntryCompression::Klz;
    m_klzLevel = options.klzLevel;
    std::vector<std::uint8_t>().swap(m_klzContent);
    // A delta needs its base: archive/delta_entry.h encodes it.
    if (!EntryStagesValid(stages) || stages.compression == EntryCompression::Delta)
        return false;
    m_cipher = new (std::nothrow) Cipher(m_out);
    if (!m_cipher)
        return false;
    m_withSum = stages.check == EntryCheck::XorChecksum;
    m_withCrc = EntryNeedsContentCrc(stages);
    try {
        if (stages.cipher == EntryCipher::Bshf) {
            if (!m_cipher->StartBshf(password))
                return false;
        } else if (m_withCrc) {
            std::uint8_t key[32];
            std::uint32_t pwCrc = 0;
            if (!Crypt32KeyFor(password, key, pwCrc))
                return false;
            const std::uint32_t mul = Crypt32MultiplierFor(contentCrc, options);
            m_cipher->StartCrypt32(key, mul);
            std::memset(key, 0, sizeof key);
            kit::StoreLE32(m_extra + kCrypt32ExtraCrc, contentCrc);
            kit::StoreLE32(m_extra + kCrypt32ExtraMultiplier, mul ^ pwCrc);
            m_extraBytes = kCrypt32ExtraBytes;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (stages.compression == EntryCompression::QrisaN) {
        m_qrisaN = new (std::nothrow) QrisaNStreamEncoder(*m_cipher, qrisaN);
        if (!m_qrisaN || !m_qrisaN->Init())
            return false;
    }
    m_started = true;
    return true;
}

bool EntryStreamEncoder::Write(const void* data, std::size_t n)
{
    if (!m_started)
        return false;
    if (m_withSum)
        m_sum.Update(data, n);
    if (m_withCrc)
        m_crc = Crc32Update(m_crc, data, n);
    m_content += n;
    bool ok;
    if (m_klz) {
        try {
            const std::uint8_t* p = static_cast<const std::uint8_t*>(data);
            m_klzContent.insert(m_klzContent.end(), p, p + n);
            ok = true;
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    } else {
        ok = m_qrisaN ? m_qrisaN->Write(data, n) : m_cipher->Put(static_cast<const std::uint8_t*>(data), n);
    }
    m_started = ok;
    return ok;
}

bool EntryStreamEncoder::Finish()
{
    if (!m_started)
        return false;
    m_started = false;
    if (m_klz) {
        KlzOptions klz;
        klz.level = m_klzLevel;
        std::vector<std::uint8_t> body;
        std::uint32_t window = 0;
        const bool ok = KlzEncode(m_klzContent.data(), m_klzContent.size(), klz, body, window) &&
                        m_cipher->Put(body.data(), body.size());
        std::vector<std::uint8_t>().swap(m_klzContent);
        if (!ok)
            return false;
    }
    if ((m_qrisaN && !m_qrisaN->Finish()) || !m_cipher->Flush())
        return false;
    if (m_withSum) {
        if (!m_out.Put(m_sum.sum, 4))
            return false;
        m_sumPassed = 4;
    }
    return true;
}

std::uint64_t EntryStreamEncoder::StoredBytes() const { return (m_cipher ? m_cipher->Passed() : 0) + m_sumPassed; }

}  // namespace codec
