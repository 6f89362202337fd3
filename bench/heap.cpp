// Kit heap against the C run time's malloc/free/realloc on one fixed random trace.
#include "kit/heap.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

enum class Op : unsigned char { Alloc, Free, Realloc };
struct Step
{
    Op op;
    std::uint32_t slot;
    std::uint32_t size;
};

// 10^6 operations: sizes log-uniform over 8 B - 64 KiB, eight blocks in ten live up to
// 100 operations, the others up to longLife operations; one reallocation in ten.
// longLife 10^4 keeps about 15 MB live, 10^5 about 150 MB.
std::vector<Step> MakeTrace(std::uint32_t longLife)
{
    {
        std::vector<Step> t;
        std::mt19937 rng(12345);
        std::uniform_real_distribution<double> logSize(std::log(8.0), std::log(65536.0));
        std::vector<std::uint32_t> live;          // slots in use
        std::vector<std::uint32_t> freeSlots;
        std::uint32_t nextSlot = 0;
        // Time advances by one allocation or reallocation; frees fall due at a time.
        std::vector<std::vector<std::uint32_t>> due(1000000 + 1);
        for (std::uint32_t now = 0; t.size() < 1000000; ++now) {
            for (std::uint32_t s : due[now]) {
                t.push_back({Op::Free, s, 0});
                freeSlots.push_back(s);
            }
            std::uint32_t size = std::uint32_t(std::exp(logSize(rng)));
            if (rng() % 10 == 0 && !live.empty()) {
                t.push_back({Op::Realloc, live[rng() % live.size()], size});
                continue;
            }
            std::uint32_t slot;
            if (!freeSlots.empty()) {
                slot = freeSlots.back();
                freeSlots.pop_back();
            } else {
                slot = nextSlot++;
            }
            t.push_back({Op::Alloc, slot, size});
            std::uint32_t life = (rng() % 10 < 8) ? 1 + rng() % 100 : 1 + rng() % longLife;
            if (now + life < due.size())
                due[now + life].push_back(slot);
            live.push_back(slot);
            if (live.size() > 4096)
                live.erase(live.begin(), live.begin() + 2048);
        }
        t.resize(1000000);
        return t;
    }
}

const std::vector<Step>& Trace(int which)
{
    static std::vector<Step> moderate = MakeTrace(10000);
    static std::vector<Step> heavy = MakeTrace(100000);
    return which ? heavy : moderate;
}

std::uint32_t Slots(const std::vector<Step>& trace)
{
    std::uint32_t n = 0;
    for (const Step& s : trace)
        if (s.slot + 1 > n)
            n = s.slot + 1;
    return n;
}

long ResidentKiB()
{
    long pages = 0, rss = 0;
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f) {
        if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2)
            rss = 0;
        std::fclose(f);
    }
    return rss * 4;
}

template <class A>
void Replay(benchmark::State& state, A& a)
{
    const std::vector<Step>& trace = Trace(int(state.range(0)));
    std::vector<void*> p(Slots(trace), nullptr);
    long base = ResidentKiB(), peak = 0;
    for (auto _ : state) {
        std::size_t k = 0;
        for (const Step& s : trace) {
            switch (s.op) {
            case Op::Alloc:
                p[s.slot] = a.Alloc(s.size);
                static_cast<char*>(p[s.slot])[0] = 1;
                break;
            case Op::Free:
                a.Free(p[s.slot]);
                p[s.slot] = nullptr;
                break;
            case Op::Realloc:
                if (p[s.slot])
                    p[s.slot] = a.Realloc(p[s.slot], s.size);
                break;
            }
            if ((++k & 0xFFFF) == 0) {
                long r = ResidentKiB() - base;
                if (r > peak)
                    peak = r;
            }
        }
        for (void*& q : p) {
            a.Free(q);
            q = nullptr;
        }
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(trace.size()));
    state.counters["peak_rss_kib"] = double(peak);
}

struct KitHeap
{
    explicit KitHeap(std::uint32_t growth = 0) : h(qslHeapCreate(0, growth, 0, nullptr)) {}
    HQSLHEAP h;
    ~KitHeap() { qslHeapDestroy(h); }
    void* Alloc(std::uint32_t n) { return qslHeapAllocate(h, n, 0); }
    void Free(void* q) { qslHeapFree(h, q, 0); }
    void* Realloc(void* q, std::uint32_t n) { return qslHeapReallocate(h, q, n, 0); }
};

struct CRuntime
{
    void* Alloc(std::uint32_t n) { return std::malloc(n); }
    void Free(void* q) { std::free(q); }
    void* Realloc(void* q, std::uint32_t n) { return std::realloc(q, n); }
};

void BM_KitHeapTrace(benchmark::State& state)
{
    KitHeap a;
    Replay(state, a);
}
// Not how the kit creates its heaps: with a 1 MiB growth step only requests of 512 KiB and
// more get a segment of their own, which shows what the mapping of one segment per large
// request costs.
void BM_KitHeapTraceGrowth1M(benchmark::State& state)
{
    KitHeap a(1u << 20);
    Replay(state, a);
}
void BM_MallocTrace(benchmark::State& state)
{
    CRuntime a;
    Replay(state, a);
}

}  // namespace

// Argument: 0 the moderate trace, 1 the heavy one.
BENCHMARK(BM_KitHeapTrace)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KitHeapTraceGrowth1M)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MallocTrace)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
