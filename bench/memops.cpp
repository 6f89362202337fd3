// qslMoveMemory and qslFillMemory against memmove and memset: 64 B to 64 MiB (16 MiB still
// with cached stores, 64 MiB with non-temporal ones), aligned and unaligned, both overlap
// directions. The last lines give the speed of each case relative to the C library as
// `ratio NAME VALUE`.
#include "best_times.h"
#include "kit/memops.h"
#include "kit/processor.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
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

void Args(benchmark::internal::Benchmark* b)
{
    for (long n : {64L, 4096L, 64L << 10, 1L << 20, 16L << 20, 64L << 20})
        for (int u : {0, 1})
            for (int o : {0, 1, 2})
                b->Args({n, u, o});
}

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

void FillArgs(benchmark::internal::Benchmark* b)
{
    for (long n : {64L, 4096L, 64L << 10, 1L << 20, 16L << 20, 64L << 20})
        for (int u : {0, 1})
            b->Args({n, u});
}

}  // namespace

BENCHMARK(BM_qslMoveMemory)->Apply(Args);
BENCHMARK(BM_memmove)->Apply(Args);
BENCHMARK(BM_qslFillMemory)->Apply(FillArgs);
BENCHMARK(BM_memset)->Apply(FillArgs);
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchtool::BestTimes reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Names: move or fill, size, a (aligned) or u (unaligned), and for moves the overlap:
    // apart, srcabove, srcbelow.
    const char* overlaps[] = {"apart", "srcabove", "srcbelow"};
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
        std::printf("ratio %s_vs_libc %.3f\n", label.c_str(), peer / b.second.cpu);
    }
    benchmark::Shutdown();
    return 0;
}
