// qslMoveMemory and qslFillMemory against memmove and memset: 64 B to 64 MiB (16 MiB still
// with cached stores, 64 MiB with non-temporal ones), aligned and unaligned, both overlap
// directions. The measurement is built so that the noise of a shared machine falls on both
// sides alike and never favours either:
// - both sides work on the very same memory (one arena, allocated and touched once, on a
//   2 MiB boundary), so the physical pages, and with them cache-set conflicts and huge
//   pages where the system gives them, are common to them; it also means that each side
//   finds the buffers where the other left them in the caches, which the alternation
//   below evens out;
// - the program runs in rounds (--rounds=N, default 5): in each round every case runs its
//   kit and its C library benchmark back to back, the side that goes first alternating
//   from case to case and from round to round;
// - each benchmark warms up (the operation, for at least --warmup_ms, default 10) before
//   it is timed, whichever side ran before it;
// - a case whose runs spread by more than 10 % on either side (the median over the best;
//   the ratio plays no part in the choice) runs again for up to --extra_rounds=N more
//   rounds (default 5, both sides, still alternating), until neither side spreads so;
// - the best CPU time over all rounds counts, and a `spread` line per case shows the
//   noise left: how far the median lies above the best, for each side.
// The default minimum time per run is 0.05 s (--benchmark_min_time sets another). The last
// lines give the speed of each case relative to the C library as `ratio NAME VALUE`.
#include "best_times.h"
#include "kit/memops.h"
#include "kit/processor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex.h>
#include <string>
#include <vector>

namespace {

const long kSizes[] = {64L, 4096L, 64L << 10, 1L << 20, 16L << 20, 64L << 20};
const char* const kOverlaps[] = {"apart", "srcabove", "srcbelow"};

// One case: a move or a fill of n bytes, aligned or not (source +1, destination +3), and
// for moves the overlap: 0 separate ranges, 1 overlap with the source above the
// destination, 2 overlap with the source below.
struct Case
{
    bool fill;
    long n;
    int unaligned;
    int overlap;
    std::string Label() const
    {
        std::string label = std::string(fill ? "fill_" : "move_") + std::to_string(n) + (unaligned ? "_u" : "_a");
        return fill ? label : label + "_" + kOverlaps[overlap];
    }
};

// The memory every case works on, the same for both sides of a comparison.
unsigned char* g_arena;

void MakeArena()
{
    const std::size_t kHuge = std::size_t(2) << 20;
    const std::size_t size = 2 * std::size_t(kSizes[sizeof kSizes / sizeof kSizes[0] - 1]) + 8192;
    static std::vector<unsigned char> mem(size + kHuge);
    std::uintptr_t a = reinterpret_cast<std::uintptr_t>(mem.data());
    g_arena = mem.data() + (kHuge - a % kHuge) % kHuge;
    std::memset(mem.data(), 1, mem.size());
}

void Place(const Case& c, unsigned char*& dst, unsigned char*& src)
{
    std::size_t n = std::size_t(c.n);
    std::size_t gap = c.overlap ? n / 2 + 64 : n + 1024;
    src = g_arena + (c.unaligned ? 1 : 0);
    dst = g_arena + (c.unaligned ? 3 : 0);
    if (c.overlap == 2)
        dst += gap;
    else
        src += gap;
}

double g_warmupSeconds = 0.01;

// Runs op until it has run for the warm-up time (and at least twice).
template <class Op>
void WarmUp(Op op)
{
    auto start = std::chrono::steady_clock::now();
    for (int i = 0;; ++i) {
        op();
        benchmark::ClobberMemory();
        if (i >= 1 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= g_warmupSeconds)
            break;
    }
}

template <bool Kit>
void BM_Case(benchmark::State& state, Case c)
{
    unsigned char *dst, *src;
    Place(c, dst, src);
    std::size_t n = std::size_t(c.n);
    benchmark::DoNotOptimize(n);  // a length the compiler cannot see through
    auto op = [&] {
        if (c.fill)
            Kit ? qslFillMemory(dst, 0x5A, n) : (void)std::memset(dst, 0x5A, n);
        else
            Kit ? qslMoveMemory(dst, src, n) : (void)std::memmove(dst, src, n);
    };
    WarmUp(op);
    for (auto _ : state) {
        op();
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * c.n);
}

std::vector<Case> MakeCases()
{
    std::vector<Case> cases;
    for (long n : kSizes)
        for (int u : {0, 1})
            for (int o : {0, 1, 2})
                cases.push_back({false, n, u, o});
    for (long n : kSizes)
        for (int u : {0, 1})
            cases.push_back({true, n, u, 0});
    return cases;
}

std::string KitName(const Case& c) { return c.Label() + "/kit"; }
std::string LibcName(const Case& c) { return c.Label() + "/libc"; }

// Also keeps every round's CPU time, for the spread, and prints the context once.
class Samples : public benchtool::BestTimes
{
public:
    bool ReportContext(const Context& context) override
    {
        if (m_contextShown)
            return true;
        m_contextShown = true;
        return BestTimes::ReportContext(context);
    }
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.iterations && !r.error_occurred && r.run_type == Run::RT_Iteration)
                cpu[r.run_name.function_name].push_back(r.GetAdjustedCPUTime());
        BestTimes::ReportRuns(runs);
    }
    // How far the median lies above the best, as a fraction of the best.
    double Spread(const std::string& name)
    {
        std::vector<double>& v = cpu[name];
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        return v[0] > 0 ? v[(v.size() - 1) / 2] / v[0] - 1 : 0;
    }
    std::map<std::string, std::vector<double>> cpu;

