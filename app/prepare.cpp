// The prepare phase of a patch: every check, every install log read and rebuilt, every
// entry decoded into a staging file beside its target (or, for a free name, into a new file
// under that name), and nothing the game uses touched.
#include "app/entryname.h"
#include "app/installlog.h"
#include "app/patchcore.h"
#include "app/texts.h"
#include "file/memoryfile.h"
#include "kit/memory.h"
#include "platform/file.h"
#include "platform/registry.h"

#include <map>

namespace app {

namespace {

// ASCII letters folded: two names that differ only so name the same file on Windows.
std::string Folded(const char* s)
{
    std::string out = s;
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = char(c - 32);
    return out;
}

const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";

}  // namespace

// First walk: names, nesting and the list of files and levels; reads no entry.
class CPatchCore::Planner : public archive::WalkVisitor
{
public:
    Planner(CPatchCore& core, RunState& run) : m_core(core), m_run(run)
    {
        m_stack.push_back(0);
        m_seen.emplace_back();
    }
    archive::WalkAction OnFile(const QRISAArchive::FILE_INFO& e, const std::string& path) override
    {
        if (!Accept(e, path))
            return archive::WalkAction::Stop;
        Level& level = *m_run.levels[m_stack.back()];
        PlannedFile f;
        f.target = level.dir + e.GetName();
        f.name = e.GetName();
        f.size = e.nBytes;
        level.files.push_back(m_run.plan.size());
        level.names.push_back(e.GetName());
        m_run.plan.push_back(std::move(f));
        m_run.planLevel.push_back(m_stack.back());
        m_run.total += e.nBytes;
        return archive::WalkAction::Continue;
    }
    archive::WalkAction OnDirectory(const QRISAArchive::FILE_INFO& e, const std::string& path) override
    {
        if (!Accept(e, path))
            return archive::WalkAction::Stop;
        std::unique_ptr<Level> level(new Level);
        level->dir = m_run.levels[m_stack.back()]->dir + e.GetName() + "\\";
        m_stack.push_back(m_run.levels.size());
        m_run.levels.push_back(std::move(level));
        m_seen.emplace_back();
        return archive::WalkAction::Continue;
    }
    // The archive keeps the last of equal names; the patch takes neither.
    archive::WalkAction OnHidden(const QRISAArchive::FILE_INFO&, const std::string& path) override
    {
        FailTwice(path);
        return archive::WalkAction::Stop;
    }
    void OnLeave() override
    {
        m_stack.pop_back();
        m_seen.pop_back();
    }

private:
    bool Accept(const QRISAArchive::FILE_INFO& e, const std::string& path)
    {
        if (!IsSafeEntryName(e.GetName(), e.dwFileNameLength)) {
            m_core.Fail(FailureKind::General, m_run.root + path, "the payload holds a name that is not a safe file name");
            return false;
        }
        if (!m_seen.back().Add(e.GetName())) {
            FailTwice(path);
            return false;
        }
        return true;
    }
    void FailTwice(const std::string& path)
    {
        m_core.Fail(FailureKind::General, m_run.root + path,
                    "the payload holds a name that is not a safe file name (it names the same file as another "
                    "entry of its directory, or the install log)");
    }

