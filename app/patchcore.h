// The patch procedure and engine shared by the Windows dialog and the command-line tool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/decodepool.h"
#include "app/journal.h"
#include "app/manifest_check.h"
#include "app/newfiles.h"
#include "archive/archive.h"
#include "archive/exeimage.h"
#include "archive/walker.h"
#include "file/rawfile.h"
#include "kit/string.h"
#include "platform/file.h"

class EInstallLog;
class EDescription;

namespace app {

// The outcomes of a patch; the numbers are also the tools' exit codes.
enum class Outcome
{
    Applied = 0,
    Failed = 1,
    NotInstalled = 2,
    PayloadNotFound = 3,
    Damaged = 4,       // the patch program does not match its manifest: download it again
    WrongVersion = 5,  // the installation is not one the patch applies to
    FilesInUse = 6,    // a program holds a file the patch replaces (nothing was changed)
};

// Message box styles of the outcome messages.
constexpr std::uint32_t kStyleError = 0x10;        // MB_OK | MB_ICONERROR
constexpr std::uint32_t kStyleInformation = 0x40;  // MB_OK | MB_ICONINFORMATION

// The message text (Shift_JIS) and style of an outcome.
const char* OutcomeMessage(Outcome o);
std::uint32_t OutcomeStyle(Outcome o);

// What the front end supplies: the message box and progress display.
class PatchUi
{
public:
    virtual ~PatchUi() = default;
    virtual void ShowMessage(const char* pszText, std::uint32_t nStyle) = 0;
    // Bytes copied so far of all the payload's bytes, after each piece.
    virtual void OnProgress(std::uint64_t nDone, std::uint64_t nTotal)
    {
        (void)nDone;
        (void)nTotal;
    }
    // The file being prepared or written (its full narrow target path), once per file.
    virtual void OnFile(const char* pszTarget) { (void)pszTarget; }
    // The prepare phase is done and the commit begins: a cancel asked from here on may come
    // too late (past the commit point the patch is finished).
    virtual void OnCommitting() {}
};

// One file that the patch writes, as the prepare phase found it.
struct PlannedFile
{
    std::string target;    // full narrow path
    std::string name;      // the entry's name
    std::uint64_t size = 0;
    bool replaces = false; // an old file of that name is there
    std::string log;       // the install log that records it; empty when none does
};

// The patch runs in two phases. Prepare touches nothing the game uses: it checks the whole
// archive tree and every target directory, reads every level's install log, and decodes
// every entry that replaces a file into a staging file beside its target. A file whose name
// is free is written straight under that name, created exclusively: new names appear during
// prepare, but the old game does not know them, and a failure removes them again. Commit,
// under a journal, gives each old file its backup name as a second name, renames the staged
// files and logs over their targets (no name is ever missing), writes the version entry, and
// only then drops the old ones; any failure before that point (or a stop asked for) puts
// every old file and the old version back and removes the new ones. A run holds the
// installation's lock from start to end, and one that finds a journal first brings the
// installation back to a whole state.
class CPatchCore
{
public:
    // What kind of trouble stopped the last patch; the front ends pick their words by it.
    enum class FailureKind
    {
        None,
        General,
        OutOfMemory,
        AccessDenied,
        DiskFull,
        InUse,
        Damaged,
        Busy,
        Interrupted,
        WrongVersion,
    };
    // Why the last patch failed: the kind, the full narrow path concerned (may be empty) and
    // the one-line cause as the command-line tool prints it.
    struct FailureCause
    {
        FailureKind kind = FailureKind::None;
        std::string path;
        std::string text;
    };

    // Deepest directory nesting and most entries the engine follows (the walker's budget).
    static constexpr std::uint32_t kMaxDepth = archive::ArchiveWalker::kMaxDepth;
    static constexpr std::uint64_t kMaxEntries = archive::ArchiveWalker::kMaxEntries;

    CPatchCore();
    virtual ~CPatchCore();
    CPatchCore(const CPatchCore&) = delete;
    CPatchCore& operator=(const CPatchCore&) = delete;

    // The Start sequence: install location, embedded archive, application, version entry,
    // and exactly one message through ui.
    Outcome RunPatch(PatchUi& ui);
    // The same sequence up to the prepare phase, with nothing written and no message: the
    // outcome that RunPatch would have. GetPlan() then lists the files.
    Outcome CheckPatch();

