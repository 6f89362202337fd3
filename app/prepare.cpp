// The prepare phase of a patch: every check, every install log read and rebuilt, every
// entry decoded into a staging file beside its target (or, for a free name, into a new file
// under that name), and nothing the game uses touched.
#include "app/entryname.h"
#include "app/installlog.h"
#include "app/patchcore.h"
#include "app/texts.h"
#include "archive/encodetypes.h"
#include "file/memoryfile.h"
#include "kit/memory.h"
#include "platform/file.h"
#include "platform/registry.h"

#include <map>
#include <set>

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
    Planner(CPatchCore& core, RunState& run, const archive::ArchiveWalker& walker)
        : m_core(core), m_run(run), m_walker(walker)
    {
        m_stack.push_back(0);
        m_seen.emplace_back();
    }
    archive::WalkAction OnFile(const QRISAArchive::FILE_INFO& e, const std::string& path) override
    {
        if (!Accept(e, path) || !TakeCandidates(e, path))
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
        if (!m_pending.empty()) {
            FailTwice(path);
            return archive::WalkAction::Stop;
        }
        if (!Accept(e, path))
            return archive::WalkAction::Stop;
        std::unique_ptr<Level> level(new Level);
        level->dir = m_run.levels[m_stack.back()]->dir + e.GetName() + "\\";
        level->name = e.GetName();
        level->parent = m_stack.back();
        m_stack.push_back(m_run.levels.size());
        m_run.levels.push_back(std::move(level));
        m_seen.emplace_back();
        return archive::WalkAction::Continue;
    }
    // The archive keeps the last of equal names. The patch takes them only as the entries of
    // one file: deltas against several installed versions, and at most one whole copy.
    archive::WalkAction OnHidden(const QRISAArchive::FILE_INFO& e, const std::string& path) override
    {
        if (e.IsDirectory() || !IsSafeEntryName(e.GetName(), e.dwFileNameLength) ||
            (!m_pending.empty() && m_pendingName != e.GetName())) {
            FailTwice(m_pending.empty() ? path : m_pendingPath);
            return archive::WalkAction::Stop;
        }
        RunState::Candidate c;
        if (!Describe(e, path, &c))
            return archive::WalkAction::Stop;
        if (m_pending.empty())
            m_pendingPath = path;
        m_pendingName = e.GetName();
        m_pending.push_back(c);
        return archive::WalkAction::Continue;
    }
    void OnLeave() override
    {
        m_stack.pop_back();
        m_seen.pop_back();
    }

