// Throughput of the kit's text encodings against the C library's iconv on 8 MiB of
// Japanese text (UTF-16), each conversion in both directions; the last lines give the
// speed of each direction relative to iconv as `ratio NAME VALUE`. With
// --benchmark_repetitions=N (best with --benchmark_enable_random_interleaving=true) the
// best time of each counts.
#include "best_times.h"

#include <benchmark/benchmark.h>

#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "description/textencoding.h"

namespace {

const std::size_t kUnits = 4u << 20;  // 8 MiB of UTF-16

// The position of an entry in kEncodings matters as well: it is the second benchmark argument, and
// Bytes() keeps its encoded texts in the same order.
struct Encoding
{
    int number;
    const char* iconvName;
};
const Encoding kEncodings[] = {{ENCODING_SHIFT_JIS, "CP932"},
                               {ENCODING_UTF8, "UTF-8"},
                               {ENCODING_ISO2022JP, "ISO-2022-JP"},
                               {ENCODING_EUCJP, "EUC-JP"},
                               {ENCODING_UTF16, "UTF-16LE"}};
constexpr int kEncodingCount = int(sizeof kEncodings / sizeof kEncodings[0]);

// Deterministic prose: kanji, hiragana, katakana, punctuation, ASCII words and line ends.
std::u16string MakeText()
{
    // The kanji pool is built as EUC-JP, each row and cell byte with its high bit set (row 0x30,
    // cell 0x21 gives B0 A1). Rows 0x30 to 0x4E times 94 cells make 2,914 characters. The loop
    // stops before row 0x4F, which JIS X 0208 fills only in part.
    std::u16string kanji;
    {
        std::string euc;
        for (unsigned row = 0x30; row < 0x4F; ++row)
            for (unsigned cell = 0x21; cell < 0x7F; ++cell)
                euc += {char(row | 0x80), char(cell | 0x80)};
        EWideString w;
        DecodeText(ENCODING_EUCJP, euc.data(), std::uint32_t(euc.size()), w);
        kanji.assign(w.GetString(), w.GetLength());
    }
    std::uint32_t seed = 12345;
    // Returns 0 to n - 1; n must not be 0. The upper 16 bits are used because the low bits of such
    // a generator repeat with short periods.
    auto next = [&seed](std::uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    std::u16string t;
    // The slack covers the last round: the longest piece is a word of 8 letters with its two
    // spaces, plus a line end, so the text passes kUnits by at most 10 units.
    t.reserve(kUnits + 64);
    std::size_t line = 0;
    while (t.size() < kUnits) {
        switch (next(10)) {
        case 0:
        case 1:
        case 2:
            for (std::uint32_t i = 1 + next(3); i > 0; --i)
                t += kanji[next(std::uint32_t(kanji.size()))];
            break;
        case 3:
        case 4:
        case 5:
            // Gives U+3041 to U+3093; the katakana below likewise run from U+30A1 to U+30F3.
            for (std::uint32_t i = 1 + next(5); i > 0; --i)
                t += char16_t(0x3041 + next(0x53));
            break;
        case 6:
            for (std::uint32_t i = 2 + next(4); i > 0; --i)
                t += char16_t(0x30A1 + next(0x53));
            break;
        case 7:
            // Words in ASCII among the Japanese make ISO-2022-JP switch character sets by escape
            // sequences, which plain runs of kanji would not exercise.
            t += u' ';
            for (std::uint32_t i = 3 + next(6); i > 0; --i)
                t += char16_t('a' + next(26));
            t += u' ';
            break;
        case 8:
            t += next(2) ? u'\u3001' : u'\u3002';
            break;
        default:
            t += next(2) ? u"\u300C" : u"\u300D";
            break;
        }
        if (t.size() - line > 60) {
            t += u'\n';
            line = t.size();
        }
    }
    // Cuts the overshoot. Every character here is a single UTF-16 unit, so the cut cannot split a
    // surrogate pair.
    t.resize(kUnits);
    return t;
}

const std::u16string& Text()
{
    static const std::u16string text = MakeText();
    return text;
}

const std::string& Bytes(int encoding)
{
    // The first call encodes the text into every encoding with the kit's own encoder, so both
    // decoders read identical bytes. The vector is not changed afterwards, which keeps the
    // returned references valid.
    static std::vector<std::string> bytes;
    if (bytes.empty()) {
        for (const Encoding& e : kEncodings) {
            EString s;
            EncodeText(e.number, s, Text().data(), std::uint32_t(Text().size()));
            bytes.emplace_back(s.GetString(), s.GetLength());
        }
    }
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (kEncodings[i].number == encoding)
            return bytes[i];
    std::abort();
}

// Whole-buffer conversion by iconv into a buffer made once; aborts if iconv stops early.
void RunIconv(benchmark::State& state, const char* to, const char* from, const std::string& in)
{
    iconv_t cd = iconv_open(to, from);
    if (cd == iconv_t(-1)) {
        state.SkipWithError("iconv_open failed");
        return;
    }
    // From UTF-16, a two-byte unit becomes at most 5 bytes in ISO-2022-JP (a 3-byte escape and 2
    // bytes), well under the 8 allowed; the 64 leave room for the closing escape.
    std::vector<char> out(in.size() * 4 + 64);
    for (auto _ : state) {
        // Puts the descriptor back in its initial shift state, since it is reused for every pass.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        // iconv advances the pointers and lowers the counts, so all four are set anew for each
        // pass.
        char* src = const_cast<char*>(in.data());
        std::size_t srcLeft = in.size();
        char* dst = out.data();
        std::size_t dstLeft = out.size();
        // The second call, without input, writes any sequence needed to return to the initial
        // state, as ISO-2022-JP needs after text ending in kanji.
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == std::size_t(-1) ||
            iconv(cd, nullptr, nullptr, &dst, &dstLeft) == std::size_t(-1)) {
            state.SkipWithError("iconv stopped on the text");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    // Both directions count the UTF-16 size, not the encoded size, so speeds compare across
    // encodings.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kUnits * 2));
}

std::string Utf16Bytes()
{
    // Takes the units in the machine's byte order, which matches the "UTF-16LE" given to iconv
    // only on a little-endian host.
    return std::string(reinterpret_cast<const char*>(Text().data()), Text().size() * 2);
}

void BM_Decode_Kit(benchmark::State& state)
{
    const std::string& in = Bytes(int(state.range(0)));
    EWideString text;  // kept, like iconv's output buffer: only the conversion is timed
    for (auto _ : state) {
        text.SetLength(0);
        DecodeText(int(state.range(0)), in.data(), std::uint32_t(in.size()), text);
        benchmark::DoNotOptimize(text.GetString());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kUnits * 2));
    state.SetLabel(GetEncodingName(int(state.range(0))));
}

void BM_Decode_Iconv(benchmark::State& state)
{
    const Encoding& e = kEncodings[state.range(1)];
    RunIconv(state, "UTF-16LE", e.iconvName, Bytes(e.number));
    state.SetLabel(e.iconvName);
}

void BM_Encode_Kit(benchmark::State& state)
{
    EString bytes;  // kept, like iconv's output buffer
    for (auto _ : state) {
        EncodeText(int(state.range(0)), bytes, Text().data(), std::uint32_t(Text().size()));
        benchmark::DoNotOptimize(bytes.GetString());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kUnits * 2));
    state.SetLabel(GetEncodingName(int(state.range(0))));
}

void BM_Encode_Iconv(benchmark::State& state)
{
    const Encoding& e = kEncodings[state.range(1)];
    static const std::string utf16 = Utf16Bytes();
    RunIconv(state, e.iconvName, "UTF-16LE", utf16);
    state.SetLabel(e.iconvName);
}

// Each direction's kit run right next to its iconv run, so that a change in the load of a
// shared machine falls on both.
void RegisterPairs()
{
    for (int i = 0; i < kEncodingCount; ++i) {
        // Kit runs read only the number and iconv runs only the index, but both get both, so the
        // names in a pair end alike.
        const long number = kEncodings[i].number;
        benchmark::RegisterBenchmark("BM_Decode_Kit", BM_Decode_Kit)->Args({number, i})->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_Decode_Iconv", BM_Decode_Iconv)->Args({number, i})->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_Encode_Kit", BM_Encode_Kit)->Args({number, i})->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_Encode_Iconv", BM_Encode_Iconv)->Args({number, i})->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RegisterPairs();
    benchtool::BestTimes reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (int i = 0; i < kEncodingCount; ++i)
        for (const char* dir : {"Decode", "Encode"}) {
            // Must rebuild the suffix the library makes from Args({number, i}), or the times are
            // not found.
            std::string args = "/" + std::to_string(kEncodings[i].number) + "/" + std::to_string(i);
            double kit = reporter.Cpu(std::string("BM_") + dir + "_Kit" + args);
            double peer = reporter.Cpu(std::string("BM_") + dir + "_Iconv" + args);
            // Above 1 the kit is faster: 30 ms for iconv against 10 ms gives 3.000.
            if (kit > 0 && peer > 0)
                std::printf("ratio %s_%s_vs_iconv %.3f\n", dir[0] == 'D' ? "decode" : "encode",
                            GetEncodingName(kEncodings[i].number), peer / kit);
        }
    benchmark::Shutdown();
    return 0;
}