    // The executable that carries the archive; empty means this program's own file.
    void SetImagePath(const char* pszPath) { m_imagePath = pszPath; }
    // Whether every step reaches the disk before the next one depends on it.
    void SetDurable(bool durable) { m_durable = durable; }
    // How many threads copy the raw entries of a patch: 0 (the default) lets the engine
    // choose (one for a small patch, else one per processor, at most kMaxCopyThreads); 1 or
    // more is exactly that many, whatever the patch's size. On Windows one thread copies
    // (see CopyThreads).
    void SetCopyThreads(unsigned n) { m_copyThreads = n; }
    static constexpr unsigned kMaxCopyThreads = 4;
    // The encoded entries of a patch are decoded by as many threads as SetCopyThreads gives
    // when it gives a number, else by one per processor, at most kMaxDecodeThreads (also on
    // Windows: each thread reads through a handle whose position is its own). Each thread
    // holds a decoder's state (a large-window kind's window among it): a 32-bit process,
    // short of address space, runs half as many.
    static constexpr unsigned kMaxDecodeThreads = sizeof(void*) == 4 ? 4 : 8;
    // Most threads that check the archive's digest.
    static constexpr unsigned kMaxHashThreads = 8;
    // Payload bytes from which a patch is copied by several threads when the engine chooses.
    static constexpr std::uint64_t kParallelBytes = std::uint64_t(8) << 20;

    // How long a run waits for another run on the same installation to end before it gives
    // up (FailureKind::Busy).
    void SetLockWait(std::uint32_t ms) { m_lockWaitMs = ms; }
    static constexpr std::uint32_t kLockWaitMs = 5000;

    // Opens the program file, its resource view, its manifest and the archive; 0 or
    // non-zero (a manifest that cannot be read whole is noted, see GetManifest).
    QSLStatus OpenEmbeddedArchive();
    // The version this patch installs: its manifest's, "1.01" without one. Reads the
    // manifest of the program file when nothing has opened it yet.
    const char* PatchVersion() const;
    // The patch's manifest, as the last opening of the program found it.
    const ManifestCheck& GetManifest() const { return m_manifest; }
    // Goes on where the version check would refuse (an installation of another version, or
    // whose files differ from the ones the patch expects); the patch then writes every file.
    void SetForce(bool force) { m_force = force; }
    // Whether a directory named by hand (ending with '\') looks like the game's installation:
    // it holds an uninst.log, or one of the files the manifest lists (matching the base the
    // manifest gives for it, where it gives one). False with *why (English) saying what
    // is missing.
    bool LooksLikeInstallation(const EString& dir, std::string* why);
    // Bytes free for this user on the file system of dir; false when it cannot be told.
    virtual bool GetFreeBytes(const std::string& dir, std::uint64_t* bytes);
    // The installed version (DisplayVersion of the uninstall entry; empty when there is none).
    virtual std::string GetInstalledVersion();
    // Whether the run sets DisplayVersion with its files (the tool's --dir: only when the
    // uninstall entry names that directory).
    virtual bool RecordsVersion() { return true; }
    // What the checks before the first write found (Shift_JIS): the outcome's message when it
    // says more than the fixed one (the versions, the first file that differs); empty else.
    const std::string& GetCheckMessage() const { return m_checkMessage; }
    // After a run that found the installation already as the patch leaves it: nothing was
    // written.
    bool WasAlreadyCurrent() const { return m_alreadyCurrent; }
    // Applies the archive's current directory to targetDir (which ends with ''), whole or
    // not at all; an interrupted earlier patch there is recovered first.
    QSLStatus ApplyDirectory(EString targetDir);
    // Brings an installation left by an interrupted patch back to a whole state; 0 when
    // there was nothing to do or it is done. Holds the installation's lock meanwhile unless
    // this run holds it already.
    QSLStatus RecoverDirectory(const EString& targetDir);