private:
    // A file's entry as a candidate: a delta names the installed file it applies to.
    bool Describe(const QRISAArchive::FILE_INFO& e, const std::string& path, RunState::Candidate* c)
    {
        c->entry = m_walker.EntryIndex();
        c->delta = e.dwEncodeType == archive::kEncodeDelta;
        if (c->delta && !archive::ReadBaseFingerprint(e.ptrExtraInfo, e.dwExtraInfoBytes, &c->base)) {
            m_core.Fail(FailureKind::Damaged, m_run.root + path,
                        "the payload's delta entry does not name the file it applies to (it is damaged)");
            return false;
        }
        // What a delta makes is known only by its digest: a patch without a manifest has none.
        if (c->delta && !m_core.m_manifest.Present()) {
            m_core.Fail(FailureKind::General, m_run.root + path,
                        "the payload holds a delta entry, but the patch has no manifest to check what it makes");
            return false;
        }
        return true;
    }
    // The entries of the planned file e, when it has more than one or is a delta; they
    // must all make the same file (one size), with at most one whole copy among them and
    // no two deltas for one installed version.
    bool TakeCandidates(const QRISAArchive::FILE_INFO& e, const std::string& path)
    {
        RunState::Candidate last;
        if (!m_pending.empty() && m_pendingName != e.GetName()) {
            FailTwice(m_pendingPath);
            return false;
        }
        if (!Describe(e, path, &last))
            return false;
        std::vector<RunState::Candidate> all;
        all.swap(m_pending);
        all.push_back(last);
        std::size_t whole = 0;
        for (std::size_t k = 0; k < all.size(); ++k) {
            whole += !all[k].delta;
            for (std::size_t j = 0; j < k; ++j)
                if (all[j].delta && all[k].delta && all[j].base == all[k].base)
                    whole = 2;
        }
        if (whole > 1) {
            FailTwice(all.size() > 1 ? m_pendingPath : path);
            return false;
        }
        if (all.size() > 1) {
            const QRISAArchive::EDirectory* dir = m_core.m_archive.GetCurrentDirectory();
            for (const RunState::Candidate& c : all) {
                const QRISAArchive::FILE_INFO* info = dir ? dir->GetInfo(c.entry) : nullptr;
                if (!info || info->nBytes != e.nBytes) {
                    m_core.Fail(FailureKind::Damaged, m_run.root + path,
                                "the payload's entries of this file do not agree on its size (it is damaged)");
                    return false;
                }
            }
        }
        m_run.candidates.resize(m_run.plan.size() + 1);
        if (all.size() > 1 || all.front().delta)
            m_run.candidates.back().swap(all);
        return true;
    }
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
    const archive::ArchiveWalker& m_walker;
    std::vector<std::size_t> m_stack;  // level index of each open directory
    std::vector<EntryNameSet> m_seen;  // the names of each open directory
    // The entries passed over so far that share the next one's name.
    std::vector<RunState::Candidate> m_pending;
    std::string m_pendingName;
    std::string m_pendingPath;  // the first of them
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
        // A file held as several entries takes the one chosen for the installed file, on this
        // thread.
        const RunState::Candidate* chosen = i < m_run.chosen.size() ? m_run.chosen[i] : nullptr;
        // An encoded entry that decodes alone goes to the decode pool, whose threads make its
        // file while the walk goes on.
        bool taken = false;
        if (m_stage && !chosen && m_core.HandToDecoders(e, m_walker.EntryIndex(), i, &taken) != eslErrSuccess)
            return archive::WalkAction::Stop;
        if (taken)
            return archive::WalkAction::Continue;
        // The walked entry itself is opened: no search by name, and of names equal by the
        // archive's comparison the one planned, not another of them (or the one chosen).
        const std::uint32_t entry = chosen ? chosen->entry : m_walker.EntryIndex();
        const bool delta = chosen && chosen->delta;
        // A delta is decoded from the installed file, opened so that the game may still read
        // it, and read at positions while the entry is decoded.
        ERawFile installed;
        std::unique_ptr<archive::FileDeltaBase> base;
        if (delta) {
            if (installed.Open(target.c_str(), modeRead | shareRead) != eslErrSuccess) {
                const plat::FileError why = plat::LastFileError();
                m_core.Fail(KindOf(why), target,
                            "cannot be read to apply the patch's changes to it" +
                                (ReasonWords(why).empty() ? std::string() : ": " + ReasonWords(why)));
                return archive::WalkAction::Stop;
            }
            base.reset(new archive::FileDeltaBase(&installed));
        }
        struct BaseGiven
        {
            QRISAArchive& archive;
            ~BaseGiven() { archive.SetDeltaBase(nullptr); }
        } given{m_core.m_archive};
        m_core.m_archive.SetDeltaBase(base.get());
        // An entry whose decoding found no memory is not damaged: the run is out of memory.
        const std::uint64_t failures = kit::AllocationFailures();
        if (m_core.m_archive.OpenFileEntryAt(entry, nullptr, 1) != eslErrSuccess) {
            if (kit::AllocationFailures() != failures)
                m_core.Fail(FailureKind::OutOfMemory, target, "out of memory while opening the payload entry");
            else if (delta)
                m_core.Fail(FailureKind::Damaged, target, "the payload's delta entry cannot be opened (it is damaged)");
            else
                m_core.Fail(target + ": the payload entry cannot be opened");
            return archive::WalkAction::Stop;
        }
        if (m_stage && m_core.m_ui)
            m_core.m_ui->OnFile(target.c_str());
        QSLStatus s = !m_stage ? m_core.VerifyEntry(e, i) : delta ? m_core.StageDelta(e, i) : m_core.CopyEntry(e, i);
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
        s = PlanRemovals();
    if (s == eslErrSuccess)
        s = CheckPlanAgainstManifest();
    if (s == eslErrSuccess)
        s = CheckTargets();
    if (s == eslErrSuccess)
        s = ChooseCandidates();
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
    archive::ArchiveWalker walker(m_archive);
    Planner planner(*this, m_run, walker);
    if (walker.Walk(planner) != eslErrSuccess && m_run.cause.kind == FailureKind::None)
        return Fail(m_run.root + walker.ProblemPath() + ": " + walker.ProblemText());
    return m_run.cause.kind == FailureKind::None ? eslErrSuccess : eslErrGeneral;
}

