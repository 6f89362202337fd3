// Kit heap against the C run time's malloc/free/realloc (and mimalloc where it is
// installed) on two fixed random traces. Every allocator runs in a process of its own, so
// that the peak resident memory measured is its own; the parent prints the ratios.
#include "kit/heap/heap.h"
#include "best_times.h"
#include "kit/processor.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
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

long StatusKiB(const char* field)
{
    long v = 0;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        std::size_t n = std::strlen(field);
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
                v = std::atol(line + n + 1);
                break;
            }
        std::fclose(f);
    }
    return v;
}

// Starts a peak measurement: the C run time gives back what the trace generation freed,
// and the kernel's high-water mark is reset to the current resident size.
long PeakStart()
{
    malloc_trim(0);
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    return StatusKiB("VmRSS");
}

// One pass over the trace. The timed passes write the first byte of every block; the
// memory pass writes one byte in every page of it, as a program using its blocks would,
// so that resident memory counts what the allocator keeps, not what it never touched.
template <class A>
void ReplayOnce(const std::vector<Step>& trace, std::vector<void*>& p, A& a, bool touchPages)
{
    for (const Step& s : trace) {
        switch (s.op) {
        case Op::Alloc:
            p[s.slot] = a.Alloc(s.size);
            if (touchPages)
                for (std::uint32_t k = 0; k < s.size; k += 4096)
                    static_cast<char*>(p[s.slot])[k] = 1;
            else
                static_cast<char*>(p[s.slot])[0] = 1;
            break;
        case Op::Free:
            a.Free(p[s.slot]);
            p[s.slot] = nullptr;
            break;
        case Op::Realloc:
            if (p[s.slot]) {
                p[s.slot] = a.Realloc(p[s.slot], s.size);
                if (touchPages)
                    for (std::uint32_t k = 0; k < s.size; k += 4096)
                        static_cast<char*>(p[s.slot])[k] = 1;
            }
            break;
        }
    }
    for (void*& q : p) {
        a.Free(q);
        q = nullptr;
    }
}

template <class A>
void Replay(benchmark::State& state, A& a)
{
    const std::vector<Step>& trace = Trace(int(state.range(0)));
    std::vector<void*> p(Slots(trace), nullptr);
    for (auto _ : state)
        ReplayOnce(trace, p, a, false);
    state.SetItemsProcessed(state.iterations() * std::int64_t(trace.size()));
}

// Peak resident growth (KiB) of one untimed pass in a fresh process.
template <class A>
long PeakOfPass(int which)
{
    const std::vector<Step>& trace = Trace(which);
    std::vector<void*> p(Slots(trace), nullptr);
    A a;
    long base = PeakStart();
    ReplayOnce(trace, p, a, true);
    return StatusKiB("VmHWM") - base;
}

// One kit heap per growth step for the whole process, as the C run time keeps its heap
// from one benchmark run to the next.
struct KitHeap
{
    explicit KitHeap(std::uint32_t growth = 0) : h(Shared(growth)) {}
    static HQSLHEAP Shared(std::uint32_t growth)
    {
        static HQSLHEAP byDefault = qslHeapCreate(0, 0, 0, nullptr);
        static HQSLHEAP bySetting = growth ? qslHeapCreate(0, growth, 0, nullptr) : nullptr;
        return growth ? bySetting : byDefault;
    }
    HQSLHEAP h;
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
// more get a segment of their own.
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

// mimalloc, when installed, is loaded at run time and only into the process that measures
// it: linked into the program, its library would replace malloc for every allocator.
struct MiFunctions
{
    void* (*alloc)(std::size_t) = nullptr;
    void (*free)(void*) = nullptr;
    void* (*realloc)(void*, std::size_t) = nullptr;
};
const MiFunctions& Mi()
{
    static MiFunctions f = [] {
        MiFunctions m;
        if (void* lib = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL)) {
            m.alloc = reinterpret_cast<void* (*)(std::size_t)>(dlsym(lib, "mi_malloc"));
            m.free = reinterpret_cast<void (*)(void*)>(dlsym(lib, "mi_free"));
            m.realloc = reinterpret_cast<void* (*)(void*, std::size_t)>(dlsym(lib, "mi_realloc"));
            if (!m.alloc || !m.free || !m.realloc)
                m = MiFunctions();
        }
        return m;
    }();
    return f;
}
struct MiMalloc
{
    void* Alloc(std::uint32_t n) { return Mi().alloc(n); }
    void Free(void* q) { Mi().free(q); }
    void* Realloc(void* q, std::uint32_t n) { return Mi().realloc(q, n); }
};
void BM_MimallocTrace(benchmark::State& state)
{
    if (!Mi().alloc) {
        state.SkipWithError("mimalloc is not installed");
        return;
    }
    MiMalloc a;
    Replay(state, a);
}

struct Result
{
    double cpuMs = 0;
    double peakKiB = 0;
};

