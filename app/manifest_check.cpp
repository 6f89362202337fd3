// The checks a patch's manifest allows, all made before the first write: the archive's
// digest, the installed version and files, every planned file and every staged one.
#include "app/manifest_check.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "app/patchcore.h"
#include "app/registry.h"
#include "app/texts.h"
#include "archive/exeimage.h"
#include "platform/diskspace.h"
#include "platform/file.h"
#include "platform/sync.h"

namespace app {

const char kDamagedMessage[] = "パッチデータが壊れています。パッチをもう一度ダウンロードしてください。";
const char kAlreadyCurrentMessage[] = "パッチは既に適用されています。";
const char kDecodedDiffers[] = "the decoded file does not match its manifest (the payload is damaged)";

std::string WrongVersionMessage(const std::string& installed, const std::string& expected, const std::string& file)
{
    std::string text = "インストールされているバージョン（" + (installed.empty() ? std::string("不明") : installed) +
                       "）にはこのパッチを適用できません。\nこのパッチの対象: " + expected;
    if (!file.empty())
        text += "\n内容の異なるファイル: " + file;
    return text;
}

namespace {

std::string FoldedPath(const std::string& s)
{
    std::string out = s;
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = char(c - 32);
    return out;
}

}  // namespace

void ManifestCheck::Load(EXEImageFileObject& image)
{
    Reset();
    switch (manifest::LoadFromImage(image, &m_manifest, &m_problem)) {
    case manifest::Presence::Absent: m_state = State::Absent; break;
    case manifest::Presence::Present:
        m_state = State::Present;
        // The first record of a path counts, as Manifest::Find has it.
        for (std::size_t i = 0; i < m_manifest.files.size(); ++i)
            m_index.emplace(FoldedPath(m_manifest.files[i].path), i);
        break;
    case manifest::Presence::Unreadable: m_state = State::Unreadable; break;
    }
}

const manifest::File* ManifestCheck::Find(const std::string& path) const
{
    auto it = m_index.find(FoldedPath(path));
    return it == m_index.end() ? nullptr : &m_manifest.files[it->second];
}

void ManifestCheck::LoadOnce(const std::string& path)
{
    if (m_state != State::NotLoaded)
        return;
    ERawFile file;
    EXEImageFileObject image;
    if (path.empty() || file.Open(path.c_str(), modeRead | shareRead) != eslErrSuccess ||
        image.OpenPEImageFile(&file) != eslErrSuccess) {
        m_state = State::Absent;
        return;
    }
    Load(image);
}

const char* ManifestCheck::Version() const
{
    return Present() ? m_manifest.version.c_str() : manifest::kDefaultVersion;
}

std::string ManifestCheck::ExpectedVersions() const
{
    if (m_manifest.fromVersions.empty())
        return std::string("any version up to ") + Version();
    std::string s;
    for (const std::string& v : m_manifest.fromVersions)
        s += (s.empty() ? "" : ", ") + v;
    return s;
}

namespace {

// The digest of a whole file through buffer; false when it cannot be read whole.
bool DigestFile(const std::string& path, std::uint8_t* buffer, std::uint32_t bufferBytes, std::uint64_t* size,
                manifest::Digest* out)
{
    ERawFile file;
    if (file.Open(path.c_str(), modeRead | shareRead) != eslErrSuccess)
        return false;
    *size = file.GetLargeLength();
    plat::Sha256 h;
    std::uint64_t done = 0;
    for (;;) {
        const std::uint32_t n = file.Read(buffer, bufferBytes);
        h.Update(buffer, n);
        done += n;
        if (n < bufferBytes)
            break;
    }
    return done == *size && h.Finish(out->data());
}

// The shared state of the threads of one comparison: each takes the next file.
struct Comparison
{
    const manifest::Manifest* m = nullptr;
    const std::string* root = nullptr;
    std::vector<std::size_t> present;  // the files that are there, which the threads read
    std::atomic<std::size_t> next{0};
    std::vector<unsigned char> state;  // per file: 0 same, 1 modified, 2 missing, 3 hash refused
    std::vector<std::uint64_t> sizes;
    std::atomic<bool> failed{false};
    std::atomic<std::uint64_t> bytesDone{0};
    std::uint64_t bytesTotal = 0;
    const std::atomic<bool>* cancel = nullptr;
    std::atomic<bool> cancelled{false};

