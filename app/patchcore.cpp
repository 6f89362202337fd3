// The Start sequence and the engine that applies the archive to the installation directory.
#include "app/patchcore.h"

#include "app/entryname.h"
#include "app/installlog.h"
#include "app/registry.h"
#include "app/texts.h"
#include "file/memoryfile.h"
#include "kit/memory.h"
#include "platform/file.h"

#include <string>
#include <utility>
#include <vector>

namespace app {
namespace {

constexpr std::uint32_t kPiece = 0x10000;  // bytes copied per read and write

// Suffix of the temporary file that a new file is written to before it replaces the old one.
const char kTempSuffix[] = ".~lumi";

}  // namespace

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
    m_archive.Close();
    m_imageView.Close();
    m_programFile.Close();
    kit::Free(m_buffer);
}

Outcome CPatchCore::RunPatch(PatchUi& ui)
{
    m_ui = &ui;
    Outcome outcome;
    EString dir = GetInstallLocation();
    if (dir.IsEmpty()) {
        outcome = Outcome::NotInstalled;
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

QSLStatus CPatchCore::ApplyDirectory(EString targetDir)
{
    // An empty target would be the current directory, never the installation.
    if (targetDir.IsEmpty())
        return eslErrGeneral;
    // Nothing is written unless every name of the whole tree is safe and the nesting is
    // within bounds.
    m_total = 0;
    m_done = 0;
    m_visited = 0;
    QSLStatus s = CheckTree(0);
    if (s != eslErrSuccess)
        return s;
    if (!m_buffer) {
        m_buffer = static_cast<std::uint8_t*>(kit::Allocate(kPiece));
        if (!m_buffer)
            return eslErrGeneral;
    }
    // A path or name that came out short because memory ran out is never reported as a
    // success: any failed kit-heap request during the run fails the patch.
    const std::uint64_t failures = kit::AllocationFailures();
    s = ApplyLevel(targetDir, 0);
    if (s == eslErrSuccess && kit::AllocationFailures() != failures)
        s = eslErrGeneral;
    return s;
}

QSLStatus CPatchCore::CheckTree(std::uint32_t depth)
{
    if (depth >= kMaxDepth)
        return eslErrGeneral;
    QRISAArchive::EDirectory listing;
    if (m_archive.GetFileEntries(listing) != eslErrSuccess)
        return eslErrGeneral;
    m_visited += listing.GetCount();
    if (m_visited > kMaxEntries)
        return eslErrGeneral;
    for (std::uint32_t i = 0; i < listing.GetCount(); ++i) {
        const QRISAArchive::FILE_INFO* info = listing.GetInfo(i);
        if (!IsSafeEntryName(info->GetName()))
            return eslErrGeneral;
        if (!info->IsDirectory()) {
            m_total += info->nBytes;
            continue;
        }
        if (m_archive.DescendDirectory(info->GetName()) != eslErrSuccess)
            return eslErrGeneral;
        QSLStatus s = CheckTree(depth + 1);
        m_archive.AscendDirectory();
        if (s != eslErrSuccess)
            return s;
    }
    return eslErrSuccess;
}

QSLStatus CPatchCore::CopyEntry(const QRISAArchive::FILE_INFO& info, const EString& temp)
{
    ERawFile out;
    if (out.Open(temp.GetString(), modeCreate | modeWrite) != eslErrSuccess)
        return eslErrGeneral;
    QSLStatus status = eslErrSuccess;
    for (std::uint64_t done = 0; done < info.nBytes;) {
        std::uint32_t n = info.nBytes - done < kPiece ? std::uint32_t(info.nBytes - done) : kPiece;
        std::uint32_t got = m_archive.Read(m_buffer, n);
        std::uint32_t written = out.Write(m_buffer, got);
        if (written < n) {
            status = eslErrGeneral;
            break;
        }
        done += written;
        m_done += written;
        if (m_ui)
            m_ui->OnProgress(m_done, m_total);
    }
    // An encoded entry that fails its check is not installed.
    if (m_archive.CloseFileEntry() != eslErrSuccess)
        status = eslErrGeneral;
    if (status == eslErrSuccess && m_durable && out.BeginFlush() != eslErrSuccess)
        status = eslErrGeneral;
    out.Close();
    if (status != eslErrSuccess)
        plat::FileRemove(temp.GetString());
    return status;
}

// New files of one level that wait, complete, beside the files they replace. A commit makes
// their data durable with one flush for all of them, then renames each over its target:
// after a crash every file is either the old or the new one.
struct CPatchCore::Batch
{
    std::vector<std::pair<std::string, std::string>> moves;  // temporary -> final path
    std::vector<EWideString> names;
    std::uint64_t bytes = 0;
};

bool CPatchCore::Commit(Batch& batch, EInstallLog& log, EDescription* node)
{
    std::size_t done = plat::CommitReplacements(batch.moves, m_durable);
    bool recorded = true;  // false when a record could not be made (no memory)
    for (std::size_t i = 0; i < batch.moves.size(); ++i) {
        if (i >= done)
            plat::FileRemove(batch.moves[i].first.c_str());
        else if (node && !log.AddFileRecord(node, batch.names[i].GetString()))
            recorded = false;
    }
    bool ok = done == batch.moves.size() && recorded;
    batch.moves.clear();
    batch.names.clear();
    batch.bytes = 0;
    return ok;
}

QSLStatus CPatchCore::ApplyLevel(const EString& targetDir, std::uint32_t depth)
{
    // This level's install log: read at the start, extended per file, rewritten at the end.
    const std::uint64_t failures = kit::AllocationFailures();
    EString logPath = JoinPath(targetDir, kInstallLogName);
    EInstallLog log;
    ERawFile logFile;
    bool loaded = false;
    if (logFile.Open(logPath.GetString(), modeRead | modeWrite) == eslErrSuccess) {
        // A log that does not read back whole is left as it is, so that none of the entries
        // it holds is lost; nothing is recorded in it.
        loaded = log.ReadLog(logFile) == eslErrSuccess;
    }
    EWideString wideDir(targetDir);
    if (wideDir.GetLength() && wideDir[wideDir.GetLength() - 1] == u'\\')
        wideDir.SetLength(wideDir.GetLength() - 1);
    EDescription* node = loaded ? log.FindDirectory(wideDir.GetString()) : nullptr;
    // Memory that ran out is a failure, not a log to pass over: its records would be lost.
    if (log.GetProblem() == EInstallLog::Problem::OutOfMemory)
        return eslErrGeneral;

    QRISAArchive::EDirectory listing;
    m_archive.GetFileEntries(listing);
    Batch batch;
    QSLStatus status = eslErrSuccess;
    for (std::uint32_t i = 0; i < listing.GetCount() && status == eslErrSuccess; ++i) {
        const QRISAArchive::FILE_INFO& info = *listing.GetInfo(i);
        // Every path is checked whole: one cut short by a failed allocation could name the
        // target itself as its temporary file, or a file that is not the target at all.
        EString target = targetDir;
        if (target.GetLength() != targetDir.GetLength() || !target.Append(info.GetName())) {
            status = eslErrGeneral;
            break;
        }
        if (info.IsDirectory()) {
            if (!Commit(batch, log, node) || depth + 1 >= kMaxDepth ||
                m_archive.DescendDirectory(info.GetName()) != eslErrSuccess) {
                status = eslErrGeneral;
                break;
            }
            if (!target.Append('\\')) {
                status = eslErrGeneral;
                break;
            }
            status = ApplyLevel(target, depth + 1);
            m_archive.AscendDirectory();
            continue;
        }
        EString temp = target;
        if (temp.GetLength() != target.GetLength() || !temp.Append(kTempSuffix)) {
            status = eslErrGeneral;
            break;
        }
        if (m_archive.OpenFileEntry(info.GetName(), nullptr, 1) != eslErrSuccess ||
            CopyEntry(info, temp) != eslErrSuccess) {
            status = eslErrGeneral;
            break;
        }
        batch.moves.emplace_back(temp.GetString(), target.GetString());
        batch.names.push_back(EWideString(info.GetName()));
        batch.bytes += info.nBytes;
        if ((batch.bytes >= kBatchBytes || batch.moves.size() >= kBatchFiles) && !Commit(batch, log, node))
            status = eslErrGeneral;
    }
    // Files completed before a failure are installed, as they would have been one by one.
    if (!Commit(batch, log, node))
        status = eslErrGeneral;
    if (status != eslErrSuccess || !loaded)
        return status;
    // The log's path and records were built whole only if no allocation failed meanwhile.
    if (kit::AllocationFailures() != failures)
        return eslErrGeneral;

    // The new log is built in memory, so that every byte of it is known to be written, and
    // replaces the old one in one step: a failure never leaves a cut-off log.
    EMemoryFile image;
    if (image.Create(0x10000) != eslErrSuccess || log.WriteLog(image) != eslErrSuccess)
        return eslErrGeneral;
    EString temp = logPath;
    if (temp.GetLength() != logPath.GetLength() || !temp.Append(kTempSuffix))
        return eslErrGeneral;
    ERawFile out;
    bool ok = out.Open(temp.GetString(), modeCreate | modeWrite) == eslErrSuccess;
    if (ok) {
        ok = out.Write(image.GetData(), image.GetLength()) == image.GetLength() &&
             (!m_durable || out.BeginFlush() == eslErrSuccess);
        out.Close();
    }
    logFile.Close();
    if (!ok || plat::CommitReplacements({{temp.GetString(), logPath.GetString()}}, m_durable) != 1) {
        plat::FileRemove(temp.GetString());
        return eslErrGeneral;
    }
    return eslErrSuccess;
}

}  // namespace app
