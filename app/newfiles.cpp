// Making the files a patch writes, one at a time or several threads side by side.
#include "app/newfiles.h"

#include "platform/file.h"
#include "platform/sync.h"

#include <atomic>
#include <memory>

namespace app {

const char kCannotCreateInPlace[] = "cannot be created (another program made a file of that name, or the disk refused)";
const char kCannotCreateBeside[] = "cannot create a file beside it";
const char kCannotWrite[] = "cannot write (is the disk full?)";
const char kEntryCutShort[] = "the payload entry is cut short or damaged";
const char kEntryFailsCheck[] = "the payload entry fails its check";
const char kInterruptedText[] = "interrupted";

namespace {
struct ReasonText
{
    const char* base;
    plat::FileError why;
    const char* text;
};
const ReasonText kReasonTexts[] = {
    {kCannotCreateInPlace, plat::FileError::AccessDenied, "cannot be created: access denied"},
    {kCannotCreateInPlace, plat::FileError::DiskFull, "cannot be created: the disk is full"},
    {kCannotCreateInPlace, plat::FileError::InUse, "cannot be created: in use by another program"},
    {kCannotCreateInPlace, plat::FileError::NotFound, "cannot be created: its directory is gone"},
    {kCannotCreateBeside, plat::FileError::AccessDenied, "cannot create a file beside it: access denied"},
    {kCannotCreateBeside, plat::FileError::DiskFull, "cannot create a file beside it: the disk is full"},
    {kCannotCreateBeside, plat::FileError::InUse, "cannot create a file beside it: in use by another program"},
    {kCannotCreateBeside, plat::FileError::NotFound, "cannot create a file beside it: its directory is gone"},
    {kCannotWrite, plat::FileError::AccessDenied, "cannot write: access denied"},
    {kCannotWrite, plat::FileError::DiskFull, "cannot write: the disk is full"},
    {kCannotWrite, plat::FileError::InUse, "cannot write: in use by another program"},
};
}  // namespace

const char* WithReason(const char* text, plat::FileError why)
{
    for (const ReasonText& r : kReasonTexts)
        if (r.base == text && r.why == why)
            return r.text;
    return text;
}

plat::FileError ReasonOf(const char* text)
{
    for (const ReasonText& r : kReasonTexts)
        if (r.text == text)
            return r.why;
    return plat::FileError::Other;
}

QSLStatus CopyRange(ERawFile& source, std::uint64_t offset, std::uint64_t length, std::uint64_t bytes,
                    ERawFile& out, std::uint64_t step, const std::function<void(std::uint64_t)>& progress,
                    const char** failure, const std::atomic<bool>* cancel)
{
    const std::uint64_t want = bytes < length ? bytes : length;
    std::uint64_t done = 0;
    while (done < want) {
        if (cancel && cancel->load()) {
            *failure = kInterruptedText;
            return eslErrGeneral;
        }
        const std::uint64_t n = want - done < step ? want - done : step;
        const std::uint64_t got = out.CopyFrom(source, offset + done, n);
        done += got;
        if (got)
            progress(got);
        if (got < n) {
            // Short of a source that holds the bytes: the write (or the read) was refused.
            *failure = offset + done < source.GetLargeLength() ? WithReason(kCannotWrite, plat::LastFileError())
                                                               : kEntryCutShort;
            return eslErrGeneral;
        }
    }
    if (done < bytes) {
        *failure = kEntryCutShort;
        return eslErrGeneral;
    }
    return eslErrSuccess;
}

QSLStatus MakeNewFile(const std::string& path, bool inPlace, bool durable,
                      const std::function<QSLStatus(ERawFile& out)>& fill, bool* made, const char** failure)
{
    *made = false;
    ERawFile out;
    if (out.Open(path.c_str(), modeCreate | modeExclusive | modeWrite) != eslErrSuccess) {
        *failure = WithReason(inPlace ? kCannotCreateInPlace : kCannotCreateBeside, plat::LastFileError());
        return eslErrGeneral;
    }
    *made = true;
    QSLStatus status = fill(out);
    if (status == eslErrSuccess && durable && out.BeginFlush() != eslErrSuccess) {
        *failure = WithReason(kCannotWrite, plat::LastFileError());
        status = eslErrGeneral;
    }
    out.Close();
    if (status != eslErrSuccess && plat::FileRemove(path.c_str()))
        *made = false;
    return status;
}

// What the threads of one run share. Jobs are published in order (their count only grows,
// in storage reserved up front, so a published job never moves); each is taken by exactly
// one thread (the next counter), and each thread writes only its own jobs' slots. Every
// published job posts one unit to `ready`; a worker takes one unit per job, and Finish posts
// one more per worker to let each of them see that the list has ended.
struct ParallelCopier::Shared
{
    ERawFile* source = nullptr;
    bool durable = false;
    std::uint64_t step = 1;
    std::function<void(std::uint64_t)> progress;
    std::function<void(std::uint64_t)> count;  // adds each copy step to `copied`
    const std::atomic<bool>* cancel = nullptr;
    std::vector<CopyJob> jobs;  // at most made.size()
    std::atomic<std::size_t> published{0};
    std::atomic<std::size_t> next{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> copied{0};
    std::uint64_t reported = 0;
    std::vector<unsigned char> made;
    std::vector<const char*> failures;
    plat::Semaphore ready;

    struct Worker
    {
        Shared* shared = nullptr;
        std::unique_ptr<ERawFile> source;
        plat::Thread thread;
    };
    std::vector<std::unique_ptr<Worker>> workers;
    std::size_t wanted = 0;  // workers still to start

    // Runs job j with source s.
    void Run(std::size_t j, ERawFile& s)
    {
        const CopyJob& job = jobs[j];
        bool kept = false;
        const char* failure = nullptr;
        const QSLStatus status = MakeNewFile(
            *job.path, job.inPlace, durable,
            [&](ERawFile& out) {
                return CopyRange(s, job.offset, job.length, job.bytes, out, step, count, &failure, cancel);
            },
            &kept, &failure);
        made[j] = kept;
        if (status != eslErrSuccess) {
            failures[j] = failure;
            stop.store(true);
        }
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
            sh.Run(j, *w->source);
        }
    }
    void Report()
    {
        const std::uint64_t now = copied.load(std::memory_order_relaxed);
        if (now > reported) {
            progress(now - reported);
            reported = now;
        }
    }
};

ParallelCopier::ParallelCopier(ERawFile& source, std::size_t capacity, unsigned threads, bool durable,
                               std::uint64_t step, std::function<void(std::uint64_t)> progress,
                               const std::atomic<bool>* cancel)
    : m_shared(new Shared)
{
    Shared& sh = *m_shared;
    sh.cancel = cancel;
    sh.source = &source;
    sh.durable = durable;
    sh.step = step ? step : 1;
    sh.progress = std::move(progress);
    sh.count = [&sh](std::uint64_t n) { sh.copied.fetch_add(n, std::memory_order_relaxed); };
    sh.jobs.reserve(capacity);
    sh.made.assign(capacity, 0);
    sh.failures.assign(capacity, nullptr);
    sh.wanted = threads > 1 && sh.ready.IsValid() ? threads - 1 : 0;
}

ParallelCopier::~ParallelCopier()
{
    Stop();
    Finish();
    delete m_shared;
}

bool ParallelCopier::Add(const CopyJob& job)
{
    Shared& sh = *m_shared;
    if (sh.ended.load() || sh.jobs.size() >= sh.made.size())
        return false;
    sh.jobs.push_back(job);
    sh.published.store(sh.jobs.size(), std::memory_order_release);
    // The other threads start with the first jobs, each with its own handle of the source.
    while (sh.wanted) {
        --sh.wanted;
        std::unique_ptr<Shared::Worker> w(new Shared::Worker);
        w->shared = &sh;
        w->source.reset(sh.source->DuplicateForCopies());
        if (!w->source || !w->thread.Start(Shared::WorkerMain, w.get())) {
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

const ERawFile& ParallelCopier::Source() const { return *m_shared->source; }

void ParallelCopier::Stop() { m_shared->stop.store(true); }

CopyOutcome ParallelCopier::Finish()
{
    Shared& sh = *m_shared;
    CopyOutcome outcome;
    if (!sh.ended.exchange(true)) {
        sh.wanted = 0;
        if (!sh.workers.empty())
            sh.ready.Post(unsigned(sh.workers.size()));
        for (std::size_t j; !sh.stop.load() && (j = sh.Take()) != SIZE_MAX;) {
            sh.Run(j, *sh.source);
            sh.Report();
        }
        for (std::unique_ptr<Shared::Worker>& w : sh.workers)
            w->thread.Join();
        sh.workers.clear();
        sh.Report();
    }
    outcome.made.assign(sh.made.begin(), sh.made.begin() + std::ptrdiff_t(sh.jobs.size()));
    for (std::size_t j = 0; j < sh.jobs.size(); ++j)
        if (sh.failures[j]) {
            outcome.failed = j;
            outcome.failure = sh.failures[j];
            break;
        }
    return outcome;
}

}  // namespace app
