// The patch journal: its text form, and undoing or finishing an interrupted patch from it.
//
// The journal is narrow (code page 932) text, one line per item, each ending in '\n':
//   LUMIPATCH JOURNAL 2
//   R <target> TAB <staging> TAB <backup, empty without an old file>   (one per replacement)
//   M <directory>   (one per directory the patch makes, parents first, after the records)
//   V <version> TAB <=old version, or - without one>   (at most one, after the records)
//   end          the list is complete; staging begins only after this line is on disk
//   renaming     targets are about to move
//   committed    every target holds its new file
// Only complete lines count: a line cut short by an interruption is as if never written.
// A record whose staging is its target is a new file written straight under its name. That
// form came with version 2: a program that knows only version 1 would take such a file for a
// staging file left over and remove it from a committed patch, so it must refuse the journal
// instead. Version 1 journals (which never hold that form) are read as they were. The V line
// (the uninstall entry's DisplayVersion, written with the files) is refused by a program that
// does not know it, as every unknown line is; a journal without it recovers the files alone.
// The same holds for the M lines and for an R record with an empty staging field (a file the
// patch removes, moved to its backup at the commit): a program that knows neither refuses
// the journal, because its record check demands a staging name, rather than misread it.
#include "app/journal.h"

#include "platform/file.h"

#include <algorithm>

namespace app {

const char kReservedPrefix[] = "~$";
const char kJournalName[] = "~$lumi.jnl";
const char kLockName[] = "~$lumi.lck";

namespace {

const char kHeader[] = "LUMIPATCH JOURNAL 2";
const char kHeaderVersion1[] = "LUMIPATCH JOURNAL 1";
// A journal longer than this is not one of ours.
constexpr std::uint64_t kMaxJournalBytes = 64u << 20;

struct StageMark
{
    JournalStage stage;
    const char* line;
};
const StageMark kMarks[] = {
    {JournalStage::Listed, "end"},
    {JournalStage::Renaming, "renaming"},
    {JournalStage::Committed, "committed"},
};

bool Exists(const std::string& path) { return !path.empty() && plat::PathExists(path.c_str()); }

// Splits "a\tb\tc" into three fields.
bool SplitRecord(const std::string& line, Replacement& r)
{
    std::size_t a = line.find('\t');
    std::size_t b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos || line.find('\t', b + 1) != std::string::npos)
        return false;
    r.target = line.substr(0, a);
    r.staging = line.substr(a + 1, b - a - 1);
    r.backup = line.substr(b + 1);
    // A file made in place had no old file: a backup beside it is not a record of ours (and
    // undoing it would remove the old file). A removal keeps its file at its backup.
    if (r.target.empty() || (r.IsRemoval() && !r.HadOld()))
        return false;
    return !(r.MadeInPlace() && r.HadOld());
}

}  // namespace

bool RemoveFile(const std::string& path)
{
    if (!Exists(path))
        return true;
    return plat::FileRemove(path.c_str()) || plat::FileRemove(path.c_str()) || !Exists(path);
}

QSLStatus Journal::Create(const std::string& path, const std::vector<Replacement>& list,
                          const std::vector<std::string>& directories, const JournalVersion& version, bool durable)
{
    std::string text = std::string(kHeader) + "\n";
    for (const Replacement& r : list)
        text += "R " + r.target + "\t" + r.staging + "\t" + r.backup + "\n";
    for (const std::string& d : directories) {
        if (d.empty() || d.find_first_of("\t\n") != std::string::npos)
            return eslErrGeneral;
        text += "M " + d + "\n";
    }
    if (version.set) {
        // A version text that would break the line form is not ours to record.
        for (const std::string* t : {&version.to, &version.old})
            if (t->find_first_of("\t\n") != std::string::npos)
                return eslErrGeneral;
        text += "V " + version.to + "\t" + (version.hadOld ? "=" + version.old : std::string("-")) + "\n";
    }
    text += "end\n";
    m_path = path;
    m_list = list;
    m_directories = directories;
    m_version = version;
    if (m_file.Open(path.c_str(), modeCreate | modeWrite) != eslErrSuccess) {
        // An open that made the file and then failed (memory ran out) leaves none behind:
        // no other journal can be there, since a run recovers one before it makes its own.
        m_error = plat::LastFileError();
        RemoveFile(path);
        return eslErrGeneral;
    }
    bool ok = m_file.Write(text.data(), std::uint32_t(text.size())) == text.size() &&
              (!durable || m_file.Flush() == eslErrSuccess);
    if (!ok) {
        m_error = plat::LastFileError();
        m_file.Close();
        RemoveFile(path);
        return eslErrGeneral;
    }
    m_stage = JournalStage::Listed;
    return eslErrSuccess;
}

