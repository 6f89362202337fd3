// The Start sequence, the two phases of a patch, and the one copy step.
#include "app/patchcore.h"

#include "app/installlog.h"
#include "app/registry.h"
#include "app/texts.h"
#include "kit/bytes.h"
#include "kit/memory.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/registry.h"
#include "platform/sync.h"

#include <cstdlib>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace app {
const char* OutcomeMessage(Outcome o)
{
    switch (o) {
    case Outcome::Applied: return "パッチを適用しました。";
    case Outcome::Failed: return "パッチ適用中にエラーが発生しました。";
    case Outcome::NotInstalled: return "ルミエルノートはインストールされていません。";
    case Outcome::PayloadNotFound: return "パッチデータが見つかりません。";
    case Outcome::Damaged: return kDamagedMessage;
    case Outcome::WrongVersion: return "インストールされているバージョンにはこのパッチを適用できません。";
    case Outcome::FilesInUse:
        return "ゲームのファイルが使用中のため、パッチを適用できませんでした。ゲームを終了してから、もう一度お試しください。";
    }
    return "";
}

std::uint32_t OutcomeStyle(Outcome o) { return o == Outcome::Applied ? kStyleInformation : kStyleError; }

EString JoinPath(const EString& base, const char* pszName)
{
    return EString(kitJoinPath(EWideString(base), EWideString(pszName).GetString()));
}

CPatchCore::CPatchCore() = default;

CPatchCore::~CPatchCore()
{
    UnlockInstallation();
    m_run.copier.reset();
    m_run.decoder.reset();
    m_archive.Close();
    m_imageView.Close();
    m_programFile.Close();
    kit::Free(m_buffer);
}

Outcome CPatchCore::RunPatch(PatchUi& ui)
{
    BeginRun();
    m_ui = &ui;
    Outcome outcome;
    try {
        outcome = RunSequence();
    } catch (const std::bad_alloc&) {
        // Out of the standard containers' memory outside the phases (which handle it
        // themselves): whatever was begun is in the journal, for the next run.
        outcome = Outcome::Failed;
        m_run.cause = FailureCause();
        Fail(FailureKind::OutOfMemory, std::string(), "out of memory");
        m_run.intact = m_run.root.empty() || !plat::PathExists((m_run.root + kJournalName).c_str());
    }
    UnlockInstallation();
    // The manifest's checks may say more than the outcome's fixed message.
    if (!m_checkMessage.empty())
        ui.ShowMessage(m_checkMessage.c_str(), OutcomeStyle(outcome));
    else if (m_alreadyCurrent)
        ui.ShowMessage(kAlreadyCurrentMessage, kStyleInformation);
    else
        ui.ShowMessage(OutcomeMessage(outcome), OutcomeStyle(outcome));
    m_ui = nullptr;
    return outcome;
}

Outcome CPatchCore::RunSequence()
{
    Outcome outcome;
    const std::uint64_t failures = kit::AllocationFailures();
    EString dir = GetInstallLocation();
    if (dir.IsEmpty() && kit::AllocationFailures() != failures) {
        Fail(FailureKind::OutOfMemory, std::string(), "out of memory while reading the registry");
        outcome = Outcome::Failed;
    } else if (dir.IsEmpty() && plat::AnsiToWide(kProductTitle, -1, nullptr, 0) <= 0) {
        // The uninstall entry's name cannot even be converted: no registry lookup means
        // anything. The system's conversion tables are loaded on first use, which a process
        // short of address space cannot do.
        void* probe = std::malloc(kLowMemoryProbe);
        if (probe)
            Fail(FailureKind::General, std::string(), "this system cannot convert text from code page 932");
        else
            Fail(FailureKind::OutOfMemory, std::string(), "out of memory: text cannot be converted from code page 932");
        std::free(probe);
        outcome = Outcome::Failed;
    } else if (dir.IsEmpty()) {
        outcome = ExplainNotInstalled();
    } else if (LockInstallation(dir) != eslErrSuccess || RecoverDirectory(dir) != eslErrSuccess) {
        outcome = Outcome::Failed;
    } else if (OpenEmbeddedArchive() != eslErrSuccess) {
        // A program whose manifest promises an archive that does not open is damaged.
        outcome = PromisesArchive() ? Outcome::Damaged : Outcome::PayloadNotFound;
    } else if ((outcome = CheckBeforeWriting(dir)) != Outcome::Applied || m_alreadyCurrent) {
        // Refused, or nothing to do: nothing is written.
    } else {
        // The version entry is part of the patch's transaction.
        m_run.version.set = RecordsVersion();
        m_run.version.to = PatchVersion();
        outcome = ApplyRun(dir) == eslErrSuccess ? Outcome::Applied
                  : m_run.filesInUse.empty()     ? Outcome::Failed
                                                 : Outcome::FilesInUse;
    }
    // The archive's digest was hashed beside the steps: a damaged archive is the outcome.
    outcome = ProvenOutcome(outcome);
    // Memory that ran out is that, whatever step it made fail.
    if (m_run.cause.kind == FailureKind::OutOfMemory)
        outcome = Outcome::Failed;
    return outcome;
}