namespace {

// A directory's path without its final '\', as the install log and the file calls take it.
std::string WithoutSlash(const std::string& dir)
{
    return !dir.empty() && dir.back() == '\\' ? dir.substr(0, dir.size() - 1) : dir;
}

// The message of a patch that would turn a file into a directory, or a directory into a file.
const char kKindChange[] =
    "the new version has a directory where this file was, or a file where this directory was; the patch cannot make "
    "that change, so nothing was changed (remove it by hand, then run the patch again)";

}  // namespace

QSLStatus CPatchCore::PlanRemovals()
{
    if (!m_manifest.Present() || m_manifest.Get().removals.empty())
        return eslErrSuccess;
    // Levels and planned files by the key under which Windows names them.
    std::map<std::u16string, std::size_t> levelOf;
    std::vector<std::u16string> keys(m_run.levels.size());
    for (std::size_t i = 0; i < m_run.levels.size(); ++i) {
        const Level& level = *m_run.levels[i];
        if (level.parent != SIZE_MAX)
            keys[i] = keys[level.parent] + EntryNameKey(level.name.c_str()) + u"\\";
        levelOf.emplace(keys[i], i);
    }
    std::set<std::u16string> written, removed;
    for (std::size_t i = 0; i < m_run.plan.size(); ++i)
        written.insert(keys[m_run.planLevel[i]] + EntryNameKey(m_run.plan[i].name.c_str()));
    const std::u16string logKey = EntryNameKey(kInstallLogName);
    for (const std::string& path : m_manifest.Get().removals) {
        // Each name on the way must be one the patch could have written itself.
        std::vector<std::string> names;
        for (std::size_t at = 0;;) {
            const std::size_t cut = path.find('\\', at);
            names.push_back(path.substr(at, cut == std::string::npos ? std::string::npos : cut - at));
            if (cut == std::string::npos)
                break;
            at = cut + 1;
        }
        bool safe = true;
        for (const std::string& n : names)
            safe = safe && IsSafeEntryName(n.c_str());
        if (!safe || EntryNameKey(names.back().c_str()) == logKey)
            return Fail(m_run.root + path + ": the manifest names a file to remove that is not a safe file name");
        std::size_t level = 0;
        std::u16string key;
        for (std::size_t k = 0; k + 1 < names.size(); ++k) {
            key += EntryNameKey(names[k].c_str()) + u"\\";
            auto it = levelOf.find(key);
            if (it == levelOf.end()) {
                std::unique_ptr<Level> added(new Level);
                added->dir = m_run.levels[level]->dir + names[k] + "\\";
                added->name = names[k];
                added->parent = level;
                added->fromArchive = false;
                it = levelOf.emplace(key, m_run.levels.size()).first;
                m_run.levels.push_back(std::move(added));
            }
            level = it->second;
        }
        key += EntryNameKey(names.back().c_str());
        // A file the new version has under the same name (in another letter case, say) is
        // replaced, not removed; a removal listed twice is one.
        if (written.count(key) || !removed.insert(key).second)
            continue;
        PlannedRemoval r;
        r.target = m_run.levels[level]->dir + names.back();
        m_run.removals.push_back(std::move(r));
        m_run.removalLevel.push_back(level);
    }
    return eslErrSuccess;
}

