// The Start sequence, the two phases of a patch, and the one copy step.
#include "app/patchcore.h"

#include "app/installlog.h"
#include "app/registry.h"
#include "app/texts.h"
#include "kit/bytes.h"
#include "kit/memory.h"
#include "platform/file.h"
#include "platform/sync.h"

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
    m_copier.reset();
    m_archive.Close();
    m_imageView.Close();
    m_programFile.Close();
    kit::Free(m_buffer);
}

Outcome CPatchCore::RunPatch(PatchUi& ui)
{
    m_ui = &ui;
    m_notes.clear();
    Outcome outcome;
    EString dir = GetInstallLocation();
    if (dir.IsEmpty()) {
        outcome = Outcome::NotInstalled;
    } else if (RecoverDirectory(dir) != eslErrSuccess) {
        outcome = Outcome::Failed;
    } else if (OpenEmbeddedArchive() != eslErrSuccess) {
        outcome = Outcome::PayloadNotFound;
    } else if (ApplyDirectory(dir) != eslErrSuccess) {
        outcome = Outcome::Failed;
    } else {
        SetDisplayVersion(kPatchVersion);
        outcome = Outcome::Applied;
    }
    ui.ShowMessage(OutcomeMessage(outcome), OutcomeStyle(outcome));
    m_ui = nullptr;
    return outcome;
}

Outcome CPatchCore::CheckPatch()
{
    m_plan.clear();
    m_cause = FailureCause();
    m_notes.clear();
    EString dir = GetInstallLocation();
    if (dir.IsEmpty())
        return Outcome::NotInstalled;
    if (OpenEmbeddedArchive() != eslErrSuccess)
        return Outcome::PayloadNotFound;
    std::string journal = std::string(dir.GetString()) + kJournalName;
    if (plat::PathExists(journal.c_str()))
        m_notes.push_back(journal + ": an interrupted patch would be undone first");
    Reset();
    QSLStatus s;
    {
        plat::PathBatch batch;
        s = Prepare(dir, false);
    }
    m_levels.clear();
    return s == eslErrSuccess ? Outcome::Applied : Outcome::Failed;
}

QSLStatus CPatchCore::OpenEmbeddedArchive()
{
    std::string self = m_imagePath.IsEmpty() ? plat::ModuleFileName() : std::string(m_imagePath.GetString());
    if (self.empty() || m_programFile.Open(self.c_str(), modeRead | shareRead) != eslErrSuccess)
        return eslErrGeneral;
    if (m_imageView.OpenPEImageFile(&m_programFile) != eslErrSuccess)
        return eslErrGeneral;
    if (m_imageView.OpenResource(kResourceType, kResourceName, 0) != eslErrSuccess)
        return eslErrGeneral;
    return m_archive.Open(&m_imageView, nullptr);
}

EString CPatchCore::GetInstallLocation() { return ReadInstallLocation(); }

void CPatchCore::SetDisplayVersion(const char* pszVersion) { WriteDisplayVersion(pszVersion); }

QSLStatus CPatchCore::AllocateBuffer()
{
    if (!m_buffer)
        m_buffer = static_cast<std::uint8_t*>(kit::Allocate(kBufferBytes));
    return m_buffer ? eslErrSuccess : Fail("out of memory");
}

void CPatchCore::Reset()
{
    m_total = 0;
    m_done = 0;
    m_plan.clear();
    m_planLevel.clear();
    m_levels.clear();
    m_replacements.clear();
    m_made.clear();
    m_copier.reset();
    m_jobFiles.clear();
    m_copyThreadsNow = 1;
    m_journal.reset();
    m_cause = FailureCause();
    m_intact = true;
}

QSLStatus CPatchCore::Fail(FailureKind kind, const std::string& path, const std::string& why)
{
    if (m_cause.kind == FailureKind::None) {
        m_cause.kind = kind;
        m_cause.path = path;
        m_cause.text = path.empty() ? why : path + ": " + why;
    }
    return eslErrGeneral;
}

