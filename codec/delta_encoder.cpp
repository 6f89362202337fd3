// The delta encoder: per segment of the new content, matches against the base (an index of
// the whole base, or of a window around the segment's place for a very large one), each grown
// over mismatches while they stay rare; the streams coded with KLZ, segments on several threads.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "codec/delta.h"
#include "codec/delta_match.h"
#include "codec/klz.h"
#include "kit/bytes.h"
#include "platform/sync.h"

namespace codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A run of new bytes: `add` bytes from the base at `old` (kNoOld: none, the base position
// stays), then `literal` bytes.
struct Triple
{
    std::uint64_t old;
    std::uint64_t add;
    std::uint64_t literal;
};
constexpr std::uint64_t kNoOld = ~std::uint64_t(0);

struct SegmentJob
{
    // In.
    const std::uint8_t* data = nullptr;  // the new bytes
    std::size_t n = 0;
    const DeltaMatcher* matcher = nullptr;
    // Out.
    std::vector<Triple> triples;
    Bytes streams[kDeltaStreams];  // KLZ stored forms (control filled in order later)
    std::uint64_t addBytes = 0, literalBytes = 0;
    bool ok = false;
};

void PutVarint(Bytes& b, std::uint64_t v)
{
    while (v >= 0x80) {
        b.push_back(static_cast<std::uint8_t>(v | 0x80));
        v >>= 7;
    }
    b.push_back(static_cast<std::uint8_t>(v));
}

bool Klz(const Bytes& content, int level, Bytes& out)
{
    KlzOptions o;
    o.level = level;
    std::uint32_t window = 0;
    return KlzEncode(content.data(), content.size(), o, out, window);
}

void RunSegment(SegmentJob& job)
{
    try {
        Bytes diff, literal;
        DeltaMatcher::Run run;
        std::size_t np = 0;
        Triple pending = {kNoOld, 0, 0};
        std::size_t pendingEnd = 0;      // new position where the pending triple's literal run starts
        std::uint64_t lastOld = kNoOld;  // base position continuing the last add's diagonal
        while (job.matcher->Next(job.data, job.n, np, lastOld, run)) {
            // A new add: the pending triple's literal run ends where it starts.
            pending.literal = run.start - pendingEnd;
            literal.insert(literal.end(), job.data + pendingEnd, job.data + run.start);
            if (pending.add | pending.literal)
                job.triples.push_back(pending);
            const std::uint8_t* base = job.matcher->BaseAt(run.old);
            for (std::size_t i = 0; i < run.length; ++i)
                diff.push_back(static_cast<std::uint8_t>(job.data[run.start + i] - base[i]));
            pending = {run.old, run.length, 0};
            pendingEnd = run.start + run.length;
            lastOld = run.old + run.length;
            np = pendingEnd;
        }
        pending.literal = job.n - pendingEnd;
        literal.insert(literal.end(), job.data + pendingEnd, job.data + job.n);
        if (pending.add | pending.literal)
            job.triples.push_back(pending);
        job.addBytes = diff.size();
        job.literalBytes = literal.size();
        job.ok = Klz(diff, kDeltaKlzLevels[1], job.streams[1]) && Klz(literal, kDeltaKlzLevels[2], job.streams[2]);
    } catch (const std::bad_alloc&) {
        job.ok = false;
    }
}

struct Pool
{
    std::vector<SegmentJob>* jobs;
    std::atomic<std::size_t> next{0};
};

void Worker(void* arg)
{
    Pool* pool = static_cast<Pool*>(arg);
    for (;;) {
        const std::size_t i = pool->next.fetch_add(1);
        if (i >= pool->jobs->size())
            return;
        RunSegment((*pool->jobs)[i]);
    }
}

void RunAll(std::vector<SegmentJob>& jobs, unsigned threads)
{
    Pool pool;
    pool.jobs = &jobs;
    std::vector<std::unique_ptr<plat::Thread>> others;
    for (unsigned t = 1; t < threads && t < jobs.size(); ++t) {
        std::unique_ptr<plat::Thread> th(new (std::nothrow) plat::Thread);
        if (th && th->Start(Worker, &pool))
            others.push_back(std::move(th));
    }
    Worker(&pool);
    for (std::unique_ptr<plat::Thread>& th : others)
        th->Join();
}

bool PutAll(DeltaSink& out, const Bytes& b, std::uint64_t& stored)
{
    stored += b.size();
    return b.empty() || out.Put(b.data(), b.size());
}

}  // namespace

std::uint64_t DeltaEncoderMemory(std::uint64_t baseSize, std::uint64_t newSize, const DeltaEncodeOptions& options)
{
    const std::uint64_t indexed = std::min(baseSize, options.indexedBaseBytes);
    const std::uint64_t seg = std::min(newSize, options.segmentBytes);
    const unsigned threads = options.threads ? options.threads : 1;
    // The base (or its window) and its index; per thread the segment, its two streams and
    // their KLZ encoders.
    const std::uint64_t perThread = seg * 3 + KlzEncoderMemory(kDeltaKlzLevels[2], seg) +
                                    (baseSize > options.indexedBaseBytes ? indexed + DeltaMatcher::IndexBytes(indexed)
                                                                         : 0);
    return (baseSize > options.indexedBaseBytes ? 0 : indexed + DeltaMatcher::IndexBytes(indexed)) +
           perThread * threads;
}

