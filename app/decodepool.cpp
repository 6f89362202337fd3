// The decode pool: encoded entries decoded into their new files by several threads side by side.
#include "app/decodepool.h"

#include <memory>
#include <new>

#include "app/newfiles.h"
#include "archive/encoded_entry.h"
#include "archive/encodetypes.h"
#include "kit/memory.h"
#include "platform/crash.h"
#include "platform/file.h"
#include "platform/sha256.h"
#include "platform/sync.h"

namespace app {

namespace {
// Most bytes one thread decodes between two looks at the cancel flag and the progress.
constexpr std::uint32_t kPieceBytes = 256u << 10;
// How often the calling thread tells the progress while it waits for the others.
constexpr std::uint32_t kReportMs = 20;
}  // namespace

bool DecodesAlone(std::uint32_t encodeType)
{
    const archive::EncodeType* type = archive::FindEncodeType(encodeType);
    return type && type->buildChain && !type->NeedsBase();
}

// What the threads of one run share. Jobs are published in order (their count only grows, in
// storage reserved up front, so a published job never moves); each is taken by exactly one
// thread (the next counter), and each thread writes only its own jobs' slots. Every published
// job posts one unit to `ready`; Finish posts one more per worker to let each of them see that
// the list has ended.
struct DecodePool::Shared
{
    // A thread's own means of reading: a handle whose position is its own, and its buffer.
    struct Reader
    {
        std::unique_ptr<ERawFile> file;
        std::uint8_t* buffer = nullptr;
        ~Reader() { kit::Free(buffer); }
        bool Make(ERawFile& source, std::uint32_t bytes)
        {
            file.reset(source.DuplicateForReads());
            buffer = file ? static_cast<std::uint8_t*>(kit::Allocate(bytes)) : nullptr;
            return buffer != nullptr;
        }
    };
    struct Worker
    {
        Shared* shared = nullptr;
        Reader reader;
        plat::Thread thread;
    };

    ERawFile* source = nullptr;
    bool durable = false;
    std::uint32_t piece = kPieceBytes;
    std::function<void(std::uint64_t)> progress;
    const std::atomic<bool>* cancel = nullptr;
    std::vector<DecodeJob> jobs;  // at most made.size()
    std::atomic<std::size_t> published{0};
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> decoded{0};
    std::uint64_t reported = 0;
    std::atomic<unsigned> running{0};  // workers whose function has not returned
    std::vector<unsigned char> made;
    // Jobs that ran out of memory beside other threads: the calling thread runs them again
    // once it is alone, as the walk's thread would have run them.
    std::vector<unsigned char> retry;
    std::vector<DecodeProblem> problems;
    std::vector<const char*> failures;
    plat::Semaphore ready;
    Reader own;  // the calling thread's
    std::vector<std::unique_ptr<Worker>> workers;
    std::size_t wanted = 0;  // workers still to start

    // The decoded bytes of job into out (hash, when given, takes every one of them), then the
    // digest and the entry's own check, as the walk's thread makes a decoded file.
    QSLStatus Fill(const DecodeJob& job, archive::EncodedEntryReader& entry, Reader& r, bool caller, ERawFile& out,
                   plat::Sha256* hash, DecodeProblem* problem, const char** failure)
    {
        QSLStatus s = eslErrSuccess;
        for (std::uint64_t done = 0; done < job.bytes;) {
            if (cancel && cancel->load()) {
                *failure = kInterruptedText;
                s = eslErrGeneral;
                break;
            }
            const std::uint32_t n = std::uint32_t(job.bytes - done < piece ? job.bytes - done : piece);
            const std::uint32_t got = entry.Read(r.buffer, n);
            if (hash)
                hash->Update(r.buffer, got);
            const std::uint32_t written = out.Write(r.buffer, got);
            if (written < n) {
                *failure = got < n ? kEntryCutShort : WithReason(kCannotWrite, plat::LastFileError());
                s = eslErrGeneral;
                break;
            }
            done += written;
            decoded.fetch_add(written, std::memory_order_relaxed);
            if (caller)
                Report();
        }
        if (s == eslErrSuccess && hash) {
            std::array<std::uint8_t, 32> d;
            if (!hash->Finish(d.data())) {
                *problem = DecodeProblem::HashRefused;
                s = eslErrGeneral;
            } else if (d != job.digest) {
                *problem = DecodeProblem::DigestDiffers;
                s = eslErrGeneral;
            }
        }
        // An entry that fails its own check is not installed.
        if (entry.Close() != eslErrSuccess && s == eslErrSuccess) {
            *failure = kEntryFailsCheck;
            s = eslErrGeneral;
        }
        return s;
    }

