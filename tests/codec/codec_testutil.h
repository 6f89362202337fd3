// Byte sources, chain builders and deterministic inputs shared by the codec tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "codec/decodecontext.h"
#include "codec/entry_encoder.h"
#include "codec/inputstream.h"
#include "codec/kglstreams.h"
#include "file/fileobject.h"

namespace codectest {

typedef std::vector<std::uint8_t> Bytes;

// An input stream over bytes; counts the reads it serves.
class MemStream : public SSystem::SInputStream
{
public:
    explicit MemStream(const Bytes& b) : m_b(b) {}
    std::uint32_t Read(void* p, std::uint32_t n) override
    {
        ++reads;
        std::size_t k = m_b.size() - m_pos;
        if (k > n)
            k = n;
        if (k)
            std::memcpy(p, m_b.data() + m_pos, k);
        m_pos += k;
        return static_cast<std::uint32_t>(k);
    }
    std::size_t Position() const { return m_pos; }
    int reads = 0;

private:
    Bytes m_b;
    std::size_t m_pos = 0;
};

// A read-only file object over bytes.
class MemFile : public QSLFileObject
{
public:
    explicit MemFile(const Bytes& b) : m_b(b) {}
    QSLFileObject* Duplicate() override { return nullptr; }
    std::uint32_t Read(void* p, std::uint32_t n) override
    {
        std::size_t k = m_b.size() - m_pos;
        if (k > n)
            k = n;
        if (k)
            std::memcpy(p, m_b.data() + m_pos, k);
        m_pos += k;
        return static_cast<std::uint32_t>(k);
    }
    std::uint32_t Write(const void*, std::uint32_t) override { return 0; }
    std::uint32_t GetLength() override { return static_cast<std::uint32_t>(m_b.size()); }
    std::uint32_t Seek(std::int32_t off, std::uint32_t origin) override
    {
        std::int64_t base = origin == FromBegin ? 0 : origin == FromCurrent ? std::int64_t(m_pos) : std::int64_t(m_b.size());
        std::int64_t p = base + off;
        m_pos = p < 0 ? 0 : p > std::int64_t(m_b.size()) ? m_b.size() : std::size_t(p);
        return static_cast<std::uint32_t>(m_pos);
    }
    std::uint32_t GetPosition() override { return static_cast<std::uint32_t>(m_pos); }

private:
    Bytes m_b;
    std::size_t m_pos = 0;
};

// Reads a decoder in pieces of `piece` bytes until it delivers less, up to `limit` bytes.
template <class F>
Bytes ReadAll(F&& read, std::uint32_t piece, std::size_t limit = 1u << 26)
{
    Bytes out;
    std::vector<std::uint8_t> buf(piece + 16, 0xCD);
    while (out.size() < limit) {
        const std::uint32_t got = read(buf.data(), piece);
        for (std::size_t i = piece; i < buf.size(); ++i)
            if (buf[i] != 0xCD)
                return Bytes{ 0xEE };  // wrote past the piece
        if (got > piece)
            return Bytes{ 0xEF };
        out.insert(out.end(), buf.begin(), buf.begin() + got);
        if (got < piece)
            break;
    }
    return out;
}

// QRISA-N code decoded by the kit host reading a file.
inline Bytes DecodeKit(const Bytes& code, std::uint32_t piece, std::size_t limit = 1u << 26)
{
    MemFile f(code);
    QRISADecodeContext* c = new QRISADecodeContext;
    c->SetSourceFile(&f);
    c->StartQrisaN();
    Bytes r = ReadAll([&](void* p, std::uint32_t n) { return c->ReadQrisaN(p, n); }, piece, limit);
    delete c;
    return r;
}

// QRISA-N code decoded by the stream host over a bit stream.
inline Bytes DecodeStream(const Bytes& code, std::uint32_t piece, std::size_t limit = 1u << 26)
{
    MemStream s(code);
    QRISA::KGLDecodeBitStream* bits = new QRISA::KGLDecodeBitStream;
    bits->SetSource(&s);
    QRISA::KGLQRISANDecodeContext* d = new QRISA::KGLQRISANDecodeContext(bits);
    d->StartQrisaN();
    Bytes r = ReadAll([&](void* p, std::uint32_t n) { return d->Read(p, n); }, piece, limit);
    delete d;
    delete bits;
    return r;
}

inline std::uint32_t Rng(std::uint64_t& s)
{
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(s >> 33);
}

// English-like text: words of a skewed vocabulary in sentences and paragraphs.
inline Bytes Text(std::size_t n, std::uint64_t seed = 1)
{
    static const char* const words[] = { "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was",
                                         "with", "be", "by", "on", "not", "he", "this", "are", "or", "his", "from",
                                         "at", "which", "but", "have", "an", "had", "they", "you", "were", "their",
                                         "one", "all", "we", "can", "her", "has", "there", "been", "if", "more",
                                         "when", "will", "would", "who", "so", "no", "patch", "archive", "window",
                                         "garden", "letter", "morning", "river", "station", "question", "people",
                                         "between", "through", "something", "remember", "another", "beautiful" };
    const std::size_t nw = sizeof words / sizeof words[0];
    Bytes b;
    std::uint64_t s = seed;
    bool cap = true;
    while (b.size() < n) {
        std::uint32_t r = Rng(s);
        std::size_t w = (r % nw) * (r % nw) / nw;  // skewed towards the frequent words
        std::string word = words[w];
        if (cap)
            word[0] = static_cast<char>(word[0] - 32);
        cap = false;
        b.insert(b.end(), word.begin(), word.end());
        std::uint32_t q = Rng(s) % 100;
        if (q < 8) {
            b.push_back('.');
            cap = true;
            if (q < 2)
                b.push_back('\n');
        } else if (q < 14) {
            b.push_back(',');
        }
        b.push_back(' ');
    }
    b.resize(n);
    return b;
}

// Fixed-size binary records with counters, small integers, flags and names.
inline Bytes Records(std::size_t n, std::uint64_t seed = 2)
{
    Bytes b;
    std::uint64_t s = seed;
    std::uint32_t id = 1000;
    static const char* const names[] = { "alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel" };
    while (b.size() < n) {
        std::uint8_t rec[32] = {};
        id += 1 + Rng(s) % 3;
        std::memcpy(rec, &id, 4);
        std::uint32_t value = 500 + Rng(s) % 200;
        std::memcpy(rec + 4, &value, 4);
        rec[8] = static_cast<std::uint8_t>(Rng(s) % 4);
        rec[9] = 0x80;
        const char* nm = names[Rng(s) % 8];
        std::memcpy(rec + 12, nm, std::strlen(nm));
        std::uint16_t t = static_cast<std::uint16_t>(id * 3);
        std::memcpy(rec + 28, &t, 2);
        b.insert(b.end(), rec, rec + 32);
    }
    b.resize(n);
    return b;
}

inline Bytes Random(std::size_t n, std::uint64_t seed = 3)
{
    Bytes b(n);
    std::uint64_t s = seed;
    for (auto& x : b)
        x = static_cast<std::uint8_t>(Rng(s) >> 7);
    return b;
}

// The stage combinations of entries, and all of them with a name for test traces.
constexpr codec::EntryStages kStagesNone = {codec::EntryCompression::None, codec::EntryCipher::None,
                                            codec::EntryCheck::None};
constexpr codec::EntryStages kStagesBshf = {codec::EntryCompression::None, codec::EntryCipher::Bshf,
                                            codec::EntryCheck::XorChecksum};
constexpr codec::EntryStages kStagesCrypt32 = {codec::EntryCompression::None, codec::EntryCipher::Crypt32,
                                               codec::EntryCheck::Crc32};
constexpr codec::EntryStages kStagesQrisaN = {codec::EntryCompression::QrisaN, codec::EntryCipher::None,
                                              codec::EntryCheck::XorChecksum};
constexpr codec::EntryStages kStagesQrisaNBshf = {codec::EntryCompression::QrisaN, codec::EntryCipher::Bshf,
                                                  codec::EntryCheck::XorChecksum};
constexpr codec::EntryStages kStagesQrisaNCrypt32 = {codec::EntryCompression::QrisaN, codec::EntryCipher::Crypt32,
                                                     codec::EntryCheck::Crc32};
constexpr codec::EntryStages kStagesKlz = {codec::EntryCompression::Klz, codec::EntryCipher::None,
                                           codec::EntryCheck::XorChecksum};
struct Stages
{
    const char* name;
    codec::EntryStages stages;
};
// The first stores as it is; every other one enciphers or compresses and carries a check.
const Stages kAllStages[] = {{"none", kStagesNone},
                             {"bshf", kStagesBshf},
                             {"crypt32", kStagesCrypt32},
                             {"qrisa-n", kStagesQrisaN},
                             {"qrisa-n-bshf", kStagesQrisaNBshf},
                             {"qrisa-n-crypt32", kStagesQrisaNCrypt32},
                             {"klz", kStagesKlz}};

}  // namespace codectest