    // progress is the calling thread's, which must see the job through when the others
    // cannot start (or have no memory for their buffers).
    void Run(const std::function<void(std::uint64_t, std::uint64_t)>* progress = nullptr, bool caller = false)
    {
        constexpr std::uint32_t kBytes = 1u << 20;
        std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kBytes]);
        if (!buffer) {
            if (caller)
                failed = true;
            return;
        }
        for (std::size_t k; (k = next.fetch_add(1)) < present.size();) {
            if (cancel && cancel->load()) {
                cancelled = true;
                return;
            }
            const std::size_t i = present[k];
            const manifest::File& f = m->files[i];
            const std::string path = *root + f.path;
            std::uint64_t size = 0;
            manifest::Digest d;
            const bool read = DigestFile(path, buffer.get(), kBytes, &size, &d);
            sizes[i] = size;
            state[i] = read && size == f.size && d == f.digest ? 0 : 1;
            const std::uint64_t done = bytesDone.fetch_add(f.size) + f.size;
            if (progress && *progress)
                (*progress)(done, bytesTotal);
        }
    }
    static void Main(void* p) { static_cast<Comparison*>(p)->Run(); }
};

}  // namespace

CompareResult CompareInstallation(const manifest::Manifest& m, const std::string& root, unsigned threads,
                                  std::vector<FileDifference>* out,
                                  const std::function<void(std::uint64_t, std::uint64_t)>& progress,
                                  const std::atomic<bool>* cancel)
{
    out->clear();
    plat::Sha256 probe;
    if (!probe.Ok())
        return CompareResult::NoHash;
    Comparison c;
    c.cancel = cancel;
    c.m = &m;
    c.root = &root;
    c.state.assign(m.files.size(), 0);
    c.sizes.assign(m.files.size(), 0);
    for (const manifest::File& f : m.files)
        c.bytesTotal += f.size;
    // What stands at every path is looked up in one pass (each directory once); only the
    // files that are there are read, by the threads.
    std::vector<std::string> paths;
    paths.reserve(m.files.size());
    for (const manifest::File& f : m.files)
        paths.push_back(root + f.path);
    const std::vector<plat::PathKind> kinds = plat::PathKinds(paths);
    for (std::size_t i = 0; i < m.files.size(); ++i) {
        if (kinds[i] == plat::PathKind::File)
            c.present.push_back(i);
        else
            c.state[i] = 2;
    }
    if (threads == 0) {
        threads = plat::ProcessorCount();
        if (threads > 4)
            threads = 4;
    }
    if (threads > c.present.size())
        threads = unsigned(c.present.size());
    // The other threads start first; the calling thread works beside them, and alone where
    // the system refuses a thread.
    std::vector<std::unique_ptr<plat::Thread>> others;
    for (unsigned t = 1; t < threads; ++t) {
        std::unique_ptr<plat::Thread> th(new plat::Thread);
        if (!th->Start(Comparison::Main, &c))
            break;
        others.push_back(std::move(th));
    }
    c.Run(&progress, true);
    for (std::unique_ptr<plat::Thread>& th : others)
        th->Join();
    if (progress && !others.empty())
        progress(c.bytesDone.load(), c.bytesTotal);
    if (c.failed)
        return CompareResult::NoMemory;
    if (c.cancelled)
        return CompareResult::Cancelled;
    for (std::size_t i = 0; i < m.files.size(); ++i) {
        if (c.state[i] == 0)
            continue;
        FileDifference d;
        d.kind = c.state[i] == 2 ? FileDifference::Kind::Missing : FileDifference::Kind::Modified;
        d.path = root + m.files[i].path;
        d.size = c.state[i] == 2 ? m.files[i].size : c.sizes[i];
        out->push_back(std::move(d));
    }
    return CompareResult::Ok;
}