QSLStatus CPatchCore::CheckTargets()
{
    // Every level, every target and every removal is looked at in one pass.
    std::vector<std::string> paths;
    paths.reserve(m_run.levels.size() + m_run.plan.size() + m_run.removals.size());
    // A directory is looked at without its final separator: with it, Windows calls a file
    // there nothing at all.
    for (const std::unique_ptr<Level>& level : m_run.levels)
        paths.push_back(level->parent == SIZE_MAX ? level->dir : WithoutSlash(level->dir));
    for (const PlannedFile& f : m_run.plan)
        paths.push_back(f.target);
    for (const PlannedRemoval& r : m_run.removals)
        paths.push_back(r.target);
    const std::vector<plat::PathKind> kinds = plat::PathKinds(paths);
    const std::size_t planAt = m_run.levels.size(), removalsAt = planAt + m_run.plan.size();
    // Whether the file at path is one the patch removes (a file that becomes a directory).
    auto removes = [&](const std::string& path) {
        for (std::size_t k = 0; k < m_run.removals.size(); ++k)
            if (kinds[removalsAt + k] == plat::PathKind::File &&
                EntryNameKey(m_run.removals[k].target.c_str()) == EntryNameKey(path.c_str()))
                return true;
        return false;
    };
    // A directory the new version adds is made during prepare (below a directory that is
    // there or made before it); a file that stands where one goes fails the patch now,
    // before anything is written.
    for (std::size_t i = 0; i < m_run.levels.size(); ++i) {
        Level& level = *m_run.levels[i];
        level.exists = kinds[i] == plat::PathKind::Directory;
        // The installation directory itself is never made.
        const bool parentThere = level.parent != SIZE_MAX &&
                                 (m_run.levels[level.parent]->exists || m_run.levels[level.parent]->create);
        level.create = !level.exists && level.fromArchive && parentThere && kinds[i] == plat::PathKind::None;
        if (kinds[i] == plat::PathKind::File && level.fromArchive) {
            const std::string dir = WithoutSlash(level.dir);
            return Fail(dir + ": " + (removes(dir) ? kKindChange : "is not a directory"));
        }
        if (!level.exists && !level.create && level.fromArchive)
            return Fail(level.dir + ": the target directory does not exist");
    }
    m_run.directories.clear();
    for (const std::unique_ptr<Level>& level : m_run.levels)
        if (level->create)
            m_run.directories.push_back(WithoutSlash(level->dir));
    for (std::size_t i = 0; i < m_run.plan.size(); ++i) {
        const plat::PathKind kind = kinds[planAt + i];
        m_run.plan[i].replaces = kind != plat::PathKind::None;
        if (kind != plat::PathKind::Directory)
            continue;
        // A directory whose files the patch removes, where the new version has a file.
        const std::string dir = m_run.plan[i].target + "\\";
        bool emptied = false;
        for (const PlannedRemoval& r : m_run.removals)
            emptied = emptied || EntryNameKey(r.target.substr(0, dir.size()).c_str()) == EntryNameKey(dir.c_str());
        return Fail(m_run.plan[i].target + ": " + (emptied ? kKindChange : "a directory stands where this file goes"));
    }
    // Only files that are there are removed; a name that is gone already needs nothing.
    std::vector<PlannedRemoval> removals;
    std::vector<std::size_t> removalLevel;
    for (std::size_t k = 0; k < m_run.removals.size(); ++k) {
        const plat::PathKind kind = kinds[removalsAt + k];
        if (kind == plat::PathKind::Directory)
            return Fail(m_run.removals[k].target + ": the patch removes this file, but a directory stands there");
        if (kind == plat::PathKind::None)
            continue;
        removals.push_back(m_run.removals[k]);
        removalLevel.push_back(m_run.removalLevel[k]);
    }
    m_run.removals.swap(removals);
    m_run.removalLevel.swap(removalLevel);
    return eslErrSuccess;
}