    virtual EString GetInstallLocation();
    // After GetInstallLocation found nothing: NotInstalled, with the cause when the registry
    // could not be read, or Failed when the entry is there but cannot be written.
    virtual Outcome ExplainNotInstalled();
    // The uninstall entry's DisplayVersion, which a patch sets with its files (one
    // transaction): each returns 0 or a Win32 error code.
    virtual long SetDisplayVersion(const char* pszVersion);
    virtual long GetDisplayVersion(std::string* value, bool* present);
    virtual long RemoveDisplayVersion();

    QRISAArchive& GetArchive() { return m_archive; }
    // After a prepare phase: every file of the patch, in the archive's order.
    const std::vector<PlannedFile>& GetPlan() const { return m_run.plan; }
    // Why the last patch failed (narrow text naming the file), empty after success.
    const std::string& GetFailure() const { return m_run.cause.text; }
    const FailureCause& GetFailureCause() const { return m_run.cause; }
    // Asks the running patch to stop; callable from any thread and from a signal handler.
    // Before the commit point the patch is undone and fails with FailureKind::Interrupted;
    // after it the patch is finished. The request stays for the life of this object.
    void RequestCancel() { m_cancel.store(true); }
    // False when a failed patch could not put everything back (the journal stays and the
    // next run finishes the job).
    bool IsInstallationIntact() const { return m_run.intact; }
    // Things the user should know that did not stop the patch (narrow texts).
    const std::vector<std::string>& GetNotes() const { return m_run.notes; }

    // A file the patch would replace that a program holds open (narrow texts; pid 0 and no
    // program when the system does not say who).
    struct FileInUse
    {
        std::string target;
        std::uint32_t pid = 0;
        std::string program;
    };
    // After an outcome FilesInUse: every such file and program, in the plan's order.
    const std::vector<FileInUse>& GetFilesInUse() const { return m_run.filesInUse; }
    // Replace files even while programs hold them open (they keep the old content, unlinked
    // on POSIX); off by default.
    void SetIgnoreOpenFiles(bool ignore) { m_ignoreOpenFiles = ignore; }

protected:
    // One directory level of the installation that the patch writes to.
    struct Level
    {
        std::string dir;                 // ends with '\'
        std::vector<std::size_t> files;  // indices into m_plan
        std::vector<std::string> names;  // the entry name of each of those files
        bool exists = false;
        std::string logPath;
        bool logRewritten = false;  // the log was read whole and will be replaced
        std::string logImage;       // the new log
        std::uint32_t nextName = 0; // counter of the names of staging and backup files
    };
    class Planner;
    class Stager;

    // Records why the registry refused a step of the version entry (code: its error).
    QSLStatus FailRegistry(long code, const std::string& why);
    // The same with the registry's own words (more) given.
    QSLStatus FailRegistry(long code, const std::string& why, const std::string& more);
    // Records that the journal cannot be written, with the system's reason.
    QSLStatus FailJournal();
    static FailureKind KindOf(plat::FileError why);
    // "access denied" and the like; empty when the system said nothing more.
    static std::string ReasonWords(plat::FileError why);
    class Versions;