QSLStatus Journal::Mark(JournalStage stage, bool durable)
{
    for (const StageMark& m : kMarks) {
        if (m.stage != stage)
            continue;
        std::string line = std::string(m.line) + "\n";
        if (!m_file.IsOpen() || m_file.Write(line.data(), std::uint32_t(line.size())) != line.size() ||
            (durable && m_file.Flush() != eslErrSuccess)) {
            m_error = plat::LastFileError();
            return eslErrGeneral;
        }
        m_stage = stage;
        return eslErrSuccess;
    }
    return eslErrGeneral;
}

bool Journal::Remove()
{
    m_file.Close();
    return RemoveFile(m_path);
}

QSLStatus Journal::Load(const std::string& path)
{
    m_path = path;
    m_list.clear();
    m_directories.clear();
    m_version = JournalVersion();
    m_stage = JournalStage::Writing;
    ERawFile f;
    if (f.Open(path.c_str(), modeRead | shareRead) != eslErrSuccess)
        return eslErrGeneral;
    std::uint64_t size = f.GetLargeLength();
    if (size > kMaxJournalBytes)
        return eslErrGeneral;
    std::string text(std::size_t(size), '\0');
    if (size && f.Read(&text[0], std::uint32_t(size)) != size)
        return eslErrGeneral;
    f.Close();

    std::size_t at = 0;
    bool header = false;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        std::string line = text.substr(at, nl - at);
        if (!header) {
            if (line != kHeader && line != kHeaderVersion1)
                return eslErrGeneral;
            header = true;
            continue;
        }
        if (line.compare(0, 2, "V ") == 0 && m_stage == JournalStage::Writing && !m_version.set) {
            const std::size_t tab = line.find('\t');
            if (tab == std::string::npos)
                return eslErrGeneral;
            const std::string old = line.substr(tab + 1);
            if (tab == 2 || old.find('\t') != std::string::npos || (old != "-" && (old.empty() || old[0] != '=')))
                return eslErrGeneral;
            m_version.set = true;
            m_version.to = line.substr(2, tab - 2);
            m_version.hadOld = old != "-";
            m_version.old = m_version.hadOld ? old.substr(1) : std::string();
            continue;
        }
        if (line.compare(0, 2, "M ") == 0 && m_stage == JournalStage::Writing && !m_version.set) {
            if (line.size() == 2 || line.find('\t') != std::string::npos)
                return eslErrGeneral;
            m_directories.push_back(line.substr(2));
            continue;
        }
        if (line.compare(0, 2, "R ") == 0 && m_stage == JournalStage::Writing && !m_version.set &&
            m_directories.empty()) {
            Replacement r;
            if (!SplitRecord(line.substr(2), r))
                return eslErrGeneral;
            m_list.push_back(r);
            continue;
        }
        bool known = false;
        for (const StageMark& m : kMarks)
            if (line == m.line && int(m.stage) == int(m_stage) + 1) {
                m_stage = m.stage;
                known = true;
            }
        if (!known)
            return eslErrGeneral;
    }
    // Without a complete header line the file must be the start of one: a journal whose
    // creation was cut short.
    if (!header && std::string(kHeader).compare(0, text.size(), text) != 0 &&
        std::string(kHeaderVersion1).compare(0, text.size(), text) != 0)
        return eslErrGeneral;
    return eslErrSuccess;
}

bool RollBack(const std::vector<Replacement>& list, JournalStage stage, bool durable)
{
    bool ok = true;
    if (stage == JournalStage::Writing)
        return true;  // nothing was staged before the list was complete
    if (stage == JournalStage::Listed) {
        // No target was touched yet; a file made in place is a new one of this patch.
        for (const Replacement& r : list)
            ok = RemoveFile(r.staging) && ok;
        return ok;
    }
    // Last in, first out, so that a target named twice gets back its oldest content.
    for (std::size_t i = list.size(); i-- > 0;) {
        const Replacement& r = list[i];
        if (r.HadOld()) {
            // The backup exists only once the old file has a second name (or, without hard
            // links, has left its place): it goes back over whatever stands there now. Without
            // it, the old file never moved. Where the backup is a second name of the file
            // still at the target, the rename leaves both names, and the backup goes.
            if (Exists(r.backup) && !plat::FileReplace(r.backup.c_str(), r.target.c_str(), durable) &&
                !plat::FileReplace(r.backup.c_str(), r.target.c_str(), durable)) {
                ok = false;
                continue;
            }
            ok = RemoveFile(r.backup) && ok;
            ok = RemoveFile(r.staging) && ok;
        } else if (Exists(r.staging)) {
            // Never moved (the target was not made), or made in place: either way it goes.
            ok = RemoveFile(r.staging) && ok;
        } else {
            ok = RemoveFile(r.target) && ok;  // moved into place: the new file goes
        }
    }
    return ok;
}