const char* CPatchCore::PatchVersion() const { return kPatchVersion; }

QSLStatus CPatchCore::RecoverDirectory(const EString& targetDir)
{
    std::string journal = std::string(targetDir.GetString()) + kJournalName;
    if (!plat::PathExists(journal.c_str()))
        return eslErrSuccess;
    std::string what;
    if (RecoverInstallation(journal, m_durable, &what) != eslErrSuccess) {
        m_cause = FailureCause();
        Fail(what);
        m_intact = false;
        return eslErrGeneral;
    }
    m_notes.push_back("an interrupted patch was found and the installation made whole again");
    return eslErrSuccess;
}

QSLStatus CPatchCore::ApplyDirectory(EString targetDir)
{
    Reset();
    QSLStatus s = RecoverDirectory(targetDir);
    if (s != eslErrSuccess)
        return s;
    {
        // Each directory of the patch is resolved once for all of its files.
        plat::PathBatch batch;
        s = Prepare(targetDir, true);
        if (s == eslErrSuccess)
            s = Commit();
    }
    m_levels.clear();
    m_journal.reset();
    return s;
}

QSLStatus CPatchCore::Commit()
{
    // Every old file leaves its place for its backup before the new one takes it; the
    // journal says so first, and a failure before the last new file is in place puts
    // every old file back.
    std::vector<std::pair<std::string, std::string>> moves;
    std::vector<const std::string*> targets;  // the target each move is for
    std::vector<std::string> newFileDirs;     // the levels that hold files made in place
    std::vector<bool> levelListed(m_levels.size(), false);
    for (std::size_t i = 0; i < m_replacements.size(); ++i) {
        const Replacement& r = m_replacements[i];
        if (r.MadeInPlace()) {
            // Already under its name; only its durability is the commit's business.
            const std::size_t level = m_planLevel[i];
            if (!levelListed[level]) {
                levelListed[level] = true;
                newFileDirs.push_back(m_levels[level]->dir);
            }
            continue;
        }
        if (r.HadOld()) {
            moves.emplace_back(r.target, r.backup);
            targets.push_back(&r.target);
        }
        moves.emplace_back(r.staging, r.target);
        targets.push_back(&r.target);
    }
    bool ok = m_journal->Mark(JournalStage::Renaming, m_durable) == eslErrSuccess;
    if (!ok) {
        Fail(m_root + kJournalName + ": cannot write the patch journal");
    } else {
        // Every move goes to a name that is free by then (a backup name found free, a target
        // found free or moved aside just before): a file another program put there
        // meanwhile fails the commit, which puts everything back, instead of being lost.
        std::size_t done = 0;
        if (!plat::CommitMovesWithNewFiles(moves, newFileDirs, m_durable, &done)) {
            ok = false;
            Fail(done < moves.size()
                     ? *targets[done] + ": cannot be replaced (in use by another program, or refused by the disk)"
                     : m_root + ": the new files cannot be made safe on the disk");
        }
    }
    if (ok && m_journal->Mark(JournalStage::Committed, m_durable) != eslErrSuccess) {
        ok = false;
        Fail(m_root + kJournalName + ": cannot write the patch journal");
    }
    if (!ok) {
        // The journal stays when something cannot be put back, for the next run to finish.
        if (RollBack(m_replacements, JournalStage::Renaming, m_durable))
            m_journal->Remove();
        else
            m_intact = false;
        return eslErrGeneral;
    }
    // Past this point the patch is installed; what remains is cleaning up, which the next
    // run finishes if it cannot be done now.
    if (!FinishCommittedNow(m_replacements) || !m_journal->Remove())
        m_notes.push_back(m_root + kJournalName + ": some old files could not be removed yet; the next run removes them");
    m_done = m_total;
    return eslErrSuccess;
}