QSLStatus CPatchCore::ChooseCandidates()
{
    m_run.candidates.resize(m_run.plan.size());
    m_run.chosen.assign(m_run.plan.size(), nullptr);
    for (std::size_t i = 0; i < m_run.plan.size(); ++i) {
        const std::vector<RunState::Candidate>& all = m_run.candidates[i];
        if (all.empty())
            continue;
        const std::string& target = m_run.plan[i].target;
        // The installed file as the deltas name their bases: its length and SHA-256.
        bool known = false;
        archive::BaseFingerprint installed;
        if (m_run.plan[i].replaces) {
            ERawFile file;
            if (file.Open(target.c_str(), modeRead | shareRead) != eslErrSuccess) {
                const plat::FileError why = plat::LastFileError();
                const std::string words = ReasonWords(why);
                return Fail(KindOf(why), target,
                            "cannot be read to choose the patch's data for it" +
                                (words.empty() ? std::string() : ": " + words));
            }
            archive::FileDeltaBase base(&file);
            const std::uint64_t failures = kit::AllocationFailures();
            if (!archive::FingerprintOf(base, &installed))
                return kit::AllocationFailures() != failures
                           ? Fail(FailureKind::OutOfMemory, target, "out of memory while reading the installed file")
                           : Fail(FailureKind::General, target, "cannot be read to choose the patch's data for it");
            known = true;
        }
        const RunState::Candidate* whole = nullptr;
        for (const RunState::Candidate& c : all) {
            if (!c.delta)
                whole = &c;
            else if (known && c.base == installed && !m_run.chosen[i])
                m_run.chosen[i] = &c;
        }
        // A file the player changed, or of a version no delta is for, takes the whole copy.
        if (!m_run.chosen[i])
            m_run.chosen[i] = whole;
        if (m_run.chosen[i])
            continue;
        m_checkMessage = WrongVersionMessage(GetInstalledVersion(), m_manifest.ExpectedVersions(), target);
        return Fail(FailureKind::WrongVersion, target,
                    known ? "the installed file is not one of the versions this patch applies to, and the patch "
                            "carries no whole copy of it"
                          : "the file is missing, and the patch carries only changes to it, no whole copy");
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
    // A path or record that came out short because memory ran out is never taken for a
    // whole one: any failed kit-heap request while the logs are rebuilt fails the patch.
    const std::uint64_t failures = kit::AllocationFailures();
    const std::size_t count = m_run.levels.size();
    std::vector<std::unique_ptr<EInstallLog>> logs(count);  // each level's own log, when read
    std::vector<EDescription*> nodes(count, nullptr);       // the element that records a level
    std::vector<std::size_t> owner(count, SIZE_MAX);        // the level whose log holds it
    for (std::size_t i = 0; i < count; ++i) {
        Level& level = *m_run.levels[i];
        if (!level.exists)
            continue;
        EString logPath = JoinPath(EString(level.dir.c_str()), kInstallLogName);
        level.logPath = logPath.GetString();
        std::unique_ptr<EInstallLog> log(new EInstallLog);  // the kit's operator new: null without memory
        if (!log)
            return Fail(FailureKind::OutOfMemory, level.logPath, "out of memory while reading the install log");
        bool present = false;
        QSLStatus read = ReadLogImage(level.logPath, *log, &present);
        if (read != eslErrSuccess)
            return read;
        if (!present)
            continue;  // no log in this directory: its files are installed unrecorded
        nodes[i] = log->FindDirectory(EWideString(EString(WithoutSlash(level.dir).c_str())).GetString());
        if (!nodes[i] && log->GetProblem() == EInstallLog::Problem::OutOfMemory)
            return Fail(level.logPath + ": out of memory while searching the install log");
        owner[i] = i;
        logs[i] = std::move(log);
    }
    // A directory the patch makes is recorded in the log of the nearest directory above it
    // that has one, as a directory element of its own under that directory's element (its
    // path relative to it), so that an uninstaller removes the directory and its files.
    for (std::size_t i = 0; i < count; ++i) {
        const Level& level = *m_run.levels[i];
        if (!level.create)
            continue;
        std::string relative = level.name;
        std::size_t above = level.parent;
        for (; above != SIZE_MAX && !nodes[above]; above = m_run.levels[above]->parent)
            relative = m_run.levels[above]->name + "\\" + relative;
        if (above == SIZE_MAX)
            continue;
        EInstallLog& log = *logs[owner[above]];
        EDescription* node = log.FindDirectory(EWideString(EString(WithoutSlash(level.dir).c_str())).GetString());
        if (!node)
            node = log.AddDirectoryRecord(nodes[above], EWideString(EString(relative.c_str())).GetString());
        if (!node)
            return Fail(m_run.levels[owner[above]]->logPath +
                        ": out of memory while recording a directory in the install log");
        nodes[i] = node;
        owner[i] = owner[above];
    }
    for (std::size_t i = 0; i < count; ++i) {
        const Level& level = *m_run.levels[i];
        for (std::size_t k = 0; nodes[i] && k < level.files.size(); ++k) {
            if (!logs[owner[i]]->AddFileRecord(nodes[i], EWideString(level.names[k].c_str()).GetString()))
                return Fail(m_run.levels[owner[i]]->logPath +
                            ": out of memory while recording a file in the install log");
            m_run.plan[level.files[k]].log = m_run.levels[owner[i]]->logPath;
        }
    }
    // A removed file's records go from the logs of its directory and of every one above it.
    std::vector<bool> changed(count, false);
    for (std::size_t k = 0; k < m_run.removals.size(); ++k) {
        const Level& level = *m_run.levels[m_run.removalLevel[k]];
        const EWideString dir(EString(WithoutSlash(level.dir).c_str()));
        const EWideString name(EString(m_run.removals[k].target.substr(level.dir.size()).c_str()));
        for (std::size_t p = m_run.removalLevel[k]; p != SIZE_MAX; p = m_run.levels[p]->parent) {
            if (!logs[p])
                continue;
            EDescription* node = logs[p]->FindDirectory(dir.GetString());
            if (node && logs[p]->RemoveFileRecord(node, name.GetString()) > 0) {
                changed[p] = true;
                if (m_run.removals[k].log.empty())
                    m_run.removals[k].log = m_run.levels[p]->logPath;
            }
        }
    }
    if (kit::AllocationFailures() != failures)
        return Fail(m_run.root + ": out of memory while rebuilding the install logs");
    // Each new log is built in memory, so that every byte of it is known before it replaces
    // the old one. The log of every level of the archive is rewritten; one of a directory
    // only removals are in when it changed.
    for (std::size_t i = 0; i < count; ++i) {
        Level& level = *m_run.levels[i];
        if (!logs[i] || (!level.fromArchive && !changed[i]))
            continue;
        EMemoryFile image;
        if (image.Create(0x10000) != eslErrSuccess)
            return Fail(level.logPath + ": out of memory while rebuilding the install log");
        if (logs[i]->WriteLog(image) != eslErrSuccess || image.GetLength() == 0 ||
            kit::AllocationFailures() != failures)
            return Fail(level.logPath + ": the install log cannot be rebuilt");
        level.logImage.assign(reinterpret_cast<const char*>(image.GetData()), image.GetLength());
        level.logRewritten = true;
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
    const std::size_t removalsAt = m_run.replacements.size();
    m_run.replacements.resize(removalsAt + m_run.removals.size());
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
    // A removed file only takes a backup name, which it moves to at the commit.
    for (std::size_t k = 0; k < m_run.removals.size(); ++k) {
        Replacement& r = m_run.replacements[removalsAt + k];
        r.target = m_run.removals[k].target;
        pending.push_back({m_run.levels[m_run.removalLevel[k]].get(), &r.backup});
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
    // The journal lists every staging file, every file made in place and every directory
    // made before the first is made, so that a run that is cut short anywhere from here on
    // leaves nothing the next run cannot clean up.
    m_run.made.assign(m_run.replacements.size(), false);
    m_run.journal.reset(new Journal);
    if (m_run.journal->Create(m_run.root + kJournalName, m_run.replacements, m_run.directories, m_run.version,
                              m_durable) != eslErrSuccess) {
        FailJournal();
        m_run.journal.reset();
        return eslErrGeneral;
    }
    // The new directories, parents first; the files made in them are new names the old game
    // does not know, as is the directory itself.
    m_run.directoriesMade = 0;
    for (const std::string& dir : m_run.directories) {
        if (!plat::MakeDirectory(dir.c_str())) {
            const plat::FileError why = plat::LastFileError();
            const std::string words = ReasonWords(why);
            Fail(KindOf(why), dir, "the new directory cannot be made" + (words.empty() ? std::string() : ": " + words));
            DiscardStaging();
            return eslErrGeneral;
        }
        ++m_run.directoriesMade;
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
    const std::vector<std::string> dirs(m_run.directories.begin(),
                                        m_run.directories.begin() + std::ptrdiff_t(m_run.directoriesMade));
    const bool back = RollBack(made, JournalStage::Listed, m_durable);
    if (back)
        RemoveMadeDirectories(dirs);
    if (!back || !m_run.journal->Remove())
        m_run.notes.push_back(m_run.root + kJournalName +
                              ": some staging files could not be removed yet; the next run removes them");
    m_run.journal.reset();
}

}  // namespace app
