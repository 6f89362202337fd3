// The patch journal: which files a patch replaces and how far it got, kept in the
// installation directory so that an interrupted patch can always be undone or finished.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file/rawfile.h"
#include "platform/file.h"

namespace app {

// Names that the patch makes for its own files begin with this prefix; the entry name
// check refuses it, so no payload file can clash with them.
extern const char kReservedPrefix[];
// The journal's name in the installation directory.
extern const char kJournalName[];
// The lock file that a run holds in the installation directory from start to end.
extern const char kLockName[];

// One file that a patch replaces (or creates): the new content waits in staging, beside
// the target; the old file, if any, is moved to backup until the patch is complete. A new
// file whose name was free is written straight under it instead: its staging is its target
// (and it has no backup), so undoing the patch removes it and finishing it keeps it. A file
// the patch removes has no staging: the commit moves it to its backup, as a replaced file's
// old content, and finishing the patch removes that.
struct Replacement
{
    std::string target;
    std::string staging;  // empty for a file the patch removes
    std::string backup;   // empty when there is no old file
    bool HadOld() const { return !backup.empty(); }
    bool MadeInPlace() const { return staging == target; }
    bool IsRemoval() const { return staging.empty(); }
};

// The version entry a patch writes with its files: the text it installs and what stood
// there before (hadOld false: no value at all). A patch without one records none (set false).
struct JournalVersion
{
    bool set = false;
    std::string to;
    bool hadOld = false;
    std::string old;
};

// Where that version entry lives (the uninstall entry's DisplayVersion). Each call returns 0
// or a Win32 error code.
class VersionStore
{
public:
    virtual ~VersionStore() = default;
    virtual long ReadVersion(std::string* value, bool* present) = 0;
    virtual long WriteVersion(const char* value) = 0;
    virtual long RemoveVersion() = 0;
};

// Makes the store hold the journal's version once the patch is committed (to), or what stood
// there before when it is undone (old); a store that already holds it is not written. 0, or
// the error code of the read or write that failed.
long PutVersion(VersionStore& store, const JournalVersion& version, bool committed);

// How far a journalled patch got. Each stage is a line appended to the journal and made
// durable before the next step begins.
enum class JournalStage
{
    Writing,   // the list is incomplete: nothing was staged yet
    Listed,    // the list is complete; staging files may exist, no target was touched
    Renaming,  // targets are being moved; every old file is in its backup or in place
    Committed, // every target holds its new file; only backups and the journal remain
};

class Journal
{
public:
    Journal() = default;
    ~Journal() { m_file.Close(); }
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Creates the journal at path listing every replacement and every directory the patch
    // makes (parents first, full paths without a final '\'), and leaves it open for the
    // stage marks; durable flushes it. 0 or 1 (then nothing is left on disk).
    QSLStatus Create(const std::string& path, const std::vector<Replacement>& list,
                     const std::vector<std::string>& directories, const JournalVersion& version, bool durable);
    // Appends the stage mark (Renaming or Committed); 0 or 1.
    QSLStatus Mark(JournalStage stage, bool durable);
    // Closes and removes the journal; false when it could not be removed.
    bool Remove();
    // What the system said when Create or Mark last failed.
    plat::FileError LastError() const { return m_error; }

    // Reads a journal left by an earlier run; 0, or 1 for a file that is not a journal or
    // cannot be read (then it is left alone).
    QSLStatus Load(const std::string& path);
    JournalStage Stage() const { return m_stage; }
    const std::vector<Replacement>& List() const { return m_list; }
    const std::vector<std::string>& Directories() const { return m_directories; }
    const JournalVersion& Version() const { return m_version; }

private:
    std::string m_path;
    ERawFile m_file;
    std::vector<Replacement> m_list;
    std::vector<std::string> m_directories;
    JournalVersion m_version;
    plat::FileError m_error = plat::FileError::Other;
    JournalStage m_stage = JournalStage::Writing;
};

// Removes a file, trying a second time before giving up; true when it is gone.
bool RemoveFile(const std::string& path);

// Puts every target back as it was before the patch: each backup returns to its target,
// new files and staging files go (in stage Listed, the staging file of each replacement:
// pass only those this run made when it knows them). Safe to repeat after an interruption.
// False when some file could not be restored (the journal must then stay for the next run).
bool RollBack(const std::vector<Replacement>& list, JournalStage stage, bool durable);
// Removes the directories a patch made (given parents first), deepest first, once their
// files are gone. One that still holds something (another program's file) stays.
void RemoveMadeDirectories(const std::vector<std::string>& directories);
// After a committed patch removed files: each directory that held one, and each directory
// above it up to the installation directory root (ending with '\', never removed itself),
// goes when nothing is left in it. A directory that still holds anything stays.
void RemoveEmptiedDirectories(const std::string& root, const std::vector<Replacement>& list);
// Finishes a committed patch: removes the backups and any staging left (a file made in
// place is installed, and stays). False when some remained.
bool FinishCommitted(const std::vector<Replacement>& list);
// The same, right after a commit that moved every staging file into place and every old
// file to its backup: no staging file is left to look for, and each backup is there.
bool FinishCommittedNow(const std::vector<Replacement>& list);

// Brings the installation whose journal is at path to a whole state: a committed patch is
// finished (its version written first, the directories its removals emptied removed), any
// other is undone (the version it wrote, if any, put back, the directories it made
// removed); then the journal goes. 0 (also when there is no journal) or 1 with *what saying
// what could not be done and *regError the registry's error code when that was the step.
QSLStatus RecoverInstallation(const std::string& journalPath, bool durable, VersionStore& store, std::string* what,
                              long* regError);

}  // namespace app
