// qslMoveMemory and qslFillMemory against memmove and memset: 64 B to 64 MiB (16 MiB still
// with cached stores, 64 MiB with non-temporal ones), aligned and unaligned, both overlap
// directions. Each kit case runs right next to its C library peer, so a change in the load
// of a shared machine falls on both; with --benchmark_repetitions=N (best with
// --benchmark_enable_random_interleaving=true) the best time of each counts and a `spread`
// line per case shows the noise: how far the median lies above the best, for each side.
// The last lines give the speed of each case relative to the C library as
// `ratio NAME VALUE`.
#include "best_times.h"
#include "kit/memops.h"
#include "kit/processor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// range(0): size; range(1): 0 aligned, 1 unaligned (source +1, destination +3);
// range(2): 0 separate buffers, 1 overlap with source above, 2 overlap with source below.
struct Buffers
{
    std::vector<unsigned char> mem;
    unsigned char* dst;
    unsigned char* src;
    Buffers(std::size_t n, int unaligned, int overlap) : mem(2 * n + 4096)
    {
        unsigned char* base = mem.data() + (64 - reinterpret_cast<std::uintptr_t>(mem.data()) % 64);
        std::memset(mem.data(), 1, mem.size());
        std::size_t gap = overlap ? n / 2 + 64 : n + 1024;
        src = base + (unaligned ? 1 : 0);
        dst = base + (unaligned ? 3 : 0);
        if (overlap == 2)
            dst += gap;
        else
            src += gap;
    }
};

void Setup()
{
    kit::DetectProcessor(0);
}

void BM_qslMoveMemory(benchmark::State& state)
{
    Setup();
    Buffers b(state.range(0), int(state.range(1)), int(state.range(2)));
    for (auto _ : state) {
        qslMoveMemory(b.dst, b.src, std::size_t(state.range(0)));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_memmove(benchmark::State& state)
{
    Buffers b(state.range(0), int(state.range(1)), int(state.range(2)));
    for (auto _ : state) {
        std::memmove(b.dst, b.src, std::size_t(state.range(0)));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_qslFillMemory(benchmark::State& state)
{
    Setup();
    Buffers b(state.range(0), int(state.range(1)), 0);
    for (auto _ : state) {
        qslFillMemory(b.dst, 0x5A, std::size_t(state.range(0)));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_memset(benchmark::State& state)
{
    Buffers b(state.range(0), int(state.range(1)), 0);
    for (auto _ : state) {
        std::memset(b.dst, 0x5A, std::size_t(state.range(0)));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

const long kSizes[] = {64L, 4096L, 64L << 10, 1L << 20, 16L << 20, 64L << 20};

// Every case as a pair, the kit first, its peer right after.
void RegisterPairs()
{
    for (long n : kSizes)
        for (int u : {0, 1})
            for (int o : {0, 1, 2}) {
                benchmark::RegisterBenchmark("BM_qslMoveMemory", BM_qslMoveMemory)->Args({n, u, o});
                benchmark::RegisterBenchmark("BM_memmove", BM_memmove)->Args({n, u, o});
            }
    for (long n : kSizes)
        for (int u : {0, 1}) {
            benchmark::RegisterBenchmark("BM_qslFillMemory", BM_qslFillMemory)->Args({n, u});
            benchmark::RegisterBenchmark("BM_memset", BM_memset)->Args({n, u});
        }
}

// Also keeps every repetition's CPU time, for the spread.
class Samples : public benchtool::BestTimes
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs)
            if (r.iterations && !r.error_occurred && r.run_type == Run::RT_Iteration)
                cpu[r.run_name.function_name + "/" + r.run_name.args].push_back(r.GetAdjustedCPUTime());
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
};

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    RegisterPairs();
    Samples reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Names: move or fill, size, a (aligned) or u (unaligned), and for moves the overlap:
    // apart, srcabove, srcbelow.
    const char* overlaps[] = {"apart", "srcabove", "srcbelow"};
    std::vector<std::string> ratios;
    for (const auto& b : reporter.best) {
        const std::string& name = b.first;
        bool move = name.rfind("BM_qslMoveMemory/", 0) == 0;
        bool fill = name.rfind("BM_qslFillMemory/", 0) == 0;
        if (!move && !fill)
            continue;
        std::string args = name.substr(name.find('/'));
        double peer = reporter.Cpu((move ? "BM_memmove" : "BM_memset") + args);
        if (peer <= 0 || b.second.cpu <= 0)
            continue;
        long n = 0;
        int u = 0, o = 0;
        if (std::sscanf(args.c_str(), "/%ld/%d/%d", &n, &u, &o) < 2)
            continue;
        std::string label = std::string(move ? "move_" : "fill_") + std::to_string(n) + (u ? "_u" : "_a");
        if (move)
            label += std::string("_") + overlaps[o % 3];
        char ratio[160];
        std::snprintf(ratio, sizeof ratio, "ratio %s_vs_libc %.3f", label.c_str(), peer / b.second.cpu);
        ratios.push_back(ratio);
        std::printf("spread %s kit +%.0f%% libc +%.0f%%\n", label.c_str(), 100 * reporter.Spread(name),
                    100 * reporter.Spread((move ? "BM_memmove" : "BM_memset") + args));
    }
    for (const std::string& r : ratios)
        std::printf("%s\n", r.c_str());
    benchmark::Shutdown();
    return 0;
}