private:
    bool m_contextShown = false;
};

// Takes --name=VALUE out of the arguments; returns whether it was there.
bool TakeOption(int& argc, char** argv, const char* name, std::string& value)
{
    std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
            value = argv[i] + prefix.size();
            for (int j = i; j + 1 < argc; ++j)
                argv[j] = argv[j + 1];
            --argc;
            return true;
        }
    return false;
}

std::string Escape(const std::string& s)
{
    std::string out;
    for (char ch : s) {
        if (std::strchr("\\^$.|?*+()[]{}", ch))
            out += '\\';
        out += ch;
    }
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string value;
    int rounds = 5, extraRounds = 5;
    if (TakeOption(argc, argv, "rounds", value))
        rounds = std::max(1, std::atoi(value.c_str()));
    if (TakeOption(argc, argv, "extra_rounds", value))
        extraRounds = std::max(0, std::atoi(value.c_str()));
    if (TakeOption(argc, argv, "warmup_ms", value))
        g_warmupSeconds = std::max(0.0, std::atof(value.c_str()) / 1000);
    std::string filter;
    bool filtered = TakeOption(argc, argv, "benchmark_filter", filter);
    std::vector<char*> args(argv, argv + argc);
    std::string minTime = "--benchmark_min_time=0.05";
    bool hasMinTime = false;
    for (int i = 1; i < argc; ++i)
        hasMinTime = hasMinTime || std::strncmp(argv[i], "--benchmark_min_time", 20) == 0;
    if (!hasMinTime)
        args.push_back(&minTime[0]);
    int count = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;
    kit::DetectProcessor(0);
    MakeArena();

    const std::vector<Case> all = MakeCases();
    std::vector<Case> cases;
    for (const Case& c : all) {
        benchmark::RegisterBenchmark(KitName(c).c_str(), BM_Case<true>, c);
        benchmark::RegisterBenchmark(LibcName(c).c_str(), BM_Case<false>, c);
    }
    // A filter (an extended regular expression, as the library reads it) selects whole
    // cases: a case runs when either of its names matches.
    regex_t re;
    if (filtered && regcomp(&re, filter.c_str(), REG_EXTENDED | REG_NOSUB) != 0) {
        std::fprintf(stderr, "bad --benchmark_filter expression: %s\n", filter.c_str());
        return 1;
    }
    for (const Case& c : all)
        if (!filtered || regexec(&re, KitName(c).c_str(), 0, nullptr, 0) == 0 ||
            regexec(&re, LibcName(c).c_str(), 0, nullptr, 0) == 0)
            cases.push_back(c);
    if (filtered)
        regfree(&re);

    Samples reporter;
    auto runPair = [&reporter](const Case& c, std::size_t order) {
        std::string first = Escape(KitName(c)), second = Escape(LibcName(c));
        if (order % 2)
            std::swap(first, second);
        benchmark::RunSpecifiedBenchmarks(&reporter, "^" + first + "$");
        benchmark::RunSpecifiedBenchmarks(&reporter, "^" + second + "$");
    };
    for (int round = 0; round < rounds; ++round)
        for (std::size_t i = 0; i < cases.size(); ++i)
            runPair(cases[i], round + i);
    const double kNoisy = 0.10;
    for (int round = rounds; round < rounds + extraRounds; ++round)
        for (std::size_t i = 0; i < cases.size(); ++i)
            if (reporter.Spread(KitName(cases[i])) > kNoisy || reporter.Spread(LibcName(cases[i])) > kNoisy)
                runPair(cases[i], round + i);

    std::vector<std::string> ratios;
    for (const Case& c : cases) {
        double kit = reporter.Cpu(KitName(c)), libc = reporter.Cpu(LibcName(c));
        if (kit <= 0 || libc <= 0)
            continue;
        char line[160];
        std::snprintf(line, sizeof line, "ratio %s_vs_libc %.3f", c.Label().c_str(), libc / kit);
        ratios.push_back(line);
        std::printf("spread %s kit +%.0f%% libc +%.0f%%\n", c.Label().c_str(), 100 * reporter.Spread(KitName(c)),
                    100 * reporter.Spread(LibcName(c)));
    }
    for (const std::string& r : ratios)
        std::printf("%s\n", r.c_str());
    benchmark::Shutdown();
    return 0;
}