Outcome CPatchCore::CheckPatch()
{
    BeginRun();
    EString dir = GetInstallLocation();
    if (dir.IsEmpty())
        return Outcome::NotInstalled;
    if (OpenEmbeddedArchive() != eslErrSuccess)
        return PromisesArchive() ? Outcome::Damaged : Outcome::PayloadNotFound;
    if (LockInstallation(dir) != eslErrSuccess)
        return Outcome::Failed;
    const Outcome checked = CheckBeforeWriting(dir);
    if (checked != Outcome::Applied || m_alreadyCurrent) {
        UnlockInstallation();
        return ProvenOutcome(checked);
    }
    std::string journal = std::string(dir.GetString()) + kJournalName;
    if (plat::PathExists(journal.c_str()))
        m_run.notes.push_back(journal + ": an interrupted patch would be undone first");
    QSLStatus s;
    {
        plat::PathBatch batch;
        s = Prepare(dir, false);
    }
    m_run.levels.clear();
    UnlockInstallation();
    if (s != eslErrSuccess)
        return ProvenOutcome(m_run.filesInUse.empty() ? Outcome::Failed : Outcome::FilesInUse);
    return ProvenOutcome(Outcome::Applied);
}

QSLStatus CPatchCore::OpenEmbeddedArchive()
{
    // A run after another opens the program afresh.
    m_archive.Close();
    m_imageView.Close();
    m_programFile.Close();
    m_manifest.Reset();
    std::string self = m_imagePath.IsEmpty() ? plat::ModuleFileName() : std::string(m_imagePath.GetString());
    if (self.empty())
        return Fail(FailureKind::General, std::string(), "this program's own file cannot be found");
    const std::uint64_t failures = kit::AllocationFailures();
    QSLStatus s = eslErrSuccess;
    // The manifest beside the archive; one listed but unreadable makes the program damaged.
    auto readManifest = [this] {
        m_manifest.Load(m_imageView);
        return m_manifest.GetState() != ManifestCheck::State::Unreadable;
    };
    if (m_programFile.Open(self.c_str(), modeRead | shareRead) != eslErrSuccess) {
        const plat::FileError why = plat::LastFileError();
        s = Fail(KindOf(why), self,
                 why == plat::FileError::NotFound
                     ? "no such file"
                     : "cannot be opened" + (ReasonWords(why).empty() ? std::string() : ": " + ReasonWords(why)));
    } else if (m_imageView.OpenPEImageFile(&m_programFile) != eslErrSuccess) {
        s = Fail(FailureKind::General, self, "not a Windows program (PE image), so it holds no patch");
    } else if (!readManifest()) {
        s = Fail(FailureKind::Damaged, self, "is damaged: " + m_manifest.Problem());
    } else if (const QSLStatus r = m_imageView.OpenResource(kResourceType, kResourceName, 0)) {
        // A resource entry that is there but points outside the file is a damaged (often a
        // cut) image, not a program without a patch.
        if (r == qslTextStatus(EXEImageFileObject::kErrBadDataEntry) ||
            r == qslTextStatus(EXEImageFileObject::kErrDataNotFound))
            s = Fail(FailureKind::Damaged, self, "is damaged or cut short: its patch payload lies outside the file");
        else
            s = Fail(FailureKind::General, self,
                     std::string("holds no patch payload (no resource ") + kResourceName + " of type " + kResourceType +
                         ")");
    } else if (m_archive.Open(&m_imageView, nullptr) != eslErrSuccess) {
        s = Fail(FailureKind::Damaged, self, "its patch payload is damaged (the archive cannot be read)");
    }
    // A step that failed for want of memory is out of memory, whatever it looked like.
    if (s != eslErrSuccess && kit::AllocationFailures() != failures) {
        m_run.cause = FailureCause();
        Fail(FailureKind::OutOfMemory, self, "out of memory while opening the patch payload");
    }
    return s;
}