    // Runs job j with reader r; alone, when no other thread decodes now. False when the job ran
    // out of memory beside other threads and was set aside for the calling thread.
    bool Run(std::size_t j, Reader& r, bool caller, bool alone)
    {
        const DecodeJob& job = jobs[j];
        const std::uint64_t allocationFailures = kit::AllocationFailures();
        DecodeProblem problem = DecodeProblem::None;
        const char* failure = nullptr;
        bool kept = false;
        try {
            archive::EncodedEntryReader entry;
            archive::EncodedEntrySource src;
            src.file = r.file.get();
            src.bodyStart = job.bodyStart;
            src.bodyBytes = job.bodyBytes;
            src.contentBytes = job.bytes;
            src.extra = job.extra.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(job.extra.data());
            src.extraBytes = std::uint32_t(job.extra.size());
            if (entry.Open(*job.type, src, nullptr, false, nullptr) != eslErrSuccess) {
                problem = kit::AllocationFailures() != allocationFailures ? DecodeProblem::NoMemoryOpening
                                                                          : DecodeProblem::CannotOpen;
            } else {
                const QSLStatus status = MakeNewFile(
                    *job.path, job.inPlace, durable,
                    [&](ERawFile& out) {
                        if (!job.check)
                            return Fill(job, entry, r, caller, out, nullptr, &problem, &failure);
                        plat::Sha256 hash;
                        return Fill(job, entry, r, caller, out, &hash, &problem, &failure);
                    },
                    &kept, &failure);
                if (status != eslErrSuccess) {
                    if (problem == DecodeProblem::None)
                        problem = DecodeProblem::Failure;
                    // Memory that ran out is that, whatever it made fail; a cancel stays one.
                    if (kit::AllocationFailures() != allocationFailures &&
                        !(problem == DecodeProblem::Failure && failure == kInterruptedText))
                        problem = DecodeProblem::NoMemoryDecoding;
                }
            }
        } catch (const std::bad_alloc&) {
            // The platform layer's own containers ran out: whether a file stands is not known,
            // so it counts as made (undoing the prepare phase removes it if it is there).
            problem = DecodeProblem::NoMemoryDecoding;
            kept = true;
        }
        made[j] = kept;
        const bool noMemory = problem == DecodeProblem::NoMemoryOpening || problem == DecodeProblem::NoMemoryDecoding;
        if (noMemory && !alone && !kept) {
            retry[j] = 1;
            return false;
        }
        if (problem != DecodeProblem::None) {
            problems[j] = problem;
            failures[j] = failure;
            failed.store(true);
            stop.store(true);
        }
        return true;
    }
    // Takes the next published job, if any: SIZE_MAX when none is there now.
    std::size_t Take()
    {
        std::size_t j = next.load();
        while (j < published.load(std::memory_order_acquire))
            if (next.compare_exchange_weak(j, j + 1))
                return j;
        return SIZE_MAX;
    }
    static void WorkerMain(void* p)
    {
        Worker* w = static_cast<Worker*>(p);
        Work(*w);
        w->shared->running.fetch_sub(1);
    }
    static void Work(Worker& worker)
    {
        Worker* w = &worker;
        Shared& sh = *w->shared;
        for (;;) {
            sh.ready.Wait();
            if (sh.stop.load())
                return;
            const std::size_t j = sh.Take();
            if (j == SIZE_MAX) {
                if (sh.ended.load())
                    return;
                continue;
            }
            // A thread short of memory ends, to give its memory back.
            if (!sh.Run(j, w->reader, false, false))
                return;
        }
    }
    void Report()
    {
        const std::uint64_t now = decoded.load(std::memory_order_relaxed);
        if (now > reported) {
            progress(now - reported);
            reported = now;
        }
    }
};

DecodePool::DecodePool(ERawFile& source, std::size_t capacity, unsigned threads, bool durable, std::uint64_t step,
                       std::function<void(std::uint64_t)> progress, const std::atomic<bool>* cancel)
    : m_shared(nullptr)
{
    std::unique_ptr<Shared> made(new Shared);
    Shared& sh = *made;
    sh.source = &source;
    sh.durable = durable;
    if (step && step < sh.piece)
        sh.piece = std::uint32_t(step);
    sh.progress = std::move(progress);
    sh.cancel = cancel;
    sh.jobs.reserve(capacity);
    sh.made.assign(capacity, 0);
    sh.retry.assign(capacity, 0);
    sh.problems.assign(capacity, DecodeProblem::None);
    sh.failures.assign(capacity, nullptr);
    if (!sh.own.Make(source, sh.piece))
        sh.ended = true;  // not Ready: nothing is taken
    sh.wanted = threads > 1 && sh.ready.IsValid() ? threads - 1 : 0;
    sh.workers.reserve(sh.wanted);  // so that starting one never throws
    m_shared = made.release();
}

DecodePool::~DecodePool()
{
    Stop();
    Finish();
    delete m_shared;
}

bool DecodePool::Ready() const { return m_shared->own.buffer != nullptr; }

const ERawFile& DecodePool::Source() const { return *m_shared->source; }

bool DecodePool::Failed() const { return m_shared->failed.load(); }

void DecodePool::Stop() { m_shared->stop.store(true); }

bool DecodePool::Add(DecodeJob&& job)
{
    Shared& sh = *m_shared;
    if (sh.ended.load() || sh.stop.load() || sh.jobs.size() >= sh.made.size())
        return false;
    sh.jobs.push_back(std::move(job));
    sh.published.store(sh.jobs.size(), std::memory_order_release);
    // The other threads start with the first jobs, each with its own handle and buffer.
    while (sh.wanted) {
        --sh.wanted;
        std::unique_ptr<Shared::Worker> w(new (std::nothrow) Shared::Worker);
        if (w)
            w->shared = &sh;
        sh.running.fetch_add(1);
        if (!w || !w->reader.Make(*sh.source, sh.piece) || !w->thread.Start(Shared::WorkerMain, w.get())) {
            sh.running.fetch_sub(1);
            sh.wanted = 0;
            break;
        }
        sh.workers.push_back(std::move(w));
    }
    if (!sh.workers.empty())
        sh.ready.Post();
    sh.Report();
    return true;
}

DecodeOutcome DecodePool::Finish()
{
    Shared& sh = *m_shared;
    DecodeOutcome outcome;
    if (!sh.ended.exchange(true)) {
        sh.wanted = 0;
        if (!sh.workers.empty())
            sh.ready.Post(unsigned(sh.workers.size()));
        for (std::size_t j; !sh.stop.load() && (j = sh.Take()) != SIZE_MAX;) {
            sh.Run(j, sh.own, true, sh.workers.empty());
            sh.Report();
        }
        // The progress of the others goes on being told while they finish their last jobs.
        while (sh.running.load() > 0) {
            plat::SleepMs(kReportMs);
            sh.Report();
        }
        for (std::unique_ptr<Shared::Worker>& w : sh.workers)
            w->thread.Join();
        sh.workers.clear();  // their handles and buffers too
        // The jobs set aside for memory, now alone, up to the first job that failed.
        for (std::size_t j = 0; j < sh.jobs.size() && sh.problems[j] == DecodeProblem::None; ++j) {
            if (!sh.retry[j])
                continue;
            sh.retry[j] = 0;
            sh.Run(j, sh.own, true, true);
            sh.Report();
        }
        sh.Report();
    }
    outcome.made.assign(sh.made.begin(), sh.made.begin() + std::ptrdiff_t(sh.jobs.size()));
    for (std::size_t j = 0; j < sh.jobs.size(); ++j)
        if (sh.problems[j] != DecodeProblem::None) {
            outcome.failed = j;
            outcome.problem = sh.problems[j];
            outcome.failure = sh.failures[j];
            break;
        }
    return outcome;
}

}  // namespace app