const char* CPatchCore::PatchVersion() const
{
    m_manifest.LoadOnce(m_imagePath.IsEmpty() ? plat::ModuleFileName() : std::string(m_imagePath.GetString()));
    return m_manifest.Version();
}

std::string CPatchCore::GetInstalledVersion()
{
    std::string value;
    bool present = false;
    return GetDisplayVersion(&value, &present) == 0 && present ? value : std::string();
}

bool CPatchCore::LooksLikeInstallation(const EString& dir, std::string* why)
{
    const std::string root = dir.GetString();
    if (plat::PathKinds({root}).front() != plat::PathKind::Directory) {
        *why = root + ": is not a directory";
        return false;
    }
    if (plat::PathExists(JoinPath(dir, kInstallLogName).GetString()))
        return true;
    PatchVersion();  // reads the manifest when nothing has yet
    if (AllocateBuffer() != eslErrSuccess) {
        *why = "out of memory";
        return false;
    }
    for (const manifest::File& f : m_manifest.Get().files) {
        const std::string path = root + f.path;
        if (plat::PathKinds({path}).front() != plat::PathKind::File)
            continue;
        if (!f.hasBase)
            return true;
        std::uint64_t size = 0;
        manifest::Digest d;
        if (DigestFile(path, m_buffer, kBufferBytes, &size, &d) && size == f.baseSize && d == f.baseDigest)
            return true;
    }
    *why = root + ": does not look like the game's installation (no " + kInstallLogName +
           ", and none of the files the patch replaces)";
    return false;
}

Outcome CPatchCore::CheckBeforeWriting(const EString& targetDir)
{
    m_checkMessage.clear();
    m_alreadyCurrent = false;
    if (!m_manifest.Present())
        return Outcome::Applied;
    const manifest::Manifest& m = m_manifest.Get();
    if (AllocateBuffer() != eslErrSuccess)
        return Outcome::Failed;
    // The archive as a whole, before anything else is believed of it.
    if (m_imageView.GetDataSize() != m.archiveBytes) {
        Fail(FailureKind::Damaged, std::string(),
             "the patch program is damaged: its archive holds " + std::to_string(m_imageView.GetDataSize()) +
                 " bytes, its manifest says " + std::to_string(m.archiveBytes));
        return Outcome::Damaged;
    }
    // The pieces are read through handles of their own, by a thread per processor (at most
    // kMaxHashThreads): hashing, not the disk, is what takes the time of a cached image. They
    // are hashed beside the checks and the prepare phase that follow; ProveArchive awaits
    // the digest before the commit point, and before any outcome is told.
    const std::string self = m_imagePath.IsEmpty() ? plat::ModuleFileName() : std::string(m_imagePath.GetString());
    unsigned threads = plat::ProcessorCount();
    if (threads > kMaxHashThreads)
        threads = kMaxHashThreads;
    m_run.digest.reset(new (std::nothrow) ArchiveDigest);
    if (!m_run.digest) {
        Fail(FailureKind::OutOfMemory, std::string(), "out of memory while checking the patch program");
        return Outcome::Failed;
    }
    m_run.digest->Start(self, m_imageView.GetDataOffset(), m_imageView.GetDataSize(), threads, &m_cancel);
    // The installation: the version it records, then the files.
    const std::string root = targetDir.GetString();
    const std::string installed = GetInstalledVersion();
    const int order = installed.empty() ? -1 : manifest::CompareVersions(installed, m.version);
    std::string differs;  // the first file that is not as the patch expects it
    // An installation that records no version is compared with the patched one: it may be
    // that already, else the patch writes its files whole.
    const bool current = order == 0 || installed.empty();
    if (current) {
        // Every file is read, by several threads.
        std::vector<FileDifference> diffs;
        switch (CompareInstallation(m, root, 0, &diffs, nullptr, &m_cancel)) {
        case CompareResult::Ok: break;
        case CompareResult::NoHash:
            Fail(FailureKind::General, std::string(), manifest::ReadErrorText(manifest::ReadError::HashUnavailable));
            return Outcome::Failed;
        case CompareResult::NoMemory:
            Fail(FailureKind::OutOfMemory, std::string(), "out of memory while comparing the installed files");
            return Outcome::Failed;
        case CompareResult::Cancelled:
            Fail(FailureKind::Interrupted, std::string(), kInterruptedText);
            return Outcome::Failed;
        }
        if (!diffs.empty())
            differs = diffs.front().path;
    }
    for (const manifest::File& f : m.files) {
        if (current || !f.hasBase)
            continue;
        std::uint64_t size = 0;
        manifest::Digest d;
        const bool read = DigestFile(root + f.path, m_buffer, kBufferBytes, &size, &d);
        if (!read || size != f.baseSize || d != f.baseDigest) {
            differs = root + f.path;
            break;
        }
    }
    if (current) {
        // At the patch's version: left alone when whole, else repaired from the patch.
        if (differs.empty()) {
            m_alreadyCurrent = true;
            return Outcome::Applied;
        }
        m_run.notes.push_back(
            installed.empty() ? "the installation records no version; the patch writes its files whole"
                              : differs + ": differs from version " + m.version + "; the patch writes its files again");
        return Outcome::Applied;
    }
    std::string refusal;
    if (order > 0)
        refusal = "the installed version " + installed + " is newer than the patch's " + m.version;
    else if (!m.AppliesTo(installed))
        refusal = "the installed version is " + (installed.empty() ? std::string("unknown") : installed) +
                  "; the patch applies to " + m_manifest.ExpectedVersions();
    else if (!differs.empty())
        refusal = "the installed file " + differs + " is not the one the patch applies to";
    if (refusal.empty())
        return Outcome::Applied;
    if (m_force) {
        m_run.notes.push_back(refusal + "; going on as asked (--force)");
        return Outcome::Applied;
    }
    Fail(FailureKind::WrongVersion, std::string(), refusal);
    m_checkMessage = WrongVersionMessage(installed, m_manifest.ExpectedVersions(), differs);
    return Outcome::WrongVersion;
}