EString CPatchCore::GetInstallLocation() { return ReadInstallLocation(); }

Outcome CPatchCore::ExplainNotInstalled()
{
    const LocationProblem problem = ExplainMissingInstallLocation();
    if (problem.readOnly) {
        // Installed, but the version entry that the patch must set cannot be written.
        FailRegistry(problem.error, "the uninstall entry cannot be written, and the patch records its version there",
                     problem.text);
        return Outcome::Failed;
    }
    if (problem.error)
        FailRegistry(problem.error, "the registry cannot be read", problem.text);
    return Outcome::NotInstalled;
}

long CPatchCore::SetDisplayVersion(const char* pszVersion) { return StoreDisplayVersion(pszVersion); }

long CPatchCore::GetDisplayVersion(std::string* value, bool* present) { return ReadDisplayVersion(value, present); }

long CPatchCore::RemoveDisplayVersion() { return app::RemoveDisplayVersion(); }

// The uninstall entry as the journal's recovery sees it: through the core's own calls.
class CPatchCore::Versions : public VersionStore
{
public:
    explicit Versions(CPatchCore& core) : m_core(core) {}
    long ReadVersion(std::string* value, bool* present) override { return m_core.GetDisplayVersion(value, present); }
    long WriteVersion(const char* value) override { return m_core.SetDisplayVersion(value); }
    long RemoveVersion() override { return m_core.RemoveDisplayVersion(); }

private:
    CPatchCore& m_core;
};

CPatchCore::FailureKind CPatchCore::KindOf(plat::FileError why)
{
    switch (why) {
    case plat::FileError::AccessDenied: return FailureKind::AccessDenied;
    case plat::FileError::DiskFull: return FailureKind::DiskFull;
    case plat::FileError::InUse: return FailureKind::InUse;
    case plat::FileError::NotFound:
    case plat::FileError::Other: break;
    }
    return FailureKind::General;
}

std::string CPatchCore::ReasonWords(plat::FileError why)
{
    switch (why) {
    case plat::FileError::AccessDenied: return "access denied";
    case plat::FileError::DiskFull: return "the disk is full";
    case plat::FileError::InUse: return "in use by another program";
    case plat::FileError::NotFound: return "not found";
    case plat::FileError::Other: break;
    }
    return std::string();
}

QSLStatus CPatchCore::FailJournal()
{
    const plat::FileError why = m_run.journal ? m_run.journal->LastError() : plat::FileError::Other;
    const std::string words = ReasonWords(why);
    return Fail(KindOf(why), m_run.root + kJournalName,
                "cannot write the patch journal" + (words.empty() ? std::string() : ": " + words));
}

QSLStatus CPatchCore::FailRegistry(long code, const std::string& why)
{
    return FailRegistry(code, why, plat::RegistryProblem());
}

QSLStatus CPatchCore::FailRegistry(long code, const std::string& why, const std::string& more)
{
    const FailureKind kind = code == plat::kRegAccessDenied ? FailureKind::AccessDenied
                             : code == plat::kRegBusy       ? FailureKind::InUse
                                                            : FailureKind::General;
    return Fail(kind, std::string(), why + (more.empty() ? " (error " + std::to_string(code) + ")" : ": " + more));
}

QSLStatus CPatchCore::AllocateBuffer()
{
    if (!m_buffer)
        m_buffer = static_cast<std::uint8_t*>(kit::Allocate(kBufferBytes));
    return m_buffer ? eslErrSuccess : Fail("out of memory");
}

void CPatchCore::BeginRun()
{
    m_run = RunState();
    m_checkMessage.clear();
    m_alreadyCurrent = false;
}

