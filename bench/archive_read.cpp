// Reading a 256 MiB raw archive entry through QRISAArchive::Read in 64 KiB pieces, against a
// plain read(2) loop over the same bytes of the same file (warm cache); prints the ratio of
// the archive's throughput to the plain loop's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/writer.h"
#include "file/rawfile.h"

namespace {

// Builds one temporary archive holding a single 256 MiB file, then times reading that content
// through the archive reader and through bare read calls at the same file offset. main constructs
// the fixture before any benchmark runs and publishes it through g_fixture; both benchmark
// functions take the path from there and read into the shared g_buffer. RatioReporter picks the
// best times out of the results as they are reported, and main divides them once all runs are
// over.
const std::uint64_t kEntryBytes = 256ull << 20;
// Both loops ask for pieces of this size, so a full pass takes 256 MiB / 64 KiB = 4096 calls on
// either side.
const std::uint32_t kPiece = 64 * 1024;

// The constructor does the whole setup and ends the process on failure, so a constructed Fixture
// holds an archive that has been opened and whose entry has the expected length.
struct Fixture
{
    std::string dir;
    std::string archive;
    std::uint64_t entryStart = 0;  // file position of the entry's first byte

    Fixture()
    {
        const char* base = std::getenv("TMPDIR");
        std::string t = std::string(base && *base ? base : "/tmp") + "/lumi-bench-archive-XXXXXX";
        // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable copy with its own
        // terminator.
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) {
            std::fprintf(stderr, "cannot make a temporary directory in %s\n", t.c_str());
            std::exit(1);
        }
        dir = buf.data();
        std::string payload = dir + "/payload.bin";
        archive = dir + "/payload.qar";
        {
            std::FILE* f = std::fopen(payload.c_str(), "wb");
            std::vector<char> block(1 << 20);
            // The fixed seed gives the same payload on each run. Bytes come from bits 16 to 23
            // because the low bits of such a generator repeat after short periods.
            std::uint32_t x = 7;
            for (char& c : block) {
                x = x * 1103515245u + 12345u;
                c = char(x >> 16);
            }
            // The same 1 MiB block is written 256 times.
            for (std::uint64_t done = 0; f && done < kEntryBytes; done += block.size())
                std::fwrite(block.data(), 1, block.size(), f);
            if (f)
                std::fclose(f);
        }
        QRISAArchiveWriter::ENode root(u"", true);
        // No encoder is set on the node, so the content is stored raw and the plain loop can read
        // the very same bytes.
        root.AddFile(u"payload.bin", payload.c_str());
        ERawFile out;
        QRISAArchiveWriter writer;
        if (out.Open(archive.c_str(), modeCreate | modeWrite) != eslErrSuccess || writer.Write(out, root) != eslErrSuccess) {
            std::fprintf(stderr, "cannot build the fixture in %s\n", dir.c_str());
            std::exit(1);
        }
        out.Close();
        std::remove(payload.c_str());
        // Where the entry's bytes start, as the reader finds them.
        ERawFile in;
        QRISAArchive a;
        // Each step needs the one before it. The length test also catches a payload that was cut
        // short while being written.
        if (in.Open(archive.c_str(), modeRead | shareRead) != eslErrSuccess || a.Open(&in) != eslErrSuccess ||
            a.OpenFileEntry("payload.bin") != eslErrSuccess || a.GetLargeLength() != kEntryBytes) {
            std::fprintf(stderr, "fixture does not read back\n");
            std::exit(1);
        }
        // Must be taken before any Read moves the position.
        entryStart = in.GetLargePosition();
    }
    ~Fixture()
    {
        // The error_code form keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Fixture* g_fixture = nullptr;
std::vector<char> g_buffer(kPiece);

void BM_ArchiveRead(benchmark::State& state)
{
    ERawFile in;
    QRISAArchive a;
    if (in.Open(g_fixture->archive.c_str(), modeRead | shareRead) != eslErrSuccess || a.Open(&in) != eslErrSuccess) {
        state.SkipWithError("cannot open the archive");
        return;
    }
    for (auto _ : state) {
        // Opening and closing the entry are part of the timed work; opening the archive is not.
        if (a.OpenFileEntry("payload.bin") != eslErrSuccess) {
            state.SkipWithError("cannot open the entry");
            return;
        }
        std::uint64_t total = 0;
        while (std::uint32_t n = a.Read(g_buffer.data(), kPiece))
            total += n;
        benchmark::DoNotOptimize(total);
        a.CloseFileEntry();
        if (total != kEntryBytes)
            state.SkipWithError("short read");
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kEntryBytes));
}

void BM_PlainRead(benchmark::State& state)
{
    int fd = open(g_fixture->archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the file");
        return;
    }
    for (auto _ : state) {
        lseek(fd, off_t(g_fixture->entryStart), SEEK_SET);
        std::uint64_t total = 0;
        while (total < kEntryBytes) {
            // Clips the last request so that it stops at the entry's end, which matters once a
            // read has returned fewer bytes than asked.
            std::uint64_t want = kEntryBytes - total < kPiece ? kEntryBytes - total : kPiece;
            ssize_t n = read(fd, g_buffer.data(), std::size_t(want));
            if (n <= 0)
                break;
            total += std::uint64_t(n);
        }
        benchmark::DoNotOptimize(total);
    }
    close(fd);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kEntryBytes));
}

// Console output plus, per benchmark, the best real and CPU time per iteration over the
// repetitions: the machine may be shared, and the best run is the least disturbed one.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    struct Best
    {
        double real = 0, cpu = 0;
    };
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& r : runs) {
            // Repetitions also produce aggregate rows such as mean and median, which must not
            // compete with real runs.
            if (r.iterations == 0 || r.error_occurred || r.run_type != Run::RT_Iteration)
                continue;
            // The bare function name leaves out the settings suffixes, so main can look it up as
            // BM_ArchiveRead.
            Best& b = best[r.run_name.function_name];
            double real = r.GetAdjustedRealTime(), cpu = r.GetAdjustedCPUTime();
            // Zero means that nothing has been recorded yet.
            if (b.real == 0 || real < b.real)
                b.real = real;
            if (b.cpu == 0 || cpu < b.cpu)
                b.cpu = cpu;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Best> best;
};

}  // namespace

BENCHMARK(BM_ArchiveRead)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    Fixture fixture;
    g_fixture = &fixture;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto a = reporter.best.find("BM_ArchiveRead");
    auto p = reporter.best.find("BM_PlainRead");
    // Both sides move the same number of bytes, so throughput is inverse to time: 20 ms plain
    // against 25 ms through the archive gives 0.8.
    if (a != reporter.best.end() && p != reporter.best.end() && a->second.real > 0 && a->second.cpu > 0)
        std::printf("archive/plain throughput ratio: %.3f real time, %.3f CPU time (target >= 0.9)\n",
                    p->second.real / a->second.real, p->second.cpu / a->second.cpu);
    benchmark::Shutdown();
    return 0;
}