void RemoveMadeDirectories(const std::vector<std::string>& directories)
{
    // A directory that still stands after a second try holds files another program put
    // there (or the system refuses): it stays, empty of the patch's files, rather than keep
    // every later run from undoing the patch.
    for (std::size_t i = directories.size(); i-- > 0;) {
        const char* d = directories[i].c_str();
        if (plat::IsDirectory(d) && !plat::DirectoryRemove(d))
            plat::DirectoryRemove(d);
    }
}

void RemoveEmptiedDirectories(const std::string& root, const std::vector<Replacement>& list)
{
    // Deepest first, so that a directory emptied by the removal of the one below it goes too.
    std::vector<std::string> dirs;
    for (const Replacement& r : list) {
        if (!r.IsRemoval() || r.target.compare(0, root.size(), root) != 0)
            continue;
        for (std::size_t cut = r.target.rfind('\\'); cut != std::string::npos && cut >= root.size();
             cut = cut ? r.target.rfind('\\', cut - 1) : std::string::npos)
            dirs.push_back(r.target.substr(0, cut));
    }
    std::sort(dirs.begin(), dirs.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
    // A directory that still holds something is refused, as it should be; a refusal of
    // another kind is tried once more.
    for (const std::string& d : dirs)
        if (plat::IsDirectory(d.c_str()) && !plat::DirectoryRemove(d.c_str()))
            plat::DirectoryRemove(d.c_str());
}

bool FinishCommitted(const std::vector<Replacement>& list)
{
    bool ok = true;
    for (const Replacement& r : list) {
        ok = RemoveFile(r.backup) && ok;
        if (!r.MadeInPlace())
            ok = RemoveFile(r.staging) && ok;
    }
    return ok;
}

bool FinishCommittedNow(const std::vector<Replacement>& list)
{
    bool ok = true;
    for (const Replacement& r : list) {
        if (!r.HadOld())
            continue;
        // The backup is known to be there, so it is removed without looking first; a removal
        // refused twice counts only while the file is still there.
        ok = (plat::FileRemove(r.backup.c_str()) || plat::FileRemove(r.backup.c_str()) || !Exists(r.backup)) && ok;
    }
    return ok;
}

long PutVersion(VersionStore& store, const JournalVersion& version, bool committed)
{
    if (!version.set)
        return 0;
    std::string now;
    bool present = false;
    long r = store.ReadVersion(&now, &present);
    if (r != 0)
        return r;
    const bool wantPresent = committed || version.hadOld;
    const std::string& want = committed ? version.to : version.old;
    if (present == wantPresent && (!present || now == want))
        return 0;
    return wantPresent ? store.WriteVersion(want.c_str()) : store.RemoveVersion();
}

QSLStatus RecoverInstallation(const std::string& journalPath, bool durable, VersionStore& store, std::string* what,
                              long* regError)
{
    *regError = 0;
    if (!Exists(journalPath))
        return eslErrSuccess;
    Journal j;
    if (j.Load(journalPath) != eslErrSuccess) {
        *what = journalPath + ": an interrupted patch left a journal that cannot be read";
        return eslErrGeneral;
    }
    const bool committed = j.Stage() == JournalStage::Committed;
    // A committed patch is installed once its version is: that comes first, and while it
    // cannot be written the journal stays for the next run to try again.
    if (committed && (*regError = PutVersion(store, j.Version(), true)) != 0) {
        *what = "an interrupted patch is installed, but DisplayVersion cannot be set to " + j.Version().to +
                " in the registry; the next run tries again";
        return eslErrGeneral;
    }
    bool ok = committed ? FinishCommitted(j.List()) : RollBack(j.List(), j.Stage(), durable);
    if (ok && !committed)
        RemoveMadeDirectories(j.Directories());
    if (ok && committed) {
        const std::size_t cut = journalPath.find_last_of("\\/");
        RemoveEmptiedDirectories(cut == std::string::npos ? std::string() : journalPath.substr(0, cut + 1), j.List());
    }
    // An undone patch that got as far as writing its version puts the old one back.
    if (ok && j.Stage() == JournalStage::Renaming && (*regError = PutVersion(store, j.Version(), false)) != 0) {
        *what = "an interrupted patch was undone, but DisplayVersion cannot be put back to " +
                (j.Version().hadOld ? j.Version().old : std::string("none")) + " in the registry; the next run tries again";
        return eslErrGeneral;
    }
    if (!ok) {
        *what = "an interrupted patch could not be undone: a file of it cannot be restored or removed";
        return eslErrGeneral;
    }
    if (!j.Remove()) {
        *what = journalPath + ": cannot remove the journal of an interrupted patch";
        return eslErrGeneral;
    }
    return eslErrSuccess;
}

}  // namespace app