QSLStatus CPatchCore::LockInstallation(const EString& targetDir)
{
    if (m_lock != plat::kNoLock)
        return eslErrSuccess;
    const std::string root = targetDir.GetString();
    if (!plat::IsDirectory(root.c_str()))
        return Fail(FailureKind::General, root, "the installation directory does not exist");
    const std::string path = root + kLockName;
    std::uint32_t holder = 0;
    switch (plat::LockAcquire(path.c_str(), m_lockWaitMs, &m_lock, &holder, &m_cancel)) {
    case plat::LockResult::Acquired: return eslErrSuccess;
    case plat::LockResult::Busy:
        if (CancelRequested())
            return Fail(FailureKind::Interrupted, std::string(), kInterruptedText);
        Fail(FailureKind::Busy, std::string(),
             "another patch is being applied to this installation" +
                 (holder ? " (PID " + std::to_string(holder) + ")" : std::string()));
        m_run.cause.path = root;
        return eslErrGeneral;
    case plat::LockResult::Failed: break;
    }
    const plat::FileError why = plat::LastFileError();
    const std::string words = ReasonWords(why);
    return Fail(KindOf(why), path,
                "cannot be made" + (words.empty() ? std::string() : " (" + words + ")") +
                    ", so the installation cannot be locked for the patch");
}

void CPatchCore::UnlockInstallation()
{
    plat::LockRelease(m_lock);
    m_lock = plat::kNoLock;
}

QSLStatus CPatchCore::Fail(FailureKind kind, const std::string& path, const std::string& why)
{
    if (m_run.cause.kind == FailureKind::None) {
        m_run.cause.kind = kind;
        m_run.cause.path = path;
        m_run.cause.text = path.empty() ? why : path + ": " + why;
    }
    return eslErrGeneral;
}

QSLStatus CPatchCore::RecoverDirectory(const EString& targetDir)
{
    if (m_lock == plat::kNoLock) {
        QSLStatus s = LockInstallation(targetDir);
        if (s == eslErrSuccess)
            s = RecoverDirectory(targetDir);
        UnlockInstallation();
        return s;
    }
    std::string journal = std::string(targetDir.GetString()) + kJournalName;
    if (!plat::PathExists(journal.c_str()))
        return eslErrSuccess;
    std::string what;
    long regError = 0;
    Versions versions(*this);
    if (RecoverInstallation(journal, m_durable, versions, &what, &regError) != eslErrSuccess) {
        m_run.cause = FailureCause();
        if (regError)
            FailRegistry(regError, what);
        else
            Fail(what);
        m_run.intact = false;
        return eslErrGeneral;
    }
    m_run.notes.push_back("an interrupted patch was found and the installation made whole again");
    return eslErrSuccess;
}

QSLStatus CPatchCore::ApplyDirectory(EString targetDir)
{
    BeginRun();
    QSLStatus s = LockInstallation(targetDir);
    if (s == eslErrSuccess)
        s = RecoverDirectory(targetDir);
    if (s == eslErrSuccess)
        s = ApplyRun(targetDir);
    UnlockInstallation();
    return s;
}

QSLStatus CPatchCore::ApplyRun(const EString& targetDir)
{
    QSLStatus s;
    try {
        // Each directory of the patch is resolved once for all of its files.
        plat::PathBatch batch;
        s = Prepare(targetDir, true);
        // Nothing staged is committed before the archive's digest, hashed beside the
        // prepare phase, is proved.
        if (ProveArchive() != eslErrSuccess && s == eslErrSuccess) {
            DiscardStaging();
            s = eslErrGeneral;
        }
        if (s == eslErrSuccess && m_ui)
            m_ui->OnCommitting();
        if (s == eslErrSuccess)
            s = Commit();
    } catch (const std::bad_alloc&) {
        s = RecoverFromOutOfMemory();
    }
    m_run.levels.clear();
    m_run.journal.reset();
    return s;
}