    // The prepare phase; stage false only reads and checks every entry (nothing is written).
    QSLStatus Prepare(const EString& targetDir, bool stage);
    QSLStatus PlanTree(const EString& targetDir);
    QSLStatus CheckTargets();
    QSLStatus ReadLogs();
    // Refuses the patch, before anything is written, when programs hold files it replaces.
    QSLStatus CheckFilesInUse();
    // Reads one level's log into log; *present false when there is none to extend.
    QSLStatus ReadLogImage(const std::string& path, EInstallLog& log, bool* present);
    // Longest install log read (they are a few kilobytes).
    static constexpr std::uint64_t kMaxLogBytes = 256u << 20;
    QSLStatus StageAll();
    // Removes whatever the prepare phase staged, and its journal.
    void DiscardStaging();
    // The commit phase: from the staged files to the installed patch, or back to the old one.
    QSLStatus Commit();
    // Records why the patch fails (the first reason counts); returns 1. The text is the path,
    // ": " and why (only why without a path).
    QSLStatus Fail(FailureKind kind, const std::string& path, const std::string& why);
    QSLStatus Fail(const std::string& what) { return Fail(FailureKind::General, std::string(), what); }
    // True once RequestCancel was called.
    bool CancelRequested() const { return m_cancel.load(); }
    // Starts a run afresh: forgets the plan, staging and reports of an earlier one.
    void BeginRun();
    // RunPatch's steps from the install location to the outcome.
    Outcome RunSequence();
    // After the standard containers ran out of memory in the phases: the run fails, and the
    // installation is brought back from its journal.
    QSLStatus RecoverFromOutOfMemory();
    // Takes the lock of the installation at targetDir for this run (waiting for another run
    // to end), or fails naming the run that holds it; UnlockInstallation lets go.
    QSLStatus LockInstallation(const EString& targetDir);
    void UnlockInstallation();
    // The prepare and commit phases over targetDir, in the run begun (recovery done).
    QSLStatus ApplyRun(const EString& targetDir);
    QSLStatus AllocateBuffer();
    // The manifest's checks before anything is written (manifest_check.cpp): the archive's
    // size, the installed version and files; the archive's digest is begun, hashed beside
    // the work that follows. Applied means go on (or, with m_alreadyCurrent, nothing to do).
    Outcome CheckBeforeWriting(const EString& targetDir);
    // Awaits the archive's digest begun by CheckBeforeWriting and compares it with the
    // manifest's: 0 when it matches or none was begun, else 1 with the failure noted (a
    // damaged archive's replaces any other). Called before the commit point and before an
    // outcome is told; later calls give the first call's answer.
    QSLStatus ProveArchive();
    // The outcome of a run once the archive's digest is proved: outcome itself, or Damaged
    // (or Failed, when the digest could not be made).
    Outcome ProvenOutcome(Outcome outcome);
    // A manifest was found (whole or not) in the program file: an archive that does not
    // open then means a damaged program, not one without a payload.
    bool PromisesArchive() const
    {
        return m_manifest.GetState() == ManifestCheck::State::Present ||
               m_manifest.GetState() == ManifestCheck::State::Unreadable;
    }
    // Before the first write: the target's file system has room for every new file and log
    // while the old ones are still there; else the failure says how much is missing.
    QSLStatus CheckFreeSpace();
    // After the plan: every file the archive holds is the manifest's, at its size.
    QSLStatus CheckPlanAgainstManifest();
    // The expected digest of planned file i (null when the manifest has none).
    const manifest::File* ExpectedFile(std::size_t i) const;
    // Compares a staged file's digest with the manifest's; 0, or 1 with the failure noted.
    QSLStatus CheckStagedDigest(std::size_t i, plat::Sha256& hash);

    // Copies the open entry to the new file of replacement i (its staging file, or its target
    // when it is made in place) and closes the entry. With several copy threads a raw entry
    // is handed to the copier, whose other threads make its file while the walk goes on.
    QSLStatus CopyEntry(const QRISAArchive::FILE_INFO& info, std::size_t i);
    // The threads the raw entries of this patch are copied with (see SetCopyThreads).
    unsigned CopyThreads() const;
    // Makes the files of the raw entries handed to the copier and of the encoded ones handed
    // to the decode pool that are left, waits for their threads, and notes which files stand.
    // The first failure in the plan's order is the one reported: one of theirs comes before
    // any failure of the walk (which handed them over before it failed) and replaces it.
    // stop gives up the jobs not yet started (the walk failed).
    QSLStatus CopyJobs(bool stop);
    // The threads the encoded entries of this patch are decoded with.
    unsigned DecodeThreads() const;
    // Hands the walked entry (index in the current directory's listing, planned file i) to
    // the decode pool when its encode type decodes alone; *taken says whether it did, and
    // then the entry is not opened here. 1 when the pool has failed already (the walk stops
    // and CopyJobs reports that failure).
    QSLStatus HandToDecoders(const QRISAArchive::FILE_INFO& info, std::uint32_t index, std::size_t i, bool* taken);
    // Where bytes of the archive (positions of its underlying file) lie in a plain file: the
    // file and the position of start there. False when they lie outside the resource or the
    // archive is not read from such a file.
    bool FindArchiveBytes(std::uint64_t start, std::uint64_t length, ERawFile** ppFile, std::uint64_t* pOffset);
    // Notes why the decode pool's job for planned file i failed, in the words the walk's
    // thread uses for the same failure.
    QSLStatus FailDecoded(std::size_t i, const DecodeOutcome& outcome);
    // A raw entry's content as a byte range of a plain file: the file, the first byte and
    // how many bytes of the entry's record lie there. False when the entry is encoded or
    // the archive is not read from such a file (the entry is then decoded).
    bool FindRawRange(ERawFile** ppFile, std::uint64_t* pOffset, std::uint64_t* pLength);
    // The decoded way of CopyEntry: the entry read and written (a raw one is copied by the
    // system, see CopyRange); hash, when given, takes every decoded byte.
    QSLStatus CopyDecoded(const QRISAArchive::FILE_INFO& info, ERawFile& out, const char** failure, plat::Sha256* hash);
    void AddProgress(std::uint64_t n);
    // Reads the open entry (planned file i) to its end, checks it (and its digest against the
    // manifest's), and closes it.
    QSLStatus VerifyEntry(const QRISAArchive::FILE_INFO& info, std::size_t i);

