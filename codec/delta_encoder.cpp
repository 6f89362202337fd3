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
// stays), with difference bytes or exactly, then `literal` bytes.
struct Triple
{
    std::uint64_t old;
    std::uint64_t add;
    std::uint64_t literal;
    bool diff;
};
// Equal stretches of a run at least this long are exact copies of their own (a triple
// instead of as many zero difference bytes).
constexpr std::size_t kExactCopy = 4096;
constexpr std::uint64_t kNoOld = ~std::uint64_t(0);
constexpr std::uint64_t kMinSegment = std::uint64_t(8) << 20;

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
    std::uint64_t coding = kDeltaCodingPlain;
    Bytes sparseBytes, gaps;  // the sparse coding's contents, when chosen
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

bool CodeDifferences(const Bytes& diff, SegmentJob& job);
bool FitWindows(SegmentJob& job, const Bytes& diff, const Bytes& literal);

void RunSegment(SegmentJob& job)
{
    try {
        Bytes diff, literal;
        DeltaMatcher::Run run;
        std::size_t np = 0;
        Triple pending = {kNoOld, 0, 0, true};
        std::size_t pendingEnd = 0;  // new position where the pending triple's literal run starts
        // Diagonals of the last runs, most recent first.
        constexpr std::size_t kRecent = 4;
        std::uint64_t recent[kRecent];
        std::size_t nRecent = 0;
        while (job.matcher->Next(job.data, job.n, np, recent, nRecent, run)) {
            // A new add: the pending triple's literal run ends where it starts.
            pending.literal = run.start - pendingEnd;
            literal.insert(literal.end(), job.data + pendingEnd, job.data + run.start);
            const std::uint8_t* base = job.matcher->BaseAt(run.old);
            const std::uint8_t* now = job.data + run.start;
            // The run in pieces: long equal stretches exact, the rest with differences; the
            // last piece stays pending for the literal run after it.
            auto piece = [&](std::size_t from, std::size_t to, bool withDiff) {
                if (pending.add | pending.literal)
                    job.triples.push_back(pending);
                pending = {run.old + from, to - from, 0, withDiff};
                if (withDiff)
                    for (std::size_t i = from; i < to; ++i)
                        diff.push_back(static_cast<std::uint8_t>(now[i] - base[i]));
                job.addBytes += to - from;
            };
            std::size_t from = 0;
            for (std::size_t i = 0; i < run.length;) {
                std::size_t j = i;
                while (j < run.length && now[j] == base[j])
                    ++j;
                if (j - i >= kExactCopy) {
                    if (i > from)
                        piece(from, i, true);
                    piece(i, j, false);
                    from = j;
                }
                i = j > i ? j : i + 1;
            }
            if (from < run.length)
                piece(from, run.length, true);
            pendingEnd = run.start + run.length;
            const std::uint64_t diagonal = run.old - run.start;
            std::size_t keep = 0;
            while (keep < nRecent && recent[keep] != diagonal)
                ++keep;
            if (keep == nRecent && nRecent < kRecent)
                ++nRecent;
            for (std::size_t i = keep < nRecent ? keep : nRecent - 1; i > 0; --i)
                recent[i] = recent[i - 1];
            recent[0] = diagonal;
            np = pendingEnd;
        }
        pending.literal = job.n - pendingEnd;
        literal.insert(literal.end(), job.data + pendingEnd, job.data + job.n);
        if (pending.add | pending.literal)
            job.triples.push_back(pending);
        job.literalBytes = literal.size();
        job.ok = Klz(literal, kDeltaKlzLevels[kDeltaLiteral], job.streams[kDeltaLiteral]) &&
                 CodeDifferences(diff, job) && FitWindows(job, diff, literal);
    } catch (const std::bad_alloc&) {
        job.ok = false;
    }
}

// The difference bytes in whichever coding is smaller: as they are, or sparse (the bytes
// that are not zero, and the zeros before each counted in a stream of their own), which wins
// where few bytes changed, as where a program's addresses moved. The sparse contents are kept
// in job.sparseBytes and job.gaps.
bool CodeDifferences(const Bytes& diff, SegmentJob& job)
{
    if (!Klz(diff, kDeltaKlzLevels[kDeltaDiff], job.streams[kDeltaDiff]) ||
        !Klz(Bytes(), kDeltaKlzLevels[kDeltaGaps], job.streams[kDeltaGaps]))
        return false;
    job.coding = kDeltaCodingPlain;
    std::size_t nonZero = 0;
    for (std::uint8_t b : diff)
        nonZero += b != 0;
    if (nonZero * 2 > diff.size())
        return true;  // mostly changed: the plain coding wins
    Bytes bytes, gaps, storedBytes, storedGaps;
    bytes.reserve(nonZero);
    std::uint64_t zeros = 0;
    for (std::uint8_t b : diff) {
        if (b == 0) {
            ++zeros;
            continue;
        }
        PutVarint(gaps, zeros);
        bytes.push_back(b);
        zeros = 0;
    }
    if (!Klz(bytes, kDeltaSparseKlzLevel, storedBytes) || !Klz(gaps, kDeltaSparseKlzLevel, storedGaps))
        return false;
    if (storedBytes.size() + storedGaps.size() < job.streams[kDeltaDiff].size() + job.streams[kDeltaGaps].size()) {
        job.streams[kDeltaDiff].swap(storedBytes);
        job.streams[kDeltaGaps].swap(storedGaps);
        job.sparseBytes.swap(bytes);
        job.gaps.swap(gaps);
        job.coding = kDeltaCodingSparse;
    }
    return true;
}