QSLStatus CPatchCore::RecoverFromOutOfMemory()
{
    // A standard container ran out of memory somewhere in the phases: the journal on the disk
    // says how far the patch got, and recovery from it (as the next run would do) makes the
    // installation whole, now that the phase's memory is given back.
    m_run.copier.reset();
    m_run.decoder.reset();
    m_run.journal.reset();
    m_run.levels.clear();
    m_run.cause = FailureCause();
    Fail(FailureKind::OutOfMemory, m_run.root, "out of memory while applying the patch");
    try {
        const std::string path = m_run.root + kJournalName;
        Journal journal;
        const bool committed = plat::PathExists(path.c_str()) && journal.Load(path) == eslErrSuccess &&
                               journal.Stage() == JournalStage::Committed;
        std::string what;
        long regError = 0;
        Versions versions(*this);
        if (RecoverInstallation(path, m_durable, versions, &what, &regError) != eslErrSuccess) {
            m_run.intact = false;
        } else if (committed) {
            // Past the commit point the patch is installed: finished, it succeeded.
            m_run.cause = FailureCause();
            m_run.notes.push_back("memory ran out while the old files were removed; the patch was finished");
            return eslErrSuccess;
        }
    } catch (const std::bad_alloc&) {
        m_run.intact = false;  // the journal stays for the next run
    }
    return eslErrGeneral;
}

QSLStatus CPatchCore::Commit()
{
    // Every old file gets its backup name before the new one takes its place; the journal
    // says so first, and a failure before the last new file is in place puts every old file
    // back.
    std::vector<plat::CommitMove> moves;
    std::vector<const std::string*> targets;  // the target each move is for
    std::vector<std::string> newFileDirs;     // the levels that hold files made in place
    std::vector<bool> levelListed(m_run.levels.size(), false);
    for (std::size_t i = 0; i < m_run.replacements.size(); ++i) {
        const Replacement& r = m_run.replacements[i];
        if (r.MadeInPlace()) {
            // Already under its name; only its durability is the commit's business.
            const std::size_t level = m_run.planLevel[i];
            if (!levelListed[level]) {
                levelListed[level] = true;
                newFileDirs.push_back(m_run.levels[level]->dir);
            }
            continue;
        }
        // The old file keeps its name until the new one replaces it (its backup is a second
        // name of it).
        moves.push_back({r.staging, r.target, r.backup});
        targets.push_back(&r.target);
    }
    bool ok = !CancelRequested() && m_run.journal->Mark(JournalStage::Renaming, m_durable) == eslErrSuccess;
    if (!ok) {
        if (CancelRequested())
            Fail(FailureKind::Interrupted, std::string(), kInterruptedText);
        else
            FailJournal();
    } else {
        // Every backup and every new target is a name found free: a file another program put
        // there meanwhile fails the commit, which puts everything back, instead of being lost.
        std::size_t done = 0;
        if (!plat::CommitMovesWithNewFiles(moves, newFileDirs, m_durable, &done)) {
            const plat::FileError why = plat::LastFileError();
            ok = false;
            if (done < moves.size())
                Fail(KindOf(why), *targets[done],
                     why == plat::FileError::Other || why == plat::FileError::NotFound
                         ? "cannot be replaced (in use by another program, or refused by the disk)"
                         : "cannot be replaced: " + ReasonWords(why));
            else
                Fail(KindOf(why), m_run.root, "the new files cannot be made safe on the disk");
        }
    }
    // The version entry is written while every old file can still be put back: a run that is
    // cut short from here is undone (the old version with it) or, once committed, finished
    // with the version written first.
    bool versionWritten = false;
    if (ok && m_run.version.set) {
        const long r = SetDisplayVersion(m_run.version.to.c_str());
        versionWritten = r == plat::kRegOk;
        if (!versionWritten) {
            ok = false;
            FailRegistry(r, "DisplayVersion cannot be set to " + m_run.version.to + " in the registry");
        }
    }
    // The last moment to stop: past the mark the patch is installed and is finished.
    if (ok && CancelRequested()) {
        ok = false;
        Fail(FailureKind::Interrupted, std::string(), kInterruptedText);
    }
    if (ok && m_run.journal->Mark(JournalStage::Committed, m_durable) != eslErrSuccess) {
        ok = false;
        FailJournal();
    }
    if (!ok) {
        // The journal stays when something cannot be put back, for the next run to finish.
        Versions versions(*this);
        if (RollBack(m_run.replacements, JournalStage::Renaming, m_durable) &&
            (!versionWritten || PutVersion(versions, m_run.version, false) == plat::kRegOk))
            m_run.journal->Remove();
        else
            m_run.intact = false;
        return eslErrGeneral;
    }
    // Past this point the patch is installed; what remains is cleaning up, which the next
    // run finishes if it cannot be done now.
    if (!FinishCommittedNow(m_run.replacements) || !m_run.journal->Remove())
        m_run.notes.push_back(m_run.root + kJournalName +
                              ": some old files could not be removed yet; the next run removes them");
    m_run.done = m_run.total;
    return eslErrSuccess;
}