    CPatchCore& m_core;
    RunState& m_run;
    std::vector<std::size_t> m_stack;            // level index of each open directory
    std::vector<EntryNameSet> m_seen;  // the names of each open directory
};

// Second walk: decodes every file entry into its staging file, or only checks it.
class CPatchCore::Stager : public archive::WalkVisitor
{
public:
    Stager(CPatchCore& core, RunState& run, const archive::ArchiveWalker& walker, bool stage)
        : m_core(core), m_run(run), m_walker(walker), m_stage(stage)
    {
    }
    archive::WalkAction OnFile(const QRISAArchive::FILE_INFO& e, const std::string&) override
    {
        std::size_t i = m_next++;
        if (i >= m_run.plan.size())
            return archive::WalkAction::Stop;
        if (m_core.CancelRequested()) {
            m_core.Fail(FailureKind::Interrupted, std::string(), kInterruptedText);
            return archive::WalkAction::Stop;
        }
        const std::string& target = m_run.plan[i].target;
        // The second walk must meet the entries the first one planned: a reader that lists a
        // directory differently now (a failing disk) would put content under wrong names.
        if (m_run.plan[i].name != e.GetName() || m_run.plan[i].size != e.nBytes) {
            m_core.Fail(target + ": the payload reads differently than before (a failing disk?)");
            return archive::WalkAction::Stop;
        }
        // An encoded entry that decodes alone goes to the decode pool, whose threads make its
        // file while the walk goes on.
        bool taken = false;
        if (m_stage && m_core.HandToDecoders(e, m_walker.EntryIndex(), i, &taken) != eslErrSuccess)
            return archive::WalkAction::Stop;
        if (taken)
            return archive::WalkAction::Continue;
        // The walked entry itself is opened: no search by name, and of names equal by the
        // archive's comparison the one planned, not another of them.
        // An entry whose decoding found no memory is not damaged: the run is out of memory.
        const std::uint64_t failures = kit::AllocationFailures();
        if (m_core.m_archive.OpenFileEntryAt(m_walker.EntryIndex(), nullptr, 1) != eslErrSuccess) {
            if (kit::AllocationFailures() != failures)
                m_core.Fail(FailureKind::OutOfMemory, target, "out of memory while opening the payload entry");
            else
                m_core.Fail(target + ": the payload entry cannot be opened");
            return archive::WalkAction::Stop;
        }
        if (m_stage && m_core.m_ui)
            m_core.m_ui->OnFile(target.c_str());
        QSLStatus s = m_stage ? m_core.CopyEntry(e, i) : m_core.VerifyEntry(e, i);
        if (s != eslErrSuccess && kit::AllocationFailures() != failures &&
            m_run.cause.kind != FailureKind::Interrupted) {
            m_run.cause = FailureCause();
            m_core.Fail(FailureKind::OutOfMemory, target, "out of memory while decoding the payload entry");
        }
        if (s != eslErrSuccess) {
            FailureCause& cause = m_run.cause;
            if (cause.kind == FailureKind::None) {
                m_core.Fail(FailureKind::Damaged, target, "the payload entry is damaged or fails its check");
            } else if (cause.path.empty() && cause.kind != FailureKind::Interrupted) {
                cause.path = target;
                cause.text = target + ": " + cause.text;
            }
            return archive::WalkAction::Stop;
        }
        return archive::WalkAction::Continue;
    }

private:
    CPatchCore& m_core;
    RunState& m_run;
    const archive::ArchiveWalker& m_walker;
    bool m_stage;
    std::size_t m_next = 0;
};

QSLStatus CPatchCore::Prepare(const EString& targetDir, bool stage)
{
    // Kit strings come out short, not failed, when memory runs out: a plan or a log built
    // while any kit-heap request failed is not taken for a whole one.
    const std::uint64_t failures = kit::AllocationFailures();
    QSLStatus s = AllocateBuffer();
    if (s == eslErrSuccess)
        s = PlanTree(targetDir);
    if (s == eslErrSuccess)
        s = CheckPlanAgainstManifest();
    if (s == eslErrSuccess)
        s = CheckTargets();
    if (s == eslErrSuccess)
        s = ReadLogs();
    if (s == eslErrSuccess)
        s = CheckFilesInUse();
    if (s == eslErrSuccess)
        s = CheckFreeSpace();
    // What the version entry holds now is what undoing the patch puts back.
    if (s == eslErrSuccess && stage && m_run.version.set) {
        const long r = GetDisplayVersion(&m_run.version.old, &m_run.version.hadOld);
        if (r != plat::kRegOk)
            s = FailRegistry(r, "DisplayVersion cannot be read from the registry");
    }
    if (s == eslErrSuccess && kit::AllocationFailures() != failures)
        s = Fail(FailureKind::OutOfMemory, m_run.root, "out of memory while preparing the patch");
    if (s == eslErrSuccess && CancelRequested())
        s = Fail(FailureKind::Interrupted, std::string(), kInterruptedText);
    if (s != eslErrSuccess)
        return s;
    if (!stage) {
        archive::ArchiveWalker walker(m_archive);
        Stager verify(*this, m_run, walker, false);
        if (walker.Walk(verify) != eslErrSuccess)
            return m_run.cause.kind == FailureKind::None
                       ? Fail(m_run.root + walker.ProblemPath() + ": " + walker.ProblemText())
                       : eslErrGeneral;
        return eslErrSuccess;
    }
    return StageAll();
}

QSLStatus CPatchCore::PlanTree(const EString& targetDir)
{
    m_run.root = targetDir.GetString();
    for (char c : m_run.root)
        if (static_cast<unsigned char>(c) < 0x20)
            return Fail(m_run.root + ": the installation path holds a control character");
    std::unique_ptr<Level> root(new Level);
    root->dir = m_run.root;
    m_run.levels.push_back(std::move(root));
    Planner planner(*this, m_run);
    archive::ArchiveWalker walker(m_archive);
    if (walker.Walk(planner) != eslErrSuccess && m_run.cause.kind == FailureKind::None)
        return Fail(m_run.root + walker.ProblemPath() + ": " + walker.ProblemText());
    return m_run.cause.kind == FailureKind::None ? eslErrSuccess : eslErrGeneral;
}

QSLStatus CPatchCore::CheckTargets()
{
    // Every level and every target is looked at in one pass.
    std::vector<std::string> paths;
    paths.reserve(m_run.levels.size() + m_run.plan.size());
    for (const std::unique_ptr<Level>& level : m_run.levels)
        paths.push_back(level->dir);
    for (const PlannedFile& f : m_run.plan)
        paths.push_back(f.target);
    const std::vector<plat::PathKind> kinds = plat::PathKinds(paths);
    // Directories are not created: one that a file goes to must be there already, so the
    // patch fails now, before anything is written, rather than halfway.
    for (std::size_t i = 0; i < m_run.levels.size(); ++i) {
        Level& level = *m_run.levels[i];
        level.exists = kinds[i] == plat::PathKind::Directory;
        if (!level.exists && !level.files.empty())
            return Fail(level.dir + (kinds[i] == plat::PathKind::File ? ": is not a directory"
                                                                      : ": the target directory does not exist"));
    }
    for (std::size_t i = 0; i < m_run.plan.size(); ++i) {
        const plat::PathKind kind = kinds[m_run.levels.size() + i];
        m_run.plan[i].replaces = kind != plat::PathKind::None;
        if (kind == plat::PathKind::Directory)
            return Fail(m_run.plan[i].target + ": a directory stands where this file goes");
    }
    return eslErrSuccess;
}

QSLStatus CPatchCore::ReadLogImage(const std::string& path, EInstallLog& log, bool* present)
{
    *present = false;
    if (!plat::PathExists(path.c_str()))
        return eslErrSuccess;
    // The log is read whole into memory first, so that a failing disk (an error outcome:
    // nothing changes) is told apart from a log whose content does not read back (left as
    // it is, with the new files unrecorded). A log that is there but cannot be opened is
    // an error too: installing files that the uninstaller never learns of loses records.
    ERawFile file;
    if (file.Open(path.c_str(), modeRead | shareRead) != eslErrSuccess) {
        const plat::FileError why = plat::LastFileError();
        const std::string words = ReasonWords(why);
        return Fail(KindOf(why), path,
                    "the install log cannot be opened" + (words.empty() ? std::string() : ": " + words));
    }
    std::uint64_t length = file.GetLargeLength();
    if (length > kMaxLogBytes)
        return Fail(path + ": the install log is larger than any this patch reads");
    EMemoryFile image;
    if (image.Create(std::uint32_t(length)) != eslErrSuccess)
        return Fail(path + ": out of memory while reading the install log");
    std::uint64_t total = 0;
    for (;;) {
        std::uint32_t got = file.Read(m_buffer, 0x10000);
        if (got && image.Write(m_buffer, got) != got)
            return Fail(path + ": out of memory while reading the install log");
        total += got;
        if (got < 0x10000)
            break;
    }
    if (total != length)
        return Fail(path + ": the install log cannot be read");
    image.Seek(0, FromBegin);
    *present = true;
    if (log.ReadLog(image) != eslErrSuccess) {
        // Memory that ran out is a failure, not a log to pass over: its records would be lost.
        if (log.GetProblem() == EInstallLog::Problem::OutOfMemory)
            return Fail(path + ": out of memory while reading the install log");
        m_run.notes.push_back(path + ": " + EInstallLog::ProblemText(log.GetProblem()) +
                              "; left as it is, the new files are not recorded in it");
        *present = false;
    }
    return eslErrSuccess;
}

QSLStatus CPatchCore::ReadLogs()
{
    for (const std::unique_ptr<Level>& level : m_run.levels) {
        if (!level->exists)
            continue;
        EString logPath = JoinPath(EString(level->dir.c_str()), kInstallLogName);
        level->logPath = logPath.GetString();
        EInstallLog log;
        bool present = false;
        QSLStatus read = ReadLogImage(level->logPath, log, &present);
        if (read != eslErrSuccess)
            return read;
        if (!present)
            continue;  // no log in this directory: its files are installed unrecorded
        EWideString wideDir(EString(level->dir.c_str()));
        if (wideDir.GetLength() && wideDir[wideDir.GetLength() - 1] == u'\\')
            wideDir.SetLength(wideDir.GetLength() - 1);
        // A path or record that came out short because memory ran out is never taken for a
        // whole one: any failed kit-heap request while the log is rebuilt fails the patch.
        const std::uint64_t failures = kit::AllocationFailures();
        EDescription* node = log.FindDirectory(wideDir.GetString());
        if (!node && log.GetProblem() == EInstallLog::Problem::OutOfMemory)
            return Fail(level->logPath + ": out of memory while searching the install log");
        for (std::size_t k = 0; node && k < level->files.size(); ++k) {
            if (!log.AddFileRecord(node, EWideString(level->names[k].c_str()).GetString()))
                return Fail(level->logPath + ": out of memory while recording a file in the install log");
            m_run.plan[level->files[k]].log = level->logPath;
        }
        // The new log is built in memory, so that every byte of it is known before it
        // replaces the old one.
        EMemoryFile image;
        if (image.Create(0x10000) != eslErrSuccess)
            return Fail(level->logPath + ": out of memory while rebuilding the install log");
        if (log.WriteLog(image) != eslErrSuccess || image.GetLength() == 0 ||
            kit::AllocationFailures() != failures)
            return Fail(level->logPath + ": the install log cannot be rebuilt");
        level->logImage.assign(reinterpret_cast<const char*>(image.GetData()), image.GetLength());
        level->logRewritten = true;
    }
    return eslErrSuccess;
}

// The name of the reserved form with the given number: the prefix and the number in base 36.
static std::string ReservedName(const std::string& dir, std::uint32_t n)
{
    std::string digits;
    do {
        digits.insert(digits.begin(), kDigits[n % 36]);
        n /= 36;
    } while (n);
    return dir + kReservedPrefix + digits;
}

QSLStatus CPatchCore::StageAll()
{
    // Each file takes a staging name and, when it replaces one, a backup name; each log that
    // is rewritten takes both.
    struct Request
    {
        Level* level;
        std::string* name;
    };
    m_run.replacements.resize(m_run.plan.size());
    for (const std::unique_ptr<Level>& level : m_run.levels)
        if (level->logRewritten)
            m_run.replacements.emplace_back();
    std::vector<Request> pending;
    std::size_t logSlot = m_run.plan.size();
    const std::string logName = Folded(kInstallLogName);
    for (std::size_t i = 0; i < m_run.plan.size(); ++i) {
        Level* level = m_run.levels[m_run.planLevel[i]].get();
        Replacement& r = m_run.replacements[i];
        r.target = m_run.plan[i].target;
        // A file whose name was free is made in place, unless its name is also the target
        // of its level's log (a log that appeared after the look): every target made in
        // place must be named once, so that undoing it cannot remove another's file.
        if (!m_run.plan[i].replaces && !(level->logRewritten && Folded(m_run.plan[i].name.c_str()) == logName)) {
            r.staging = r.target;
            continue;
        }
        pending.push_back({level, &r.staging});
        if (m_run.plan[i].replaces)
            pending.push_back({level, &r.backup});
    }
    for (const std::unique_ptr<Level>& level : m_run.levels) {
        if (!level->logRewritten)
            continue;
        Replacement& r = m_run.replacements[logSlot++];
        r.target = level->logPath;
        pending.push_back({level.get(), &r.staging});
        pending.push_back({level.get(), &r.backup});
    }
    // Every name is the next one of its level's counter that is free in the directory, in
    // the order of the requests. The candidates of all requests are looked at in one pass;
    // a level whose candidate was taken hands its free ones to its requests in order, and
    // the requests left over take the next candidates in another pass.
    while (!pending.empty()) {
        std::vector<std::string> names;
        names.reserve(pending.size());
        for (const Request& q : pending)
            names.push_back(ReservedName(q.level->dir, q.level->nextName++));
        const std::vector<plat::PathKind> kinds = plat::PathKinds(names);
        std::map<const Level*, std::vector<std::size_t>> freeOf;  // free candidates, in order
        for (std::size_t i = 0; i < names.size(); ++i)
            if (kinds[i] == plat::PathKind::None)
                freeOf[pending[i].level].push_back(i);
        std::map<const Level*, std::size_t> used;
        std::vector<Request> left;
        for (const Request& q : pending) {
            const std::vector<std::size_t>& free = freeOf[q.level];
            std::size_t& k = used[q.level];
            if (k < free.size())
                *q.name = names[free[k++]];
            else
                left.push_back(q);
        }
        pending.swap(left);
    }
    // The journal lists every staging file and every file made in place before the first is
    // made, so that a run that is cut short anywhere from here on leaves nothing the next run
    // cannot clean up.
    m_run.made.assign(m_run.replacements.size(), false);
    m_run.journal.reset(new Journal);
    if (m_run.journal->Create(m_run.root + kJournalName, m_run.replacements, m_run.version, m_durable) !=
        eslErrSuccess) {
        FailJournal();
        m_run.journal.reset();
        return eslErrGeneral;
    }
    archive::ArchiveWalker walker(m_archive);
    Stager stager(*this, m_run, walker, true);
    m_run.copier.reset();
    m_run.jobFiles.clear();
    m_run.copyThreadsNow = CopyThreads();
    m_run.decoder.reset();
    m_run.decodeFiles.clear();
    m_run.decodeThreadsNow = DecodeThreads();
    QSLStatus s = walker.Walk(stager);
    if (s != eslErrSuccess && m_run.cause.kind == FailureKind::None)
        Fail(m_run.root + walker.ProblemPath() + ": " + walker.ProblemText());
    // The raw entries handed to other threads are all made (or, after a failure, given up)
    // before anything else happens.
    const QSLStatus copied = CopyJobs(s != eslErrSuccess);
    if (s == eslErrSuccess)
        s = copied;
    std::size_t logAt = m_run.plan.size();
    for (const std::unique_ptr<Level>& level : m_run.levels) {
        if (s != eslErrSuccess || !level->logRewritten)
            continue;
        const std::size_t slot = logAt++;
        ERawFile out;
        bool ok = out.Open(m_run.replacements[slot].staging.c_str(), modeCreate | modeExclusive | modeWrite) ==
                  eslErrSuccess;
        m_run.made[slot] = ok;
        ok = ok && out.Write(level->logImage.data(), std::uint32_t(level->logImage.size())) == level->logImage.size() &&
             (!m_durable || out.BeginFlush() == eslErrSuccess);
        out.Close();
        if (!ok) {
            const plat::FileError why = plat::LastFileError();
            const std::string words = ReasonWords(why);
            s = Fail(KindOf(why), level->logPath,
                     "cannot write the new install log" + (words.empty() ? std::string() : ": " + words));
        }
    }
    if (s != eslErrSuccess) {
        DiscardStaging();
        return eslErrGeneral;
    }
    return eslErrSuccess;
}

void CPatchCore::DiscardStaging()
{
    if (!m_run.journal)
        return;
    // Only the files this run made go: a name that was free when the journal was written may
    // have been taken by another program since (the exclusive create then failed), and the
    // walk made nothing after the entry that failed. A staging file that cannot be removed
    // keeps the journal, and the next run removes it.
    std::vector<Replacement> made;
    for (std::size_t i = 0; i < m_run.replacements.size(); ++i)
        if (m_run.made[i])
            made.push_back(m_run.replacements[i]);
    if (!RollBack(made, JournalStage::Listed, m_durable) || !m_run.journal->Remove())
        m_run.notes.push_back(m_run.root + kJournalName +
                              ": some staging files could not be removed yet; the next run removes them");
    m_run.journal.reset();
}

}  // namespace app