std::uint32_t WindowOf(const Bytes& stored) { return kit::LoadLE32(stored.data() + kKlzHeaderWindow); }

// The windows of a segment's streams stay within kDeltaMaxWindows (the control stream, coded
// later, is given its level's whole window): while they do not, the stream of the largest
// window is coded again at a lower level.
bool FitWindows(SegmentJob& job, const Bytes& diff, const Bytes& literal)
{
    int level[kDeltaStreams];
    for (int i = 0; i < kDeltaStreams; ++i)
        level[i] = kDeltaKlzLevels[i];
    if (job.coding == kDeltaCodingSparse)
        level[kDeltaDiff] = level[kDeltaGaps] = kDeltaSparseKlzLevel;
    for (;;) {
        std::uint64_t sum = KlzLevelWindow(level[kDeltaControl]);
        int largest = kDeltaDiff;
        for (int i = 0; i < kDeltaStreams; ++i) {
            if (i == kDeltaControl)
                continue;
            sum += WindowOf(job.streams[i]);
            if (WindowOf(job.streams[i]) > WindowOf(job.streams[largest]))
                largest = i;
        }
        if (sum <= kDeltaMaxWindows)
            return true;
        if (level[largest] <= 1)
            return false;
        --level[largest];
        const bool sparse = job.coding == kDeltaCodingSparse;
        const Bytes& content = largest == kDeltaLiteral ? literal
                               : largest == kDeltaGaps  ? job.gaps
                               : sparse                 ? job.sparseBytes
                                                        : diff;
        if (!Klz(content, level[largest], job.streams[largest]))
            return false;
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

namespace {

// The base window of one segment when the base is not indexed whole: the indexed bytes shared
// among the threads, never below two segments, never beyond the base.
std::uint64_t SegmentWindow(std::uint64_t baseSize, std::uint64_t segBytes, const DeltaEncodeOptions& o)
{
    const unsigned threads = o.threads ? o.threads : 1;
    return std::min(std::max(o.indexedBaseBytes / threads, 2 * segBytes), baseSize);
}

}  // namespace

std::uint64_t DeltaEncoderMemory(std::uint64_t baseSize, std::uint64_t newSize, const DeltaEncodeOptions& options)
{
    const std::uint64_t seg = std::min(newSize, options.segmentBytes);
    const unsigned threads = options.threads ? options.threads : 1;
    const bool whole = baseSize <= options.indexedBaseBytes;
    const std::uint64_t indexed = whole ? baseSize : SegmentWindow(baseSize, seg, options);
    // The base (or each thread's window of it) and its index; per thread the segment, its
    // streams and KLZ's encoder.
    const std::uint64_t perThread = seg * 5 + KlzEncoderMemory(kDeltaKlzLevels[kDeltaLiteral], seg) +
                                    (whole ? 0 : indexed + DeltaMatcher::IndexBytes(indexed));
    return (whole ? indexed + DeltaMatcher::IndexBytes(indexed) : 0) + perThread * threads;
}

bool DeltaEncode(DeltaBase& base, DeltaBase& target, DeltaSink& out, const DeltaEncodeOptions& options,
                 DeltaEncodeResult* result, DeltaPieceObserver* observer)
{
    DeltaEncodeResult r;
    try {
        const std::uint64_t baseSize = base.Size();
        const std::uint64_t newSize = target.Size();
        const unsigned threads = options.threads ? options.threads : 1;
        // Segments are cut so that every thread gets one, down to kMinSegment.
        std::uint64_t segBytes = options.segmentBytes ? options.segmentBytes : 1;
        const std::uint64_t share = (newSize + threads - 1) / threads;
        if (share < segBytes)
            segBytes = share > kMinSegment ? share : std::min<std::uint64_t>(kMinSegment, segBytes);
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
                    const std::uint64_t w = SegmentWindow(baseSize, segBytes, options);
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
                    PutVarint(control, t.add * 2 + (t.diff ? 1 : 0));
                    PutVarint(control, t.literal);
                    pos = to + t.add;
                }
                if (!Klz(control, kDeltaKlzLevels[kDeltaControl], job.streams[kDeltaControl]))
                    return false;
                std::uint8_t s[kDeltaSegmentHeaderBytes];
                kit::StoreLE64(s + kDeltaSegmentNewBytes, job.n);
                kit::StoreLE64(s + kDeltaSegmentCoding, job.coding);
                for (int i = 0; i < kDeltaStreams; ++i)
                    kit::StoreLE64(s + kDeltaSegmentStreamField[i], job.streams[i].size());
                if (!out.Put(s, sizeof s))
                    return false;
                r.storedBytes += sizeof s;
                for (const Bytes& b : job.streams)
                    if (!PutAll(out, b, r.storedBytes))
                        return false;
                for (int i = 0; i < kDeltaStreams; ++i)
                    r.streamBytes[i] += job.streams[i].size();
                r.triples += job.triples.size();
                r.sparseSegments += job.coding == kDeltaCodingSparse;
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