QSLStatus CPatchCore::CopyEntry(const QRISAArchive::FILE_INFO& info, std::size_t i)
{
    const Replacement& r = m_run.replacements[i];
    ERawFile* source = nullptr;
    std::uint64_t offset = 0, length = 0;
    const bool raw = FindRawRange(&source, &offset, &length);
    if (raw && m_run.copyThreadsNow > 1 && !m_run.copier)
        m_run.copier.reset(new ParallelCopier(
            *source, m_run.plan.size(), m_run.copyThreadsNow, m_durable, m_step,
            [this](std::uint64_t n) { AddProgress(n); }, &m_cancel));
    if (raw && m_run.copier && &m_run.copier->Source() == source &&
        m_run.copier->Add({i, &r.staging, r.MadeInPlace(), offset, length, info.nBytes})) {
        // Made by one of the copier's threads, while the walk goes on.
        m_run.jobFiles.push_back(i);
        if (m_archive.CloseFileEntry() != eslErrSuccess)
            return Fail(FailureKind::Damaged, std::string(), kEntryFailsCheck);
        return eslErrSuccess;
    }
    bool closed = false;
    const char* failure = nullptr;
    bool made = false;
    const QSLStatus status = MakeNewFile(
        r.staging, r.MadeInPlace(), m_durable,
        [&](ERawFile& out) {
            QSLStatus s = eslErrSuccess;
            if (raw) {
                s = CopyRange(
                    *source, offset, length, info.nBytes, out, m_step, [this](std::uint64_t n) { AddProgress(n); },
                    &failure, &m_cancel);
            } else if (ExpectedFile(i)) {
                // A decoded file is checked against its manifest as it is made (a raw one is
                // the archive's own bytes, which its digest covered before the first write).
                plat::Sha256 hash;
                s = CopyDecoded(info, out, &failure, &hash);
                if (s == eslErrSuccess && CheckStagedDigest(i, hash) != eslErrSuccess)
                    s = eslErrGeneral;
            } else {
                s = CopyDecoded(info, out, &failure, nullptr);
            }
            closed = true;
            // An encoded entry that fails its check is not installed.
            if (m_archive.CloseFileEntry() != eslErrSuccess && s == eslErrSuccess) {
                failure = kEntryFailsCheck;
                s = eslErrGeneral;
            }
            return s;
        },
        &made, &failure);
    m_run.made[i] = made;
    if (!closed)
        m_archive.CloseFileEntry();
    if (status != eslErrSuccess && failure)
        Fail(failure == kInterruptedText ? FailureKind::Interrupted : KindOf(ReasonOf(failure)), std::string(),
             failure);
    return status;
}

unsigned CPatchCore::CopyThreads() const
{
    // Where a copy's reads move the position that a second handle shares (Windows), another
    // thread's copy could move it under the walk's reads: one thread copies there.
    if (!plat::kPositionedReadsKeepPosition)
        return 1;
    if (m_copyThreads)
        return m_copyThreads;
    const unsigned processors = plat::ProcessorCount();
    if (processors < 2 || m_run.total < kParallelBytes)
        return 1;
    return processors < kMaxCopyThreads ? processors : kMaxCopyThreads;
}

unsigned CPatchCore::DecodeThreads() const
{
    if (m_copyThreads)
        return m_copyThreads;
    const unsigned processors = plat::ProcessorCount();
    return processors < kMaxDecodeThreads ? processors : kMaxDecodeThreads;
}