void ArchiveDigest::Start(const std::string& path, std::uint64_t offset, std::uint64_t size, unsigned threads,
                          const std::atomic<bool>* cancel)
{
    m_path = path;
    m_offset = offset;
    m_size = size;
    m_threads = threads ? threads : 1;
    m_cancel = cancel;
    if (!m_thread.Start(Main, this))
        Main(this);
}

void ArchiveDigest::Main(void* p)
{
    ArchiveDigest& d = *static_cast<ArchiveDigest*>(p);
    try {
        d.m_result = manifest::DigestFileRange(d.m_path, d.m_offset, d.m_size, d.m_threads, &d.m_digest, d.m_cancel);
    } catch (const std::bad_alloc&) {
        d.m_result = manifest::DigestResult::NoMemory;  // nothing may leave this thread
    }
}

manifest::DigestResult ArchiveDigest::Wait(manifest::Digest* out)
{
    m_thread.Join();
    *out = m_digest;
    return m_result;
}

QSLStatus CPatchCore::ProveArchive()
{
    if (!m_run.digest)
        return m_run.digestStatus;
    manifest::Digest digest;
    const manifest::DigestResult result = m_run.digest->Wait(&digest);
    m_run.digest.reset();
    // A damaged archive explains whatever else went wrong while it was read: its failure
    // replaces any other, and the outcome is the damaged one.
    auto damaged = [this](const char* why) {
        m_run.cause = FailureCause();
        m_run.archiveDamaged = true;
        m_checkMessage.clear();
        m_alreadyCurrent = false;
        return m_run.digestStatus = Fail(FailureKind::Damaged, std::string(), why);
    };
    switch (result) {
    case manifest::DigestResult::Ok:
        if (digest != m_manifest.Get().archiveDigest)
            return damaged("the patch program is damaged: its archive's SHA-256 does not match its manifest");
        return m_run.digestStatus = eslErrSuccess;
    case manifest::DigestResult::Short: return damaged("the patch program is damaged: it ends inside its archive");
    case manifest::DigestResult::Cancelled:
        return m_run.digestStatus = Fail(FailureKind::Interrupted, std::string(), kInterruptedText);
    case manifest::DigestResult::NoMemory:
        return m_run.digestStatus = Fail(FailureKind::OutOfMemory, std::string(),
                                         "out of memory while checking the patch program");
    case manifest::DigestResult::Unreadable:
        return m_run.digestStatus = Fail(
                   FailureKind::General,
                   m_imagePath.IsEmpty() ? plat::ModuleFileName() : std::string(m_imagePath.GetString()),
                   "the patch program cannot be read to check it");
    case manifest::DigestResult::NoHash: break;
    }
    return m_run.digestStatus = Fail(FailureKind::General, std::string(),
                                     manifest::ReadErrorText(manifest::ReadError::HashUnavailable));
}

