// Entry decoders against zlib, xz and zstd: decode speed, compression ratio, cipher and CRC speed.
// The QrisaNChain cases time the chain of dependent steps behind each QRISA-N literal apart
// (qrisan_chain.h): the speed the decoder cannot pass, set beside xz in the same run.
// The last lines are `ratio NAME VALUE`: QRISA-N speed over xz -6 speed, xz -9's size over
// QRISA-N's, KLZ's decode speed over xz's, xz -9's size over KLZ's best level and KLZ's best
// level's encode speed (wall time) over xz -9's, measured in this run (the medians under
// --benchmark_repetitions). The real program files named by LUMI_BENCH_FILES
// (bench/fetch_program_files.sh) get the same KLZ rows; without them those rows are skipped
// with a line saying so.
#include <benchmark/benchmark.h>

#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "codec/bshf.h"
#include "codec/crc32.h"
#include "codec/crypt32.h"
#include "codec/decodecontext.h"
#include "codec/kglstreams.h"
#include "codec/klz.h"
#include "codec/qrisan_encoder.h"
#include "qrisan_chain.h"

namespace {

// Times codecs on generated inputs of kSize bytes, picked by a number from 0 to 4, and on files
// named in the environment. Input makes the data once, and functions such as XzCode keep one
// packed form per input, which the decode benchmarks fetch before their timed loops. main adds the
// file benchmarks to those registered by BENCHMARK and runs them through RatioReporter, which
// notes throughput by run name. It then looks up pairs of names and prints their quotients. The
// names in main must therefore match the registrations, with the suffixes that Iterations and
// UseRealTime add.
typedef std::vector<std::uint8_t> Bytes;
// 8 MiB, which is exactly 512 pieces of 16384 bytes. The loops that read such pieces to out.data()
// + done rely on this to stay within the buffer.
constexpr std::size_t kSize = 8u << 20;

// A linear congruential generator whose 64-bit state wraps around. Only the upper 31 bits are
// returned, because the low bits of such a generator repeat after few steps. Fixed start values
// give the same inputs in every run, so results can be compared.
std::uint32_t Rng(std::uint64_t& s)
{
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::uint32_t>(s >> 33);
}

// English-like text: words of a Zipf-like vocabulary of a few thousand generated words,
// capitalised sentences, commas and paragraphs.
Bytes MakeText()
{
    std::uint64_t s = 11;
    static const char* const syl[] = { "th", "e", "an", "re", "in", "on", "er", "at", "st", "en", "or", "al", "it",
                                       "ou", "ing", "ed", "to", "is", "ar", "le", "co", "me", "de", "ve", "ly", "ti",
                                       "a", "o", "i", "s", "n", "wh", "ch", "pr", "ble", "ment" };
    const std::size_t ns = sizeof syl / sizeof syl[0];
    std::vector<std::string> vocab;
    for (int i = 0; i < 4000; ++i) {
        std::string w;
        // One to three syllables, and from word 101 on sometimes a fourth. The early words, which
        // the ranking below picks most often, are thus the shorter ones, as in real text.
        const std::uint32_t parts = 1 + Rng(s) % 3 + (i > 100 ? Rng(s) % 2 : 0);
        for (std::uint32_t k = 0; k < parts; ++k)
            w += syl[Rng(s) % ns];
        vocab.push_back(w);
    }
    Bytes b;
    bool cap = true;
    while (b.size() < kSize) {
        // Zipf-like rank: r = floor(N^u) - 1 with u uniform.
        const double u = (Rng(s) % 100000) / 100000.0;
        // With 4000 words, u = 0 gives rank 0, u = 0.5 gives 63 - 1 = 62 and the largest u,
        // 0.99999, gives 3998. About half of the words drawn therefore come from the first 63 of
        // the list.
        std::size_t r = static_cast<std::size_t>(std::pow(double(vocab.size()), u)) - 1;
        std::string w = vocab[r % vocab.size()];
        if (cap && w[0] >= 'a')
            w[0] = static_cast<char>(w[0] - 32);
        cap = false;
        b.insert(b.end(), w.begin(), w.end());
        const std::uint32_t q = Rng(s) % 100;
        // Of 100 possible draws, 7 end a sentence, one of them with a line break as well, and 6
        // more put a comma. A space follows in each case.
        if (q < 7) {
            b.push_back('.');
            cap = true;
            if (q < 1)
                b.push_back('\n');
        } else if (q < 13) {
            b.push_back(',');
        }
        b.push_back(' ');
    }
    // The last word may run past the end, so the text is cut to the exact size.
    b.resize(kSize);
    return b;
}

// 48-byte records: increasing ids, timestamps, small measurements, a status, a name and padding.
Bytes MakeRecords()
{
    std::uint64_t s = 12;
    static const char* const names[] = { "north-gate", "south-gate", "pump-a", "pump-b", "boiler", "fan-1", "fan-2",
                                         "valve-3", "tank", "meter" };
    Bytes b;
    std::uint32_t id = 100000, time = 1700000000;
    while (b.size() < kSize) {
        // Zeroed first, so the bytes that no field fills, such as 10, 11 and 17 to 19, are the
        // same in each record.
        std::uint8_t r[48] = {};
        id += 1;
        time += 1 + Rng(s) % 5;
        const std::uint16_t temp = static_cast<std::uint16_t>(200 + Rng(s) % 60);
        const std::int32_t flow = static_cast<std::int32_t>(Rng(s) % 5000) - 1000;
        // About one record in ten draws its status from 0 to 3; the others have 1.
        const std::uint8_t status = Rng(s) % 10 ? 1 : static_cast<std::uint8_t>(Rng(s) % 4);
        std::memcpy(r, &id, 4);
        std::memcpy(r + 4, &time, 4);
        std::memcpy(r + 8, &temp, 2);
        std::memcpy(r + 12, &flow, 4);
        r[16] = status;
        const char* nm = names[Rng(s) % 10];
        // The longest names have ten characters, so they end by byte 29 and cannot reach the mark
        // in byte 47. The terminator is not copied, as the record is zero there already.
        std::memcpy(r + 20, nm, std::strlen(nm));
        r[47] = 0xA5;
        b.insert(b.end(), r, r + 48);
    }
    // The size is not a multiple of 48: 174763 records are made and the last one keeps 32 of its
    // bytes.
    b.resize(kSize);
    return b;
}

// Bytes without repeats or favourites for a compressor to use. As input 2 they also feed the
// cipher and CRC benchmarks.
Bytes MakeRandom()
{
    std::uint64_t s = 13;
    Bytes b(kSize);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(Rng(s) >> 5);
    return b;
}

// Copy-heavy input: after 4 KiB of random bytes, each byte repeats the one about 4 KiB
// earlier (the distance drifts by a few bytes from block to block) except one in 997, so
// that nearly all output comes from phrase copies of the longest length.
Bytes MakeRepeats()
{
    std::uint64_t s = 29;
    Bytes b(kSize);
    for (std::size_t i = 0; i < 4096; ++i)
        b[i] = static_cast<std::uint8_t>(Rng(s) >> 5);
    // The added (i / 4096) % 7 shortens the distance: block 1 copies from 4095 bytes back, block 6
    // from 4090 and block 7 from 4096 again. The source byte lies before i and is already filled.
    // The first fresh byte in this loop is at 4985, which is 5 times 997.
    for (std::size_t i = 4096; i < b.size(); ++i)
        b[i] = i % 997 == 0 ? static_cast<std::uint8_t>(Rng(s) >> 5) : b[i - 4096 + (i / 4096) % 7];
    return b;
}

// Program-like binary: pages of records, of text and of random bytes (code, tables and
// packed resources), a fifth of them copies of an earlier page with a few bytes changed.
Bytes MakeBinary()
{
    // Makes its own sources instead of calling Input, which is still setting up its static binary
    // while this runs. A call from here would enter that same initialiser again, which is
    // undefined behaviour.
    const Bytes text = MakeText(), records = MakeRecords(), random = MakeRandom();
    std::uint64_t s = 31;
    Bytes b;
    b.reserve(kSize);
    const std::size_t page = 16384;
    for (std::size_t k = 0; b.size() < kSize; ++k) {
        // Page k comes from the same place in its source as it has in the output. The modulus
        // keeps at + page inside the source: the last page, k = 511, wraps to the source's start.
        const std::size_t at = (k * page) % (kSize - page);
        const Bytes& src = k % 3 == 0 ? records : k % 3 == 1 ? text : random;
        if (k % 5 == 4 && b.size() >= 4 * page) {
            // The copy starts one to three pages back, so its whole source page exists already.
            // Bytes whose index is a multiple of 509 are replaced, 33 in a page, which cuts the
            // repeat into many shorter matches.
            const std::size_t from = b.size() - (1 + Rng(s) % 3) * page;
            for (std::size_t i = 0; i < page; ++i)
                b.push_back(i % 509 == 0 ? static_cast<std::uint8_t>(Rng(s)) : b[from + i]);
        } else {
            b.insert(b.end(), src.begin() + at, src.begin() + at + page);
        }
    }
    b.resize(kSize);
    return b;
}

// The first call makes all five inputs, whichever is asked for, and they live until the program
// ends, so references to them stay valid. Any number outside 0 to 3 gives the binary input.
const Bytes& Input(int which)
{
    static const Bytes text = MakeText(), records = MakeRecords(), random = MakeRandom(), repeats = MakeRepeats(),
                       binary = MakeBinary();
    return which == 0 ? text : which == 1 ? records : which == 2 ? random : which == 3 ? repeats : binary;
}

// Must keep the order of Input. The names serve as run labels and also end the names of the size
// ratios that main prints.
const char* Name(int which)
{
    return which == 0 ? "text" : which == 1 ? "records" : which == 2 ? "random" : which == 3 ? "repeats" : "binary";
}

// Feeds a byte vector to a decoder that reads from a QSLFileObject. The vector is borrowed and
// must outlive the object. Seek does not move the position, so a new object is made for each pass
// over the data.
class MemFile : public QSLFileObject
{
public:
    explicit MemFile(const Bytes& b) : m_b(b) {}
    QSLFileObject* Duplicate() override { return nullptr; }
    std::uint32_t Read(void* p, std::uint32_t n) override
    {
        // Limits the read to what is left, so the last read is short and the ones after it return
        // 0.
        std::size_t k = m_b.size() - m_pos < n ? m_b.size() - m_pos : n;
        std::memcpy(p, m_b.data() + m_pos, k);
        m_pos += k;
        return static_cast<std::uint32_t>(k);
    }
    std::uint32_t Write(const void*, std::uint32_t) override { return 0; }
    std::uint32_t GetLength() override { return static_cast<std::uint32_t>(m_b.size()); }
    std::uint32_t Seek(std::int32_t, std::uint32_t) override { return 0; }
    std::uint32_t GetPosition() override { return static_cast<std::uint32_t>(m_pos); }

private:
    const Bytes& m_b;
    std::size_t m_pos = 0;
};

// The same for decoders that pull from an SInputStream; here too the vector is borrowed and is
// read once from the start.
class MemStream : public SSystem::SInputStream
{
public:
    explicit MemStream(const Bytes& b) : m_b(b) {}
    std::uint32_t Read(void* p, std::uint32_t n) override
    {
        std::size_t k = m_b.size() - m_pos < n ? m_b.size() - m_pos : n;
        std::memcpy(p, m_b.data() + m_pos, k);
        m_pos += k;
        return static_cast<std::uint32_t>(k);
    }

private:
    const Bytes& m_b;
    std::size_t m_pos = 0;
};

// Encodes on first use and then returns the kept result. There are four slots, so only inputs 0 to
// 3 may be asked for, and the registrations below keep to that.
const Bytes& QrisaNCode(int which)
{
    static Bytes code[4];
    if (code[which].empty())
        codec::EncodeQrisaN(Input(which).data(), kSize, code[which]);
    return code[which];
}

// compress2 takes the room in n and puts the size used there, hence one resize before and one
// after. As in QrisaNCode, there is no slot for input 4.
const Bytes& ZlibCode(int which)
{
    static Bytes code[4];
    if (code[which].empty()) {
        uLongf n = compressBound(kSize);
        code[which].resize(n);
        compress2(code[which].data(), &n, Input(which).data(), kSize, 9);
        code[which].resize(n);
    }
    return code[which];
}

// Preset 6, the code whose decoding speed the others are set against. The room is the input plus
// an eighth and 4096 bytes, 9441280 in all, since random input grows a little when packed. n
// starts at 0 and ends as the number of bytes written.
const Bytes& XzCode(int which)
{
    static Bytes code[5];
    if (code[which].empty()) {
        code[which].resize(kSize + kSize / 8 + 4096);
        std::size_t n = 0;
        lzma_easy_buffer_encode(6, LZMA_CHECK_CRC32, nullptr, Input(which).data(), kSize, code[which].data(), &n,
                                code[which].size());
        code[which].resize(n);
    }
    return code[which];
}

// xz -9 (preset 9), the size the KLZ encoder's best level is measured against.
const Bytes& Xz9Code(int which)
{
    // Kept apart from XzCode, so the slower preset runs only when a size comparison asks for it.
    static Bytes code[5];
    if (code[which].empty()) {
        code[which].resize(kSize + kSize / 8 + 4096);
        std::size_t n = 0;
        lzma_easy_buffer_encode(9, LZMA_CHECK_CRC32, nullptr, Input(which).data(), kSize, code[which].data(), &n,
                                code[which].size());
        code[which].resize(n);
    }
    return code[which];
}

std::uint32_t g_klzWindow[5];
// Shared by KlzDecode, KlzSize and the size ratios in main, so the decode speed and the size
// reported belong to the same code.
const Bytes& KlzCode(int which)
{
    static Bytes code[5];
    if (code[which].empty()) {
        codec::KlzOptions o;
        o.level = 9;
        codec::KlzEncode(Input(which).data(), kSize, o, code[which], g_klzWindow[which]);
    }
    return code[which];
}

// ZSTD_compress returns before the outer resize begins, so the vector has its full room while zstd
// writes and is cut to the returned size afterwards.
const Bytes& ZstdCode(int which)
{
    static Bytes code[5];
    if (code[which].empty()) {
        code[which].resize(ZSTD_compressBound(kSize));
        code[which].resize(ZSTD_compress(code[which].data(), code[which].size(), Input(which).data(), kSize, 19));
    }
    return code[which];
}

// Each iteration makes a new source and a new context, because MemFile cannot go back to its
// start. The comparison with the input is part of the loop and so of the measured time. A mismatch
// marks the run as an error, and RatioReporter then notes no speed for it.
void QrisaNDecodeKit(benchmark::State& st)
{
    const int w = static_cast<int>(st.range(0));
    const Bytes& code = QrisaNCode(w);
    Bytes out(kSize);
    for (auto _ : st) {
        MemFile f(code);
        QRISADecodeContext c;
        c.SetSourceFile(&f);
        c.StartQrisaN();
        std::size_t done = 0;
        // A piece shorter than asked for ends the loop. Without that test, a decoder that keeps
        // returning 0 would hold the loop here for ever.
        while (done < kSize) {
            const std::uint32_t got = c.ReadQrisaN(out.data() + done, 16384);
            done += got;
            if (got < 16384)
                break;
        }
        if (done != kSize || out != Input(w))
            st.SkipWithError("QRISA-N decode mismatch");
    }
    st.SetLabel(Name(w));
    st.SetBytesProcessed(std::int64_t(st.iterations()) * kSize);
}

// The same code read through the stream classes: MemStream feeds the bit stream and the bit stream
// feeds the decoder. Only the number of bytes is checked here, while QrisaNDecodeKit also compares
// them.
void QrisaNDecodeStream(benchmark::State& st)
{
    const int w = static_cast<int>(st.range(0));
    const Bytes& code = QrisaNCode(w);
    Bytes out(kSize);
    for (auto _ : st) {
        MemStream s(code);
        QRISA::KGLDecodeBitStream bits;
        bits.SetSource(&s);
        QRISA::KGLQRISANDecodeContext d(&bits);
        d.StartQrisaN();
        std::size_t done = 0;
        while (done < kSize) {
            const std::uint32_t got = d.Read(out.data() + done, 16384);
            done += got;
            if (got < 16384)
                break;
        }
        if (done != kSize)
            st.SkipWithError("QRISA-N decode short");
    }
    st.SetLabel(Name(w));
    st.SetBytesProcessed(std::int64_t(st.iterations()) * kSize);
}

void ZlibInflate(benchmark::State& st)
{
    const int w = static_cast<int>(st.range(0));
    const Bytes& code = ZlibCode(w);
    Bytes out(kSize);
    for (auto _ : st) {
        // Set again in each iteration, because uncompress takes the room from n and writes the
        // decoded size back into it.
        uLongf n = kSize;
        uncompress(out.data(), &n, code.data(), code.size());
        benchmark::DoNotOptimize(out.data());
    }
    st.SetLabel(Name(w));
    st.SetBytesProcessed(std::int64_t(st.iterations()) * kSize);
}

void XzDecode(benchmark::State& st)
{
    const int w = static_cast<int>(st.range(0));
    const Bytes& code = XzCode(w);
    Bytes out(kSize);
    for (auto _ : st) {
        // UINT64_MAX means no memory limit, so the decoder cannot refuse for that reason. The
        // positions ip and op start from 0 each time because the call moves them forward.
        std::uint64_t mem = UINT64_MAX;
        std::size_t ip = 0, op = 0;
        if (lzma_stream_buffer_decode(&mem, 0, nullptr, code.data(), &ip, code.size(), out.data(), &op, kSize) !=
            LZMA_OK)
            st.SkipWithError("xz decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    st.SetLabel(Name(w));
    st.SetBytesProcessed(std::int64_t(st.iterations()) * kSize);
}

// Asks for all bytes in one call, and Finished must agree that the stream has ended there. The
// bytes are compared in the first iteration only, so that the comparison weighs less in the
// average as the iterations grow.
void KlzDecode(benchmark::State& st)
{
    const int w = static_cast<int>(st.range(0));
    const Bytes& code = KlzCode(w);
    Bytes out(kSize);
    bool checked = false;
    for (auto _ : st) {
        MemStream src(code);
        codec::KlzDecoder d;
        d.Start(&src);
        if (d.Read(out.data(), static_cast<std::uint32_t>(kSize)) != kSize || !d.Finished())
            st.SkipWithError("klz decode failed");
        if (!checked && out != Input(w))
            st.SkipWithError("klz decoded other bytes");
        checked = true;
        benchmark::DoNotOptimize(out.data());
    }
    st.SetLabel(Name(w));
    st.SetBytesProcessed(std::int64_t(st.iterations()) * kSize);
}

// xz -9's size over KLZ's best level, with zstd -19's beside (counters).
void KlzSize(benchmark::State& st)
{
    const int w = static_cast<int>(st.range(0));
    for (auto _ : st)
        benchmark::DoNotOptimize(KlzCode(w).size());
    // Each counter is a packed size over the input size, so 0.25 stands for 2 MiB. The quotient of
    // the xz and KLZ sizes is printed by main and not here.
    st.counters["klz9"] = double(KlzCode(w).size()) / kSize;
    st.counters["xz9"] = double(Xz9Code(w).size()) / kSize;
    st.counters["zstd19"] = double(ZstdCode(w).size()) / kSize;
    st.SetLabel(Name(w));
}

// KLZ's encoder at a level (range 1) on input range 0: its speed, and its size over xz -9's.
void KlzEncode(benchmark::State& st)
{
    const int w = static_cast<int>(st.range(0));
    codec::KlzOptions o;
    o.level = static_cast<int>(st.range(1));
    Bytes code;
    std::uint32_t window = 0;
    const Bytes& in = Input(w);
    for (auto _ : st) {
        // The codec:: is needed, since the plain name is this benchmark function.
        if (!codec::KlzEncode(in.data(), kSize, o, code, window))
            st.SkipWithError("klz encode failed");
        benchmark::DoNotOptimize(code.data());
    }
    // Worked out after the loop, so that a first call of Xz9Code is not timed. A value of 1.05
    // means that KLZ's output is 5 percent larger than that of xz -9.
    st.counters["size_vs_xz9"] = double(code.size()) / double(Xz9Code(w).size());
    st.SetLabel(Name(w));
    st.SetBytesProcessed(std::int64_t(st.iterations()) * kSize);
}

// xz -9's encoder, the speed KLZ's best level is measured against.
void Xz9Encode(benchmark::State& st)
{
    const int w = static_cast<int>(st.range(0));
    Bytes code(kSize + kSize / 8 + 4096);
    const Bytes& in = Input(w);
    for (auto _ : st) {
        // The encoder writes from position n on, so n must be 0 again in each iteration. The
        // buffer itself is made once, before the loop, and its allocation is not timed.
        std::size_t n = 0;
        lzma_easy_buffer_encode(9, LZMA_CHECK_CRC32, nullptr, in.data(), kSize, code.data(), &n, code.size());
        benchmark::DoNotOptimize(code.data());
    }
    st.SetLabel(Name(w));
    st.SetBytesProcessed(std::int64_t(st.iterations()) * kSize);
}

// Decodes the level 19 code in a single call. The room given is kSize, exactly the size that the
// data had before packing.
void ZstdDecode(benchmark::State& st)
{
    const int w = static_cast<int>(st.range(0));
    const Bytes& code = ZstdCode(w);
    Bytes out(kSize);
    for (auto _ : st) {
        ZSTD_decompress(out.data(), kSize, code.data(), code.size());
        benchmark::DoNotOptimize(out.data());
    }
    st.SetLabel(Name(w));
    st.SetBytesProcessed(std::int64_t(st.iterations()) * kSize);
}

// Compressed size over input size for QRISA-N, zlib -9, xz -6 and zstd -19 (counters).
void Ratio(benchmark::State& st)
{
    // The counters are the result here and not the time, which is just that of QrisaNCode's first
    // call, if no earlier run made that code. The other packed forms are made after the loop. No
    // throughput is set, so main finds this run through RatioReporter's ran map.
    const int w = static_cast<int>(st.range(0));
    for (auto _ : st)
        benchmark::DoNotOptimize(QrisaNCode(w).size());
    st.counters["qrisan"] = double(QrisaNCode(w).size()) / kSize;
    st.counters["zlib9"] = double(ZlibCode(w).size()) / kSize;
    st.counters["xz6"] = double(XzCode(w).size()) / kSize;
    st.counters["zstd19"] = double(ZstdCode(w).size()) / kSize;
    st.SetLabel(Name(w));
}

void QrisaNEncode(benchmark::State& st)
{
    const int w = static_cast<int>(st.range(0));
    for (auto _ : st) {
        // A new vector in each iteration, so the encoder starts from an empty one and the growth
        // of its output is part of the time.
        Bytes code;
        codec::EncodeQrisaN(Input(w).data(), kSize, code);
        benchmark::DoNotOptimize(code.data());
    }
    st.SetLabel(Name(w));
    st.SetBytesProcessed(std::int64_t(st.iterations()) * kSize);
}

// Preset 6 makes this the partner of QrisaNEncode in main's table; KlzEncode is set against
// Xz9Encode instead.
void XzEncode(benchmark::State& st)
{
    const int w = static_cast<int>(st.range(0));
    Bytes code(kSize + kSize / 8 + 4096);
    for (auto _ : st) {
        std::size_t n = 0;
        lzma_easy_buffer_encode(6, LZMA_CHECK_CRC32, nullptr, Input(w).data(), kSize, code.data(), &n, code.size());
        benchmark::DoNotOptimize(code.data());
    }
    st.SetLabel(Name(w));
    st.SetBytesProcessed(std::int64_t(st.iterations()) * kSize);
}

// Starting a decoder and decoding a few bytes: what opening a small encoded entry costs.
void QrisaNStart(benchmark::State& st)
{
    // The first 64 bytes of the text, encoded once. The source and the context are made inside the
    // loop, as their set-up is what is to be measured.
    static Bytes code;
    if (code.empty())
        codec::EncodeQrisaN(Input(0).data(), 64, code);
    std::uint8_t out[64];
    for (auto _ : st) {
        MemFile f(code);
        QRISADecodeContext c;
        c.SetSourceFile(&f);
        c.StartQrisaN();
        benchmark::DoNotOptimize(c.ReadQrisaN(out, 64));
    }
}

// The data is enciphered once, outside the loop. Each iteration then times StartBshf together with
// 512 reads of 16384 bytes. Both calls must be given the same password, or the output would not be
// the input again.
void BshfDecipher(benchmark::State& st)
{
    static Bytes cipher;
    if (cipher.empty())
        codec::BshfEncipher("password", Input(2).data(), kSize, cipher);
    Bytes out(kSize);
    for (auto _ : st) {
        MemFile f(cipher);
        QRISADecodeContext c;
        c.SetSourceFile(&f);
        c.StartBshf("password");
        for (std::size_t done = 0; done < kSize; done += 16384)
            c.ReadBshf(out.data() + done, 16384);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * kSize);
}

// The reads at the CRC stream pull the data through a chain: MemStream gives the enciphered bytes,
// the decrypting stream turns them into plain ones and the CRC stream adds them up. The multiplier
// must be the one that Crypt32Encipher was given. DeriveKey is called in each iteration and so
// counts towards the time.
void Crypt32DecipherCrc(benchmark::State& st)
{
    static Bytes cipher;
    std::uint8_t key[32];
    std::uint32_t pwCrc;
    codec::Crypt32DeriveKey(u"password", key, pwCrc);
    if (cipher.empty())
        codec::Crypt32Encipher(key, 0x2545F491u, Input(2).data(), kSize, cipher);
    Bytes out(kSize);
    for (auto _ : st) {
        MemStream s(cipher);
        QRISA::KGLDecrypt32InputStream d(&s);
        d.DeriveKey(u"password");
        d.SetMultiplier(0x2545F491u);
        KiruneCL::CRC32InputStream c(&d);
        for (std::size_t done = 0; done < kSize; done += 16384)
            c.Read(out.data() + done, 16384);
        benchmark::DoNotOptimize(c.GetCrc());
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * kSize);
}

// DoNotOptimize uses the result, without which the compiler could drop the call. Both CRC
// benchmarks read the same input, so their speeds can be set side by side.
void Crc32Kit(benchmark::State& st)
{
    for (auto _ : st)
        benchmark::DoNotOptimize(codec::Crc32(Input(2).data(), kSize));
    st.SetBytesProcessed(std::int64_t(st.iterations()) * kSize);
}

// The 0 is zlib's start value for a new checksum; an earlier result in its place would continue
// that one.
void Crc32Zlib(benchmark::State& st)
{
    for (auto _ : st)
        benchmark::DoNotOptimize(crc32(0, Input(2).data(), kSize));
    st.SetBytesProcessed(std::int64_t(st.iterations()) * kSize);
}

// The literal chain of a real decode of input `which` (see qrisan_chain.h), recorded once.
const qnchain::Trace& ChainTrace(int which)
{
    static qnchain::Trace trace[4];
    static bool made[4] = {};
    if (!made[which]) {
        // Set before the recording, so a trace that could not be made is not tried again. Callers
        // therefore have to test ok before they use the trace.
        made[which] = true;
        MemFile f(QrisaNCode(which));
        QRISADecodeContext c;
        c.SetSourceFile(&f);
        c.StartQrisaN();
        trace[which] = qnchain::Record(c, Input(which).data(), kSize);
    }
    return trace[which];
}

// A replay stands for the whole decode: its bytes are the output bytes of the trace, so its
// speed is what the decoder could reach if nothing but the chain took time.
void ChainCounters(benchmark::State& st, const qnchain::Trace& tr, std::uint32_t sink)
{
    // The sum of the replays' results is used here, so that the compiler cannot drop the replays
    // themselves.
    benchmark::DoNotOptimize(sink);
    const double n = static_cast<double>(tr.steps.size());
    // kIsRate divides by the time and kInvert turns the quotient over, which gives seconds per
    // step. For 4,000,000 steps in each of 10 iterations and 0.4 s in all, the rate is 100,000,000
    // a second and the counter shows 10 ns.
    st.counters["per_decode"] =
        benchmark::Counter(n * double(st.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The tests here and below give 0 for an empty trace instead of a division by zero.
    st.counters["decodes_per_literal"] = tr.literals ? n / double(tr.literals) : 0;
    st.counters["literal_share"] = tr.bytes ? double(tr.literals) / double(tr.bytes) : 0;
    double sum = 0, first = 0;
    // For steps found at entries 0, 0, 1 and 3, the mean entry is 1 and the share found at the
    // first entry is 0.5.
    for (const qnchain::Step& s : tr.steps) {
        sum += s.entry;
        first += s.entry == 0;
    }
    st.counters["mean_entry"] = n ? sum / n : 0;
    // How often the search stops at once: a predictor can do no better on the exit.
    st.counters["first_entry_share"] = n ? first / n : 0;
    st.SetLabel(Name(static_cast<int>(st.range(0))));
    st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(tr.bytes));
}

// Argument 2: text's trace without the follow slots (the tables' first lines alone).
void QrisaNChainModel(benchmark::State& st)
{
    // Argument 2 replays trace 0 a second time with the last argument of ReplayModel false. What
    // it saves against argument 0 is the cost of the follow slots.
    const bool lines = st.range(0) == 2;
    const qnchain::Trace& tr = ChainTrace(lines ? 0 : static_cast<int>(st.range(0)));
    qnchain::Pool pool;
    if (!tr.ok || !pool.Ok()) {
        st.SkipWithError("trace or pool missing");
        return;
    }
    std::uint32_t v = 0;
    for (auto _ : st)
        v += qnchain::ReplayModel(pool, tr.steps, !lines);
    ChainCounters(st, tr, v);
    // ChainCounters has just set the label from the argument, which for 2 would read "random", so
    // the right label has to be set after that call.
    if (lines)
        st.SetLabel("text, first lines only");
}

// Arguments 2 and 3 run text's number of decodes: 2 with nine in ten found at the first
// entry, so that the search's exit is mostly predicted (against input 0: what the search and
// its exit cost); 3 with text's entries but no count upkeep (against 0: what the upkeep costs).
void QrisaNChainArith(benchmark::State& st)
{
    const int variant = static_cast<int>(st.range(0));
    const qnchain::Trace& tr = ChainTrace(variant >= 2 ? 0 : variant);
    if (!tr.ok) {
        st.SkipWithError("trace missing");
        return;
    }
    std::vector<std::uint64_t> hits = qnchain::EntryHits(tr.steps);
    // The weights add up to 100, so entry 0 has nine in ten. Their mean entry is (4 + 6 + 6 + 4) /
    // 100 = 0.2.
    if (variant == 2)
        hits = { 90, 4, 3, 2, 1 };
    const codec::SymbolModel shape = qnchain::ShapedTable(hits);
    // A 64-bit sum of the entries found, from which the mean is taken below. The narrowing to 32
    // bits for ChainCounters does no harm, because the value is only a sink there.
    std::uint64_t found = 0;
    for (auto _ : st)
        found += qnchain::ReplayArith(shape, tr.steps.size(), variant != 3);
    ChainCounters(st, tr, static_cast<std::uint32_t>(found));
    // The mean entry the replay found, to set beside the trace's.
    st.counters["replay_mean_entry"] = double(found) / (double(tr.steps.size()) * double(st.iterations()));
    if (variant >= 2)
        st.SetLabel(variant == 2 ? "text, entry 0 nine in ten" : "text, no count upkeep");
}

// Replays the table walk and the arithmetic together, with the steps of the trace and a table
// shaped by its entries. main prints this speed over that of xz as the ceiling for the decoder.
void QrisaNChainBoth(benchmark::State& st)
{
    const qnchain::Trace& tr = ChainTrace(static_cast<int>(st.range(0)));
    qnchain::Pool pool;
    if (!tr.ok || !pool.Ok()) {
        st.SkipWithError("trace or pool missing");
        return;
    }
    const codec::SymbolModel shape = qnchain::ShapedTable(qnchain::EntryHits(tr.steps));
    std::uint32_t v = 0;
    for (auto _ : st)
        v += qnchain::ReplayBoth(pool, shape, tr.steps);
    ChainCounters(st, tr, v);
}

// Latency of a dependent 32-bit multiplication (3 cycles on current x86 cores): the clock
// the other latencies can be read against.
void QrisaNChainMultiply(benchmark::State& st)
{
    constexpr std::size_t kSteps = 1u << 22;
    // x starts odd and the factor is odd, so the product stays odd and can never collapse to 0.
    // DoNotOptimize inside the loop keeps the compiler from merging the multiplications into one.
    std::uint32_t x = 1;
    for (auto _ : st) {
        for (std::size_t k = 0; k < kSteps; ++k) {
            x *= 0x9E3779B1u;
            benchmark::DoNotOptimize(x);
        }
    }
    const double steps = double(kSteps) * double(st.iterations());
    // Seconds per multiplication. At 3 cycles each, a reading of 1 ns means a clock of 3 GHz, and
    // a load of 4 ns would then take 12 cycles.
    st.counters["per_multiply"] = benchmark::Counter(steps, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Latency of a dependent load in a buffer of st.range(0) KiB.
void QrisaNChainLoad(benchmark::State& st)
{
    // The argument is in KiB and the shift makes it bytes: 32 gives 32768. The cycle is built
    // before the loop, so only the walking is timed.
    const qnchain::LoadCycle cycle(std::size_t(st.range(0)) << 10);
    constexpr std::size_t kLoads = 1u << 20;
    std::uint32_t v = 0;
    for (auto _ : st)
        v += cycle.Walk(kLoads);
    benchmark::DoNotOptimize(v);
    const double loads = double(kLoads) * double(st.iterations());
    st.counters["per_load"] = benchmark::Counter(loads, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

// One iteration is enough, because the packed forms are kept and their sizes do not change. The
// arguments stop at 3 because QrisaNCode and ZlibCode have four slots.
BENCHMARK(Ratio)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(QrisaNDecodeKit)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(QrisaNDecodeStream)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
// Goes up to 4 to take in the binary input, which main needs for the ratio of KlzDecode on it.
BENCHMARK(XzDecode)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(KlzDecode)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
BENCHMARK(KlzSize)->DenseRange(0, 4)->Iterations(1)->Unit(benchmark::kMillisecond);
// The encoders' speeds are of wall time: KLZ finds matches on a thread beside the parse.
BENCHMARK(KlzEncode)->ArgsProduct({{0, 1, 4}, {9}})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
// Four inputs at seven levels make 28 runs. Level 9 is registered apart, on inputs 0, 1 and 4, the
// ones that main's encode ratios name.
BENCHMARK(KlzEncode)
    ->ArgsProduct({{0, 1, 3, 4}, {1, 3, 4, 5, 6, 7, 8}})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// Iterations(1) and UseRealTime add "/iterations:1/real_time" to the run names, and main's table
// spells that out. If these settings change without the table, the ratios vanish without a
// message.
BENCHMARK(Xz9Encode)->DenseRange(0, 4)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ZlibInflate)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(ZstdDecode)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
// Timed by CPU time, so these names and those of XzEncode end with "/iterations:1" alone.
BENCHMARK(QrisaNEncode)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(XzEncode)->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(QrisaNChainMultiply)->Unit(benchmark::kMillisecond);
// Buffers of 32 KiB, 1 MiB, 4 MiB and 64 MiB, so that the latency can be read for the near caches,
// the farther ones and towards main memory.
BENCHMARK(QrisaNChainLoad)->Arg(32)->Arg(1024)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);
// Argument 2 here, and 2 and 3 for QrisaNChainArith, choose variants of the text trace and not
// further inputs.
BENCHMARK(QrisaNChainModel)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(QrisaNChainArith)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(QrisaNChainBoth)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK(QrisaNStart)->Unit(benchmark::kMicrosecond);
BENCHMARK(BshfDecipher)->Unit(benchmark::kMillisecond);
BENCHMARK(Crypt32DecipherCrc)->Unit(benchmark::kMillisecond);
BENCHMARK(Crc32Kit)->Unit(benchmark::kMillisecond);
BENCHMARK(Crc32Zlib)->Unit(benchmark::kMillisecond);

namespace {

// Real program files named by LUMI_BENCH_FILES (paths separated by ':'; see
// bench/fetch_program_files.sh), each compressed by KLZ's best level and by xz -9.
struct ProgramFile
{
    std::string name;  // the file's base name without punctuation
    // klz and xz9 stay empty until the encode benchmarks fill them. main prints the size ratio
    // only when both are there.
    Bytes data, klz, xz9;
};
// The registered benchmarks hold pointers to the elements, so nothing may be added or removed once
// RegisterProgramFiles has run.
std::vector<ProgramFile> g_files;

// Reads until fread gives 0 and then asks ferror whether that was the end or a failure. An empty
// file also gives false, so no benchmark is registered for it.
bool ReadWhole(const std::string& path, Bytes& out)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    unsigned char buf[65536];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
        out.insert(out.end(), buf, buf + got);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok && !out.empty();
}

void LoadProgramFiles()
{
    const char* list = std::getenv("LUMI_BENCH_FILES");
    std::string rest = list ? list : "";
    while (!rest.empty()) {
        // For "a:b" the first pass takes "a" and leaves "b". The second finds no colon, so substr
        // takes the whole rest and the loop ends. An empty part, as in "a::b", cannot be opened
        // and is reported like any other unreadable file.
        const std::size_t colon = rest.find(':');
        const std::string path = rest.substr(0, colon);
        rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
        ProgramFile f;
        if (!ReadWhole(path, f.data)) {
            std::printf("program file %s: cannot be read, its rows are skipped\n", path.c_str());
            continue;
        }
        // Without a slash find_last_of gives npos, and adding 1 wraps it to 0, so the whole path
        // is used. "/x/Setup-2.EXE" becomes "setup2exe", which suits both a run name and a ratio
        // name.
        for (char c : path.substr(path.find_last_of('/') + 1))
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
                f.name += c;
            else if (c >= 'A' && c <= 'Z')
                f.name += static_cast<char>(c - 'A' + 'a');
        g_files.push_back(std::move(f));
    }
    if (g_files.empty())
        std::printf(
            "program files: none (LUMI_BENCH_FILES unset or unreadable; bench/fetch_program_files.sh "
            "fetches two): their rows are skipped\n");
}

// Not only a measurement: the output stays in f->klz for KlzFileDecode and for the size ratio in
// main.
void KlzFileEncode(benchmark::State& st, ProgramFile* f)
{
    codec::KlzOptions o;
    o.level = 9;
    std::uint32_t window = 0;
    for (auto _ : st)
        if (!codec::KlzEncode(f->data.data(), f->data.size(), o, f->klz, window))
            st.SkipWithError("klz encode failed");
    st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(f->data.size()));
}

void Xz9FileEncode(benchmark::State& st, ProgramFile* f)
{
    for (auto _ : st) {
        // Enlarged again in each iteration, because the one before cut the vector down to the
        // packed size.
        f->xz9.resize(f->data.size() + f->data.size() / 8 + 4096);
        std::size_t n = 0;
        lzma_easy_buffer_encode(9, LZMA_CHECK_CRC32, nullptr, f->data.data(), f->data.size(), f->xz9.data(), &n,
                                f->xz9.size());
        f->xz9.resize(n);
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(f->data.size()));
}

void KlzFileDecode(benchmark::State& st, ProgramFile* f)
{
    // Needs the f->klz of a KlzFileEncode run in the same process; with a filter that leaves out
    // the encoder there is nothing to decode. The result is compared with the file in each
    // iteration, inside the measured time.
    Bytes out(f->data.size());
    for (auto _ : st) {
        MemStream src(f->klz);
        codec::KlzDecoder d;
        d.Start(&src);
        const std::uint32_t n = static_cast<std::uint32_t>(out.size());
        if (d.Read(out.data(), n) != n || !d.Finished() || out != f->data)
            st.SkipWithError("klz decode failed");
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(f->data.size()));
}

// Reads f->xz9, so it depends on Xz9FileEncode in the same way. The size of out is the file's own
// and gives the decoder exactly the room it needs.
void XzFileDecode(benchmark::State& st, ProgramFile* f)
{
    Bytes out(f->data.size());
    for (auto _ : st) {
        std::uint64_t mem = UINT64_MAX;
        std::size_t ip = 0, op = 0;
        if (lzma_stream_buffer_decode(&mem, 0, nullptr, f->xz9.data(), &ip, f->xz9.size(), out.data(), &op,
                                      out.size()) != LZMA_OK)
            st.SkipWithError("xz decode failed");
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(f->data.size()));
}

// Registered in this order: each decode runs after the encode that makes its input.
void RegisterProgramFiles()
{
    // f must be a reference, since its address is handed to the benchmarks and used after this
    // function has returned.
    for (ProgramFile& f : g_files) {
        benchmark::RegisterBenchmark(("KlzFileEncode/" + f.name).c_str(), KlzFileEncode, &f)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("Xz9FileEncode/" + f.name).c_str(), Xz9FileEncode, &f)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        // The decoders have no fixed number of iterations and use CPU time, so their run names end
        // with the file's name, as the decode lookups in main expect.
        benchmark::RegisterBenchmark(("KlzFileDecode/" + f.name).c_str(), KlzFileDecode, &f)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("XzFileDecode/" + f.name).c_str(), XzFileDecode, &f)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

namespace {
// The console report, keeping each run's throughput for the ratios.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    // Bytes per second under the full run name, the key by which main searches.
    std::map<std::string, double> speed;
    std::map<std::string, int> ran;  // functions that ran
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            // Noted before the tests below, because Ratio and KlzSize set no throughput and would
            // otherwise leave no trace. main prints their size ratios when it finds them here.
            ran[r.run_name.function_name] = 1;
            auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end() || r.error_occurred)
                continue;
            // Under --benchmark_repetitions the median stands for the run (it is reported last).
            if (r.run_type != Run::RT_Aggregate)
                speed[r.benchmark_name()] = it->second;
            else if (r.aggregate_name == "median")
                speed[r.run_name.str()] = it->second;
        }
        // The base class prints the usual table, so it gets all runs, including those passed over
        // above.
        ConsoleReporter::ReportRuns(runs);
    }
};
}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    // The order matters: the files must be loaded before they are registered, because registering
    // takes their addresses, and both must be done before the benchmarks run.
    LoadProgramFiles();
    RegisterProgramFiles();
    RatioReporter rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // Each ratio is printed when both of its runs were selected.
    const struct
    {
        const char* name;
        // ours and peer are keys of rep.speed and must be the full run names, suffixes included.
        // The value printed is ours over peer, so above 1 means that ours is faster.
        const char* ours;
        const char* peer;
    } ratios[] = {
        {"qrisan_decode_vs_xz_text", "QrisaNDecodeKit/0", "XzDecode/0"},
        {"qrisan_decode_vs_xz_records", "QrisaNDecodeKit/1", "XzDecode/1"},
        {"qrisan_decode_vs_xz_random", "QrisaNDecodeKit/2", "XzDecode/2"},
        {"qrisan_decode_vs_xz_repeats", "QrisaNDecodeKit/3", "XzDecode/3"},
        {"qrisan_stream_decode_vs_xz_text", "QrisaNDecodeStream/0", "XzDecode/0"},
        {"qrisan_stream_decode_vs_xz_records", "QrisaNDecodeStream/1", "XzDecode/1"},
        {"qrisan_chain_ceiling_vs_xz_text", "QrisaNChainBoth/0", "XzDecode/0"},
        {"qrisan_chain_ceiling_vs_xz_records", "QrisaNChainBoth/1", "XzDecode/1"},
        {"klz_decode_vs_xz_text", "KlzDecode/0", "XzDecode/0"},
        {"klz_decode_vs_xz_records", "KlzDecode/1", "XzDecode/1"},
        {"klz_decode_vs_xz_binary", "KlzDecode/4", "XzDecode/4"},
        {"klz_decode_vs_zstd_text", "KlzDecode/0", "ZstdDecode/0"},
        {"klz_encode_vs_xz9_text", "KlzEncode/0/9/iterations:1/real_time", "Xz9Encode/0/iterations:1/real_time"},
        {"klz_encode_vs_xz9_records", "KlzEncode/1/9/iterations:1/real_time", "Xz9Encode/1/iterations:1/real_time"},
        {"klz_encode_vs_xz9_binary", "KlzEncode/4/9/iterations:1/real_time", "Xz9Encode/4/iterations:1/real_time"},
        {"qrisan_encode_vs_xz_text", "QrisaNEncode/0/iterations:1", "XzEncode/0/iterations:1"},
        {"qrisan_encode_vs_xz_records", "QrisaNEncode/1/iterations:1", "XzEncode/1/iterations:1"},
    };
    for (const auto& r : ratios) {
        auto a = rep.speed.find(r.ours), b = rep.speed.find(r.peer);
        // A run that was filtered out or failed has no speed, and its ratio is left out. Speeds of
        // 450 and 300 MB/s print as 1.500.
        if (a != rep.speed.end() && b != rep.speed.end() && b->second > 0)
            std::printf("ratio %s %.3f\n", r.name, a->second / b->second);
    }
    // QRISA-N's size against xz -9 (the larger the better) when its size run was selected.
    if (rep.ran.count("Ratio"))
        for (int w : {0, 1, 3})
            std::printf("ratio qrisan_size_vs_xz9_%s %.3f\n", Name(w),
                        double(Xz9Code(w).size()) / double(QrisaNCode(w).size()));
    // KLZ's size against xz -9 (the larger the better) when its size run was selected.
    if (rep.ran.count("KlzSize"))
        for (int w : {0, 1, 3, 4})
            std::printf("ratio klz_size_vs_xz9_%s %.3f\n", Name(w),
                        double(Xz9Code(w).size()) / double(KlzCode(w).size()));
    for (const ProgramFile& f : g_files) {
        // Does for one file what the loop over the table does, with names put together from the
        // file's name.
        auto ratio = [&](const char* what, const std::string& ours, const std::string& peer) {
            auto a = rep.speed.find(ours), b = rep.speed.find(peer);
            if (a != rep.speed.end() && b != rep.speed.end() && b->second > 0)
                std::printf("ratio klz_%s_%s %.3f\n", what, f.name.c_str(), a->second / b->second);
        };
        // The xz size over the KLZ size, so larger is better for KLZ: 1,000,000 bytes against
        // 800,000 print as 1.250.
        if (!f.klz.empty() && !f.xz9.empty())
            std::printf("ratio klz_size_vs_xz9_%s %.3f\n", f.name.c_str(), double(f.xz9.size()) / double(f.klz.size()));
        // The suffixes repeat the Iterations and UseRealTime settings in RegisterProgramFiles and
        // must change along with them.
        ratio("encode_vs_xz9", "KlzFileEncode/" + f.name + "/iterations:1/real_time",
              "Xz9FileEncode/" + f.name + "/iterations:1/real_time");
        ratio("decode_vs_xz9", "KlzFileDecode/" + f.name, "XzFileDecode/" + f.name);
    }
    benchmark::Shutdown();
    return 0;
}