QSLStatus CPatchCore::CopyEntry(const QRISAArchive::FILE_INFO& info, std::size_t i)
{
    const Replacement& r = m_replacements[i];
    ERawFile* source = nullptr;
    std::uint64_t offset = 0, length = 0;
    const bool raw = FindRawRange(&source, &offset, &length);
    if (raw && m_copyThreadsNow > 1 && !m_copier)
        m_copier.reset(new ParallelCopier(*source, m_plan.size(), m_copyThreadsNow, m_durable, m_step,
                                          [this](std::uint64_t n) { AddProgress(n); }));
    if (raw && m_copier && &m_copier->Source() == source &&
        m_copier->Add({i, &r.staging, r.MadeInPlace(), offset, length, info.nBytes})) {
        // Made by one of the copier's threads, while the walk goes on.
        m_jobFiles.push_back(i);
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
                s = CopyRange(*source, offset, length, info.nBytes, out, m_step,
                              [this](std::uint64_t n) { AddProgress(n); }, &failure);
            } else {
                s = CopyDecoded(info, out, &failure);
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
    m_made[i] = made;
    if (!closed)
        m_archive.CloseFileEntry();
    if (status != eslErrSuccess && failure)
        Fail(failure);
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
    if (processors < 2 || m_total < kParallelBytes)
        return 1;
    return processors < kMaxCopyThreads ? processors : kMaxCopyThreads;
}

QSLStatus CPatchCore::CopyJobs(bool stop)
{
    if (!m_copier)
        return eslErrSuccess;
    if (stop)
        m_copier->Stop();
    const CopyOutcome outcome = m_copier->Finish();
    m_copier.reset();
    for (std::size_t j = 0; j < m_jobFiles.size() && j < outcome.made.size(); ++j)
        m_made[m_jobFiles[j]] = outcome.made[j] != 0;
    if (outcome.failed < m_jobFiles.size())
        return Fail(FailureKind::General, m_replacements[m_jobFiles[outcome.failed]].target, outcome.failure);
    return eslErrSuccess;
}

bool CPatchCore::FindRawRange(ERawFile** ppFile, std::uint64_t* pOffset, std::uint64_t* pLength)
{
    std::uint64_t start = 0, length = 0;
    if (!m_archive.GetOpenEntryRange(&start, &length))
        return false;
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
    *pLength = length;
    return true;
}

QSLStatus CPatchCore::CopyDecoded(const QRISAArchive::FILE_INFO& info, ERawFile& out, const char** failure)
{
    const std::uint64_t piece = m_step < kBufferBytes ? m_step : kBufferBytes;
    for (std::uint64_t done = 0; done < info.nBytes;) {
        std::uint32_t n = std::uint32_t(info.nBytes - done < piece ? info.nBytes - done : piece);
        std::uint32_t got = m_archive.Read(m_buffer, n);
        std::uint32_t written = out.Write(m_buffer, got);
        if (written < n) {
            *failure = got < n ? kEntryCutShort : kCannotWrite;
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
    m_done += n;
    if (m_ui)
        m_ui->OnProgress(m_done, m_total);
}

QSLStatus CPatchCore::VerifyEntry(const QRISAArchive::FILE_INFO& info)
{
    QSLStatus status = eslErrSuccess;
    for (std::uint64_t done = 0; done < info.nBytes;) {
        std::uint32_t n = std::uint32_t(info.nBytes - done < kBufferBytes ? info.nBytes - done : kBufferBytes);
        std::uint32_t got = m_archive.Read(m_buffer, n);
        if (got < n) {
            status = Fail(FailureKind::Damaged, std::string(), "the payload entry is cut short or damaged");
            break;
        }
        done += got;
    }
    if (m_archive.CloseFileEntry() != eslErrSuccess && status == eslErrSuccess)
        status = Fail(FailureKind::Damaged, std::string(), kEntryFailsCheck);
    return status;
}

}  // namespace app