Outcome CPatchCore::ProvenOutcome(Outcome outcome)
{
    if (ProveArchive() == eslErrSuccess)
        return outcome;
    return m_run.archiveDamaged ? Outcome::Damaged : Outcome::Failed;
}

bool CPatchCore::GetFreeBytes(const std::string& dir, std::uint64_t* bytes)
{
    return plat::FreeDiskBytes(dir.c_str(), bytes);
}

QSLStatus CPatchCore::CheckFreeSpace()
{
    // Every new file and every rebuilt log is written before any old one is removed; a
    // journal and the file system's own records need a little more.
    constexpr std::uint64_t kSlack = std::uint64_t(1) << 20;
    std::uint64_t need = m_run.total + kSlack;
    for (const std::unique_ptr<Level>& level : m_run.levels)
        need += level->logImage.size();
    std::uint64_t free = 0;
    if (!GetFreeBytes(m_run.root, &free)) {
        m_run.notes.push_back(m_run.root + ": the free space of its disk cannot be told; the patch goes on");
        return eslErrSuccess;
    }
    if (free >= need)
        return eslErrSuccess;
    const std::uint64_t mib = std::uint64_t(1) << 20;
    return Fail(FailureKind::DiskFull, m_run.root,
                "the disk is " + std::to_string((need - free + mib - 1) / mib) + " MiB short: the patch needs " +
                    std::to_string((need + mib - 1) / mib) + " MiB while the old files stay, " +
                    std::to_string(free / mib) + " MiB are free");
}

QSLStatus CPatchCore::CheckPlanAgainstManifest()
{
    if (!m_manifest.Present())
        return eslErrSuccess;
    const manifest::Manifest& m = m_manifest.Get();
    for (std::size_t i = 0; i < m_run.plan.size(); ++i) {
        const manifest::File* f = ExpectedFile(i);
        if (!f)
            return Fail(m_run.plan[i].target + ": the payload holds a file its manifest does not list");
        if (f->size != m_run.plan[i].size)
            return Fail(m_run.plan[i].target + ": the payload's file is not of the size its manifest gives");
    }
    if (m.files.size() != m_run.plan.size())
        return Fail(m_run.root + ": the manifest lists files the payload does not hold");
    return eslErrSuccess;
}

const manifest::File* CPatchCore::ExpectedFile(std::size_t i) const
{
    if (!m_manifest.Present() || i >= m_run.plan.size())
        return nullptr;
    const std::string& target = m_run.plan[i].target;
    if (target.compare(0, m_run.root.size(), m_run.root) != 0)
        return nullptr;
    return m_manifest.Find(target.substr(m_run.root.size()));
}

QSLStatus CPatchCore::CheckStagedDigest(std::size_t i, plat::Sha256& hash)
{
    const manifest::File* f = ExpectedFile(i);
    manifest::Digest d;
    if (!hash.Finish(d.data()))
        return Fail(FailureKind::General, std::string(), manifest::ReadErrorText(manifest::ReadError::HashUnavailable));
    // The walk puts the target's path before the text.
    if (f && d != f->digest)
        return Fail(FailureKind::Damaged, std::string(), kDecodedDiffers);
    return eslErrSuccess;
}

}  // namespace app