QSLStatus CPatchCore::HandToDecoders(const QRISAArchive::FILE_INFO& info, std::uint32_t index, std::size_t i,
                                     bool* taken)
{
    *taken = false;
    // A job of the pool failed: nothing after it is staged.
    if (m_run.decoder && m_run.decoder->Failed())
        return eslErrGeneral;
    std::uint64_t start = 0, length = 0, offset = 0;
    ERawFile* source = nullptr;
    // Where the pool cannot take the entry, the walk's thread decodes it (and reports
    // whatever is wrong with it).
    if (m_run.decodeThreadsNow < 2 || !DecodesAlone(info.dwEncodeType) ||
        !m_archive.GetEntryRecordAt(index, &start, &length) || !FindArchiveBytes(start, length, &source, &offset))
        return eslErrSuccess;
    if (!m_run.decoder) {
        m_run.decoder.reset(new DecodePool(
            *source, m_run.plan.size(), m_run.decodeThreadsNow, m_durable, m_step,
            [this](std::uint64_t n) { AddProgress(n); }, &m_cancel));
        if (!m_run.decoder->Ready()) {
            m_run.decoder.reset();
            m_run.decodeThreadsNow = 1;
            return eslErrSuccess;
        }
    }
    if (&m_run.decoder->Source() != source)
        return eslErrSuccess;
    const Replacement& r = m_run.replacements[i];
    DecodeJob job;
    job.file = i;
    job.path = &r.staging;
    job.inPlace = r.MadeInPlace();
    job.type = archive::FindEncodeType(info.dwEncodeType);
    job.bodyStart = offset;
    job.bodyBytes = length;
    job.bytes = info.nBytes;
    if (info.dwExtraInfoBytes)
        job.extra.assign(reinterpret_cast<const char*>(info.ptrExtraInfo), info.dwExtraInfoBytes);
    // A decoded file is checked against its manifest as it is made.
    if (const manifest::File* f = ExpectedFile(i)) {
        job.check = true;
        job.digest = f->digest;
    }
    m_run.decodeFiles.push_back(i);
    if (!m_run.decoder->Add(std::move(job))) {
        m_run.decodeFiles.pop_back();
        return m_run.decoder->Failed() ? eslErrGeneral : eslErrSuccess;
    }
    *taken = true;
    if (m_ui)
        m_ui->OnFile(r.target.c_str());
    return eslErrSuccess;
}

QSLStatus CPatchCore::CopyJobs(bool stop)
{
    std::size_t first = SIZE_MAX;  // the planned file whose job failed first
    CopyOutcome copied;
    if (m_run.copier) {
        if (stop)
            m_run.copier->Stop();
        copied = m_run.copier->Finish();
        m_run.copier.reset();
        for (std::size_t j = 0; j < m_run.jobFiles.size() && j < copied.made.size(); ++j)
            m_run.made[m_run.jobFiles[j]] = copied.made[j] != 0;
        if (copied.failed < m_run.jobFiles.size())
            first = m_run.jobFiles[copied.failed];
    }
    DecodeOutcome decoded;
    if (m_run.decoder) {
        if (stop)
            m_run.decoder->Stop();
        decoded = m_run.decoder->Finish();
        m_run.decoder.reset();
        for (std::size_t j = 0; j < m_run.decodeFiles.size() && j < decoded.made.size(); ++j)
            m_run.made[m_run.decodeFiles[j]] = decoded.made[j] != 0;
    }
    const std::size_t firstDecoded = decoded.failed < m_run.decodeFiles.size() ? m_run.decodeFiles[decoded.failed]
                                                                               : SIZE_MAX;
    if (first == SIZE_MAX && firstDecoded == SIZE_MAX)
        return eslErrSuccess;
    m_run.cause = FailureCause();
    if (firstDecoded < first)
        return FailDecoded(firstDecoded, decoded);
    if (copied.failure == kInterruptedText)
        return Fail(FailureKind::Interrupted, std::string(), kInterruptedText);
    return Fail(KindOf(ReasonOf(copied.failure)), m_run.replacements[first].target, copied.failure);
}

