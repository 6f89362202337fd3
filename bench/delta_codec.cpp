// The delta codec on files, for bench/delta_codec.sh: encodes NEW against OLD or applies a
// delta, printing the seconds taken and the process's peak memory.
//   bench_delta_codec encode OLD NEW DELTA [THREADS]
//   bench_delta_codec decode OLD DELTA OUT
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/delta.h"

namespace {

// Random access over a stdio file, which it owns from construction to destruction. Encoding reads
// both OLD and NEW through it, decoding both OLD and the delta.
class FileBase : public codec::DeltaBase
{
public:
    explicit FileBase(const char* path) : m_f(std::fopen(path, "rb"))
    {
        // The size is taken once, here, and stays 0 if the file did not open or the seek failed.
        // The position is left at the end, which does no harm because ReadAt seeks before it
        // reads.
        if (m_f && std::fseek(m_f, 0, SEEK_END) == 0)
            m_size = static_cast<std::uint64_t>(std::ftell(m_f));
    }
    ~FileBase() override
    {
        if (m_f)
            std::fclose(m_f);
    }
    bool Ok() const { return m_f != nullptr; }
    std::uint64_t Size() const override { return m_size; }
    bool ReadAt(std::uint64_t offset, void* dst, std::size_t n) override
    {
        // Each call seeks for itself, so offsets may come in any order. A short read counts as
        // failure, so a range running past the end gives false.
        return m_f && std::fseek(m_f, static_cast<long>(offset), SEEK_SET) == 0 && std::fread(dst, 1, n, m_f) == n;
    }

private:
    std::FILE* m_f;
    std::uint64_t m_size = 0;
};

class FileSink : public codec::DeltaSink
{
public:
    // The stream is borrowed: main opens it and closes it after the sink is gone.
    explicit FileSink(std::FILE* f) : m_f(f) {}
    bool Put(const std::uint8_t* p, std::size_t n) override { return std::fwrite(p, 1, n, m_f) == n; }

private:
    std::FILE* m_f;
};

double PeakMiB()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    // Linux gives ru_maxrss in KiB, so 204800 becomes 200.0 MiB.
    return u.ru_maxrss / 1024.0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s encode OLD NEW DELTA [THREADS] | decode OLD DELTA OUT\n", argv[0]);
        return 64;
    }
    const auto t0 = std::chrono::steady_clock::now();
    FileBase old(argv[2]), in(argv[3]);
    std::FILE* out = std::fopen(argv[4], "wb");
    if (!old.Ok() || !in.Ok() || !out) {
        std::fprintf(stderr, "cannot open the files\n");
        return 1;
    }
    bool ok = false;
    if (std::strcmp(argv[1], "encode") == 0) {
        codec::DeltaEncodeOptions o;
        if (argc > 5)
            o.threads = static_cast<unsigned>(std::atoi(argv[5]));
        FileSink sink(out);
        codec::DeltaEncodeResult r;
        ok = codec::DeltaEncode(old, in, sink, o, &r);
        // The statistics go to stderr, leaving stdout with just the result line.
        std::fprintf(
            stderr, "add %llu literal %llu triples %llu sparse segments %llu; streams %llu %llu %llu %llu\n",
            static_cast<unsigned long long>(r.addBytes), static_cast<unsigned long long>(r.literalBytes),
            static_cast<unsigned long long>(r.triples), static_cast<unsigned long long>(r.sparseSegments),
            static_cast<unsigned long long>(r.streamBytes[0]), static_cast<unsigned long long>(r.streamBytes[1]),
            static_cast<unsigned long long>(r.streamBytes[2]), static_cast<unsigned long long>(r.streamBytes[3]));
    } else {
        codec::DeltaDecoder d;
        d.Start(&in, &old);
        std::vector<std::uint8_t> buf(1 << 16);
        for (;;) {
            const std::uint32_t got = d.Read(buf.data(), static_cast<std::uint32_t>(buf.size()));
            if (got && std::fwrite(buf.data(), 1, got, out) != got)
                break;
            // A short read ends the loop, whether the output is complete or decoding failed;
            // Finished tells which. An output of 150000 bytes comes as 65536, 65536 and 18928; one
            // of exactly 131072 needs a third read that returns 0.
            if (got < buf.size())
                break;
        }
        ok = d.Finished();
    }
    // Closed before the clock is read, so that flushing stdio's buffer counts in the time.
    std::fclose(out);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s %.3f s %.1f MiB\n", ok ? "ok" : "FAILED", s, PeakMiB());
    return ok ? 0 : 1;
}