// Runs fn in a child process and returns the number it reports (-1 on failure).
template <class Fn>
long InChild(Fn fn)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        long v = fn();
        ssize_t w = write(fds[1], &v, sizeof v);
        _exit(w == ssize_t(sizeof v) ? 0 : 1);
    }
    close(fds[1]);
    long v = -1;
    if (read(fds[0], &v, sizeof v) != ssize_t(sizeof v))
        v = -1;
    close(fds[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    return v;
}

// Runs the benchmarks matching filter in this process and writes "name cpu-ms" lines
// of their best times to fd.
int RunAndReport(int argc, char** argv, int fd)
{
    benchmark::Initialize(&argc, argv);
    benchtool::BestTimes reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::fflush(stdout);
    std::string text;
    for (const auto& b : reporter.best) {
        char line[512];
        std::snprintf(line, sizeof line, "%s %.6f 0\n", b.first.c_str(), b.second.cpu);
        text += line;
    }
    ssize_t w = write(fd, text.data(), text.size());
    return w == ssize_t(text.size()) ? 0 : 1;
}

// Runs the benchmarks matching filter in a child process started afresh from this
// program's file (not a fork: a new program gets its own random address-space layout,
// which moves the C run time's heap and the kit's segments against each other and against
// the caches); their best CPU time by name.
std::map<std::string, Result> RunInChild(int argc, char** argv, const std::string& filter)
{
    std::map<std::string, Result> out;
    int fds[2];
    if (pipe(fds) != 0)
        return out;
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::vector<std::string> extra = {"--benchmark_filter=" + filter, "--report-fd=" + std::to_string(fds[1])};
        std::vector<char*> args(argv, argv + argc);
        for (std::string& e : extra)
            args.push_back(&e[0]);
        args.push_back(nullptr);
        execv("/proc/self/exe", args.data());
        _exit(RunAndReport(int(args.size()) - 1, args.data(), fds[1]));  // no exec: in the fork
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t r; (r = read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, std::size_t(r));
    close(fds[0]);
    int status = 0;
    if (pid > 0)
        waitpid(pid, &status, 0);
    char name[256];
    Result r;
    for (const char* p = text.c_str(); std::sscanf(p, "%255s %lf %lf", name, &r.cpuMs, &r.peakKiB) == 3;) {
        out[name] = r;
        p = std::strchr(p, '\n');
        if (!p)
            break;
        ++p;
    }
    return out;
}

}  // namespace

// Argument: 0 the moderate trace (about 15 MB live), 1 the heavy one (about 150 MB).
// At least two seconds each: the first pass grows the heap from nothing, later passes show
// the steady state.
BENCHMARK(BM_KitHeapTrace)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_KitHeapTraceGrowth1M)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MallocTrace)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_MimallocTrace)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char** argv)
{
    // As at library start: the kit's memory routines (a reallocation's copy) take the
    // processor's vector paths, not the plain one.
    kit::DetectProcessor(0);
    // With a filter of its own (for profiling) the program runs just those benchmarks, in
    // this process, and prints no ratios.
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--report-fd=", 12) == 0) {
            int fd = std::atoi(argv[i] + 12);
            for (int k = i; k + 1 < argc; ++k)
                argv[k] = argv[k + 1];
            return RunAndReport(argc - 1, argv, fd);
        }
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--benchmark_filter", 18) == 0) {
            benchmark::Initialize(&argc, argv);
            benchmark::RunSpecifiedBenchmarks();
            return 0;
        }
    // Each allocator runs in kProcesses processes of its own, taking turns; the median of
    // its processes' best times counts, and a spread line shows how far they lay apart
    // (the address-space layout alone moves one allocator's time by up to a fifth).
    constexpr int kProcesses = 3;
    std::map<std::string, std::vector<double>> times;
    for (int round = 0; round < kProcesses; ++round)
        for (const char* f : {"^BM_KitHeapTrace/", "^BM_KitHeapTraceGrowth1M/", "^BM_MallocTrace/", "^BM_MimallocTrace/"})
            for (const auto& r : RunInChild(argc, argv, f))
                times[r.first].push_back(r.second.cpuMs);
    std::map<std::string, Result> all;
    for (auto& t : times) {
        std::vector<double>& v = t.second;
        std::sort(v.begin(), v.end());
        all[t.first].cpuMs = v[v.size() / 2];
        std::printf("spread %s %.1f-%.1f ms over %zu processes\n", t.first.c_str(), v.front(), v.back(), v.size());
    }
    for (int t = 0; t < 2; ++t) {
        std::string arg = "/" + std::to_string(t);
        all["BM_KitHeapTrace" + arg].peakKiB = double(InChild([t] { return PeakOfPass<KitHeap>(t); }));
        all["BM_MallocTrace" + arg].peakKiB = double(InChild([t] { return PeakOfPass<CRuntime>(t); }));
        if (Mi().alloc)
            all["BM_MimallocTrace" + arg].peakKiB = double(InChild([t] { return PeakOfPass<MiMalloc>(t); }));
        std::printf("peak resident growth, %s trace: kit %.0f KiB, malloc %.0f KiB", t ? "heavy" : "moderate",
                    all["BM_KitHeapTrace" + arg].peakKiB, all["BM_MallocTrace" + arg].peakKiB);
        if (Mi().alloc)
            std::printf(", mimalloc %.0f KiB", all["BM_MimallocTrace" + arg].peakKiB);
        std::printf("\n");
    }
    // Speed ratios are the peer's CPU time over the kit's (above 1: the kit is faster);
    // memory ratios the kit's peak resident growth over the peer's.
    const char* traces[] = {"moderate", "heavy"};
    for (int t = 0; t < 2; ++t) {
        std::string arg = "/" + std::to_string(t);
        const Result& kit = all["BM_KitHeapTrace" + arg];
        for (const char* peer : {"Malloc", "Mimalloc"}) {
            auto it = all.find(std::string("BM_") + peer + "Trace" + arg);
            if (it == all.end() || kit.cpuMs <= 0)
                continue;
            std::string p = peer[0] == 'M' && peer[1] == 'a' ? "malloc" : "mimalloc";
            std::printf("ratio heap_%s_speed_vs_%s %.3f\n", traces[t], p.c_str(), it->second.cpuMs / kit.cpuMs);
            if (it->second.peakKiB > 0)
                std::printf("ratio heap_%s_rss_vs_%s %.3f\n", traces[t], p.c_str(), kit.peakKiB / it->second.peakKiB);
        }
    }
    return 0;
}