    ERawFile m_programFile;
    EXEImageFileObject m_imageView;
    QRISAArchive m_archive;

    EString m_imagePath;
    mutable ManifestCheck m_manifest;
    bool m_force = false;
    std::string m_checkMessage;
    bool m_alreadyCurrent = false;
    bool m_durable = true;
    unsigned m_copyThreads = 0;
    std::uint32_t m_lockWaitMs = kLockWaitMs;
    plat::LockHandle m_lock = plat::kNoLock;  // held from the start of a run to its end
    PatchUi* m_ui = nullptr;
    std::uint8_t* m_buffer = nullptr;  // one transfer buffer (kBufferBytes) for the whole patch
    // Most bytes copied between two progress reports; the decoded path reports at least
    // once per buffer. Tests lower it to see many steps in small files.
    std::uint64_t m_step = kCopyStep;

    static constexpr std::uint64_t kCopyStep = std::uint64_t(8) << 20;
    // A request this large that fails tells a process short of memory.
    static constexpr std::size_t kLowMemoryProbe = std::size_t(1) << 20;
    static constexpr std::uint32_t kBufferBytes = 1u << 20;

    std::atomic<bool> m_cancel{false};

    // Everything one run of a patch builds up and reports; each run starts from a fresh one
    // (BeginRun), and what it found stays readable until the next one begins.
    struct RunState
    {
        std::string root;  // the installation directory, ending with '\'
        std::vector<PlannedFile> plan;
        std::vector<std::size_t> planLevel;  // the level of each planned file
        std::vector<std::unique_ptr<Level>> levels;
        std::vector<Replacement> replacements;  // the files, then the logs
        // Which replacements this run created a file for: undoing a failed prepare removes
        // only those, never a file another program put at a free name meanwhile.
        std::vector<bool> made;
        std::unique_ptr<Journal> journal;
        // With several copy threads, raw entries go to the copier as the walk lists them
        // (jobFiles: the replacement of each job), and CopyJobs collects how they ended.
        unsigned copyThreadsNow = 1;  // CopyThreads() for the patch being staged
        std::unique_ptr<ParallelCopier> copier;
        std::vector<std::size_t> jobFiles;
        // The same for the encoded entries and the decode pool (decodeFiles: the replacement
        // of each job).
        unsigned decodeThreadsNow = 1;  // DecodeThreads() for the patch being staged
        std::unique_ptr<DecodePool> decoder;
        std::vector<std::size_t> decodeFiles;
        std::uint64_t total = 0;  // payload bytes, and how many of them are copied
        std::uint64_t done = 0;
        // The version entry the run writes with its files (none when version.set is false).
        JournalVersion version;
        FailureCause cause;
        std::vector<std::string> notes;
        std::vector<FileInUse> filesInUse;  // when the outcome is FilesInUse
        bool intact = true;
        // The archive's digest while it is being hashed (see ProveArchive), how proving it
        // ended, and whether it showed the archive damaged.
        std::unique_ptr<ArchiveDigest> digest;
        QSLStatus digestStatus = eslErrSuccess;
        bool archiveDamaged = false;
    };
    RunState m_run;
    bool m_ignoreOpenFiles = false;
};

// Combines a base path and a name (narrow): see kitJoinPath.
EString JoinPath(const EString& base, const char* pszName);

}  // namespace app