QSLStatus CPatchCore::FailDecoded(std::size_t i, const DecodeOutcome& outcome)
{
    const std::string& target = m_run.replacements[i].target;
    switch (outcome.problem) {
    case DecodeProblem::None: break;
    case DecodeProblem::CannotOpen: return Fail(target + ": the payload entry cannot be opened");
    case DecodeProblem::NoMemoryOpening:
        return Fail(FailureKind::OutOfMemory, target, "out of memory while opening the payload entry");
    case DecodeProblem::NoMemoryDecoding:
        return Fail(FailureKind::OutOfMemory, target, "out of memory while decoding the payload entry");
    case DecodeProblem::Failure:
        if (outcome.failure == kInterruptedText)
            return Fail(FailureKind::Interrupted, std::string(), kInterruptedText);
        return Fail(KindOf(ReasonOf(outcome.failure)), target, outcome.failure);
    case DecodeProblem::DigestDiffers: return Fail(FailureKind::Damaged, target, kDecodedDiffers);
    case DecodeProblem::HashRefused:
        return Fail(FailureKind::General, target, manifest::ReadErrorText(manifest::ReadError::HashUnavailable));
    }
    return Fail(FailureKind::Damaged, target, "the payload entry is damaged or fails its check");
}

bool CPatchCore::FindArchiveBytes(std::uint64_t start, std::uint64_t length, ERawFile** ppFile, std::uint64_t* pOffset)
{
    QSLFileObject* under = m_archive.GetUnderlyingFile();
    if (under == &m_imageView) {
        // The archive is a resource of this program's file: its positions count from the
        // resource's first byte, and nothing beyond the resource belongs to it.
        if (!kit::RangeFits(m_imageView.GetDataSize(), start, length))
            return false;
        *ppFile = &m_programFile;
        *pOffset = std::uint64_t(m_imageView.GetDataOffset()) + start;
    } else if (ERawFile* file = qsl_cast<ERawFile>(under)) {
        *ppFile = file;
        *pOffset = start;
    } else {
        return false;
    }
    return true;
}

bool CPatchCore::FindRawRange(ERawFile** ppFile, std::uint64_t* pOffset, std::uint64_t* pLength)
{
    std::uint64_t start = 0, length = 0;
    if (!m_archive.GetOpenEntryRange(&start, &length) || !FindArchiveBytes(start, length, ppFile, pOffset))
        return false;
    *pLength = length;
    return true;
}

QSLStatus CPatchCore::CopyDecoded(const QRISAArchive::FILE_INFO& info, ERawFile& out, const char** failure,
                                  plat::Sha256* hash)
{
    const std::uint64_t piece = m_step < kBufferBytes ? m_step : kBufferBytes;
    for (std::uint64_t done = 0; done < info.nBytes;) {
        if (CancelRequested()) {
            *failure = kInterruptedText;
            return eslErrGeneral;
        }
        std::uint32_t n = std::uint32_t(info.nBytes - done < piece ? info.nBytes - done : piece);
        std::uint32_t got = m_archive.Read(m_buffer, n);
        if (hash)
            hash->Update(m_buffer, got);
        std::uint32_t written = out.Write(m_buffer, got);
        if (written < n) {
            *failure = got < n ? kEntryCutShort : WithReason(kCannotWrite, plat::LastFileError());
            return eslErrGeneral;
        }
        done += written;
        AddProgress(written);
    }
    return eslErrSuccess;
}

void CPatchCore::AddProgress(std::uint64_t n)
{
    if (!n)
        return;
    m_run.done += n;
    if (m_ui)
        m_ui->OnProgress(m_run.done, m_run.total);
}

QSLStatus CPatchCore::VerifyEntry(const QRISAArchive::FILE_INFO& info, std::size_t i)
{
    QSLStatus status = eslErrSuccess;
    plat::Sha256 hash;
    for (std::uint64_t done = 0; done < info.nBytes;) {
        std::uint32_t n = std::uint32_t(info.nBytes - done < kBufferBytes ? info.nBytes - done : kBufferBytes);
        std::uint32_t got = m_archive.Read(m_buffer, n);
        if (got < n) {
            status = Fail(FailureKind::Damaged, std::string(), "the payload entry is cut short or damaged");
            break;
        }
        hash.Update(m_buffer, got);
        done += got;
    }
    if (status == eslErrSuccess && ExpectedFile(i) && CheckStagedDigest(i, hash) != eslErrSuccess)
        status = eslErrGeneral;
    if (m_archive.CloseFileEntry() != eslErrSuccess && status == eslErrSuccess)
        status = Fail(FailureKind::Damaged, std::string(), kEntryFailsCheck);
    return status;
}

}  // namespace app