bool DeltaEncode(DeltaBase& base, DeltaBase& target, DeltaSink& out, const DeltaEncodeOptions& options,
                 DeltaEncodeResult* result, DeltaPieceObserver* observer)
{
    DeltaEncodeResult r;
    try {
        const std::uint64_t baseSize = base.Size();
        const std::uint64_t newSize = target.Size();
        const std::uint64_t segBytes = options.segmentBytes ? options.segmentBytes : 1;
        const unsigned threads = options.threads ? options.threads : 1;
        std::uint8_t h[kDeltaHeaderBytes];
        std::memcpy(h + kDeltaHeaderMagic, kDeltaMagic, 4);
        kit::StoreLE32(h + kDeltaHeaderVersion, kDeltaVersion);
        kit::StoreLE64(h + kDeltaHeaderNewSize, newSize);
        kit::StoreLE64(h + kDeltaHeaderBaseSize, baseSize);
        if (!out.Put(h, sizeof h))
            return false;
        r.storedBytes = sizeof h;

        // A base that fits is read and indexed once, for every segment.
        const bool whole = baseSize <= options.indexedBaseBytes;
        std::unique_ptr<DeltaMatcher> shared;
        Bytes baseBytes;
        if (whole) {
            baseBytes.resize(static_cast<std::size_t>(baseSize));
            if (baseSize && !base.ReadAt(0, baseBytes.data(), baseBytes.size()))
                return false;
            shared.reset(new DeltaMatcher);
            if (!shared->Build(baseBytes.data(), baseBytes.size(), 0, baseSize, threads))
                return false;
        }

        std::uint64_t pos = 0;  // the decoder's base position between segments
        std::vector<Bytes> news(threads);
        std::vector<Bytes> windows(whole ? 0 : threads);
        std::vector<std::unique_ptr<DeltaMatcher>> local(whole ? 0 : threads);
        for (std::uint64_t at = 0; at < newSize;) {
            // One batch of segments, one per thread, encoded together and written in order.
            std::vector<SegmentJob> jobs;
            for (unsigned t = 0; t < threads && at < newSize; ++t) {
                const std::size_t n = static_cast<std::size_t>(std::min(segBytes, newSize - at));
                news[t].resize(n);
                if (!target.ReadAt(at, news[t].data(), n))
                    return false;
                if (observer)
                    observer->OnPiece(news[t].data(), n);
                SegmentJob job;
                job.data = news[t].data();
                job.n = n;
                if (whole) {
                    job.matcher = shared.get();
                } else {
                    // A window of the base around the segment's proportional place.
                    const std::uint64_t w = options.indexedBaseBytes;
                    const std::uint64_t centre = newSize ? static_cast<std::uint64_t>(
                                                               double(at + n / 2) / double(newSize) * double(baseSize))
                                                         : 0;
                    std::uint64_t from = centre > w / 2 ? centre - w / 2 : 0;
                    if (from + w > baseSize)
                        from = baseSize - w;
                    windows[t].resize(static_cast<std::size_t>(w));
                    if (!base.ReadAt(from, windows[t].data(), windows[t].size()))
                        return false;
                    local[t].reset(new DeltaMatcher);
                    if (!local[t]->Build(windows[t].data(), windows[t].size(), from, baseSize, 1))
                        return false;
                    job.matcher = local[t].get();
                }
                jobs.push_back(std::move(job));
                at += n;
            }
            RunAll(jobs, threads);
            for (SegmentJob& job : jobs) {
                if (!job.ok)
                    return false;
                // The control stream: seeks relative to where the previous triple left pos.
                Bytes control;
                for (const Triple& t : job.triples) {
                    const std::uint64_t to = t.old == kNoOld ? pos : t.old;
                    PutVarint(control, to >= pos ? (to - pos) * 2 : (pos - to) * 2 - 1);
                    PutVarint(control, t.add);
                    PutVarint(control, t.literal);
                    pos = to + t.add;
                }
                if (!Klz(control, kDeltaKlzLevels[0], job.streams[0]))
                    return false;
                std::uint8_t s[kDeltaSegmentHeaderBytes];
                kit::StoreLE64(s + kDeltaSegmentNewBytes, job.n);
                kit::StoreLE64(s + kDeltaSegmentControlBytes, job.streams[0].size());
                kit::StoreLE64(s + kDeltaSegmentDiffBytes, job.streams[1].size());
                kit::StoreLE64(s + kDeltaSegmentLiteralBytes, job.streams[2].size());
                if (!out.Put(s, sizeof s))
                    return false;
                r.storedBytes += sizeof s;
                for (const Bytes& b : job.streams)
                    if (!PutAll(out, b, r.storedBytes))
                        return false;
                r.addBytes += job.addBytes;
                r.literalBytes += job.literalBytes;
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    if (result)
        *result = r;
    return true;
}

namespace {
class VectorSink : public DeltaSink
{
public:
    explicit VectorSink(std::vector<std::uint8_t>& v) : m_v(v) {}
    bool Put(const std::uint8_t* p, std::size_t n) override
    {
        m_v.insert(m_v.end(), p, p + n);
        return true;
    }

private:
    std::vector<std::uint8_t>& m_v;
};
}  // namespace

bool DeltaEncodeBytes(const void* base, std::size_t baseSize, const void* target, std::size_t targetSize,
                      std::vector<std::uint8_t>& out, const DeltaEncodeOptions& options, DeltaEncodeResult* result)
{
    out.clear();
    MemoryDeltaBase b(base, baseSize), t(target, targetSize);
    try {
        VectorSink sink(out);
        return DeltaEncode(b, t, sink, options, result);
    } catch (const std::bad_alloc&) {
        out.clear();
        return false;
    }
}

}  // namespace codec
