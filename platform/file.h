// Operating-system files behind one interface; paths are narrow code page 932 text.
//
// On Windows these are the Win32 file calls. Elsewhere a Wine prefix stands for the
// Windows world: "X:" is the prefix's dosdevices/x:, '\' and '/' both separate, and a
// path component that does not exist as written matches one that differs only in ASCII
// case. Relative paths are relative to the working directory; a path that starts with a
// separator is an absolute path of the host system there.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plat {

typedef std::intptr_t FileHandle;
const FileHandle kInvalidFile = -1;

constexpr std::uint32_t kAccessRead = 1;
constexpr std::uint32_t kAccessWrite = 2;
constexpr std::uint32_t kShareRead = 1;
constexpr std::uint32_t kShareWrite = 2;

enum class Disposition
{
    OpenExisting,
    CreateAlways,
    CreateNew,  // fails when the file exists already (no existing file is ever cut)
};

constexpr std::uint32_t kSeekBegin = 0;
constexpr std::uint32_t kSeekCurrent = 1;
constexpr std::uint32_t kSeekEnd = 2;

// Win32 drive types that matter here.
constexpr std::uint32_t kDriveUnknown = 0;
constexpr std::uint32_t kDriveNoRootDir = 1;
constexpr std::uint32_t kDriveFixed = 3;

FileHandle FileOpen(const char* path, std::uint32_t access, std::uint32_t share, Disposition disp);
void FileClose(FileHandle h);
// Bytes transferred go to *done (0 on failure); false when the system refused.
bool FileRead(FileHandle h, void* buf, std::uint32_t n, std::uint32_t* done);
bool FileWrite(FileHandle h, const void* buf, std::uint32_t n, std::uint32_t* done);
// Moves the position; a position before 0 is refused. *pos gets the new position.
bool FileSeek(FileHandle h, std::int64_t offset, std::uint32_t origin, std::uint64_t* pos);
bool FileGetSize(FileHandle h, std::uint64_t* size);
// Ends the file at the current position.
bool FileTruncate(FileHandle h);
// Pushes written data to the disk.
bool FileFlush(FileHandle h);
// Starts pushing written data to the disk. Where the system can finish that later for many
// files at once (see CommitReplacements) it does not wait; elsewhere it is FileFlush.
bool FileBeginFlush(FileHandle h);
// A second handle on the same open file, sharing its position.
FileHandle FileDuplicate(FileHandle h);
// Copies n bytes of `from`, starting at byte fromPos, to `to` at its current position, which
// moves past them; the position of `from` is left as it was. The kernel copies where it can
// (no pass through user memory, shared blocks on file systems that have them); otherwise
// large reads and writes do it. Bytes written go to *done; false when the system refused
// (a source that ends early is not a failure: *done then stops short of n).
bool FileCopyRange(FileHandle from, std::uint64_t fromPos, FileHandle to, std::uint64_t n, std::uint64_t* done);

// What the system said when the last file call of this thread failed, as far as it tells.
enum class FileError
{
    Other,
    AccessDenied,
    DiskFull,
    InUse,     // another program holds the file in a way that refuses the call
    NotFound,
};
// Read right after the failing call (later calls may overwrite it).
FileError LastFileError();

// Absolute form of a path, as GetFullPathNameA gives it (narrow text); empty on failure.
std::string FullPath(const char* path);
// GetDriveTypeA of "X:\".
std::uint32_t DriveType(char letter);

// Replaces `to` with `from` in one step (rename over an existing file); durable also
// waits until the rename is on the disk.
bool FileReplace(const char* from, const char* to, bool durable = true);
// Renames each pair's first path over its second, in order, stopping at the first failure;
// returns how many were done. Durable first makes the data of every file begun with
// FileBeginFlush safe on the disk, and afterwards the renames themselves.
std::size_t CommitReplacements(const std::vector<std::pair<std::string, std::string>>& moves, bool durable);
bool FileRemove(const char* path);
bool MakeDirectory(const char* path);
bool IsDirectory(const char* path);
bool PathExists(const char* path);

// What stands at a path: nothing (or nothing reachable), a directory, or a file.
enum class PathKind
{
    None,
    File,
    Directory,
};
// The kind of each path, as PathExists and IsDirectory tell it, in one pass: a directory
// that many of the paths share is looked up once rather than once per path, and (outside
// Windows) a name that the directory's checked index of names does not list in any case is
// taken as absent without asking the system. Act on an absent answer with CreateNew and
// CommitMovesToFreeNames, which refuse a name that was taken meanwhile.
std::vector<PathKind> PathKinds(const std::vector<std::string>& paths);

// ---- Positioned reads ----
// Reads up to n bytes from byte `pos` of the file, as FileRead does from the position, but
// without using the position: it is left where it was (POSIX) or left undefined (Windows,
// where the read moves it); callers that read so set the position before a relative call.
bool FileReadAt(FileHandle h, std::uint64_t pos, void* buf, std::uint32_t n, std::uint32_t* done);
// A second handle on the same open file for positioned reads (FileReadAt) on another thread:
// its reads never move a position that h relies on. POSIX: a duplicate (positioned reads
// leave the shared position alone). Windows: the file opened anew through h (ReOpenFile),
// never by its name, so that it has a position of its own and is the very file h reads.
FileHandle FileReopenForReads(FileHandle h);
// Whether positioned reads and copies (FileReadAt, the source of FileCopyRange) leave the
// file position where it was, so that a duplicate handle used only for them never moves the
// position its original relies on.
#ifdef _WIN32
constexpr bool kPositionedReadsKeepPosition = false;
#else
constexpr bool kPositionedReadsKeepPosition = true;
#endif

// ---- Moves into free names ----
// As CommitReplacements, but no move replaces anything: a move whose second path exists
// (in any case) fails and ends the run, as a Windows move without replacement does. For
// moves into names the caller found free, so that a file another program made there
// meanwhile is kept rather than overwritten.
std::size_t CommitMovesToFreeNames(const std::vector<std::pair<std::string, std::string>>& moves, bool durable);

// ---- Batches of path operations ----
// While a PathBatch lives, the directories that paths pass through are resolved once (with
// the drive letters and case rules of the Wine prefix) and the results reused, so that an
// operation over thousands of files in a few directories does not look each directory up
// again for every file. Changes this layer makes itself (creates, renames, removes) stay
// visible; changes other processes make to those directories meanwhile may not be seen
// until the batch ends. The directories that files are opened in are also held open (a few
// at most), so that each open walks only the file's name. Batches nest; the outermost one's
// end forgets everything. On Windows the system resolves paths itself and a batch changes
// nothing.
class PathBatch
{
public:
    PathBatch();
    ~PathBatch();
    PathBatch(const PathBatch&) = delete;
    PathBatch& operator=(const PathBatch&) = delete;
};

// ---- Locks held for a whole run ----
// A lock that one run at a time holds, over a small file at a path of its own: the file
// holds the holder's process id and goes when the lock is let go (or, after a holder that
// ended without letting go, with the next holder). A process that ends lets go of its lock.
typedef std::intptr_t LockHandle;
const LockHandle kNoLock = 0;
enum class LockResult
{
    Acquired,
    Busy,    // another run holds it still
    Failed,  // the file cannot be made or locked (a read-only or missing directory)
};
// Takes the lock, waiting up to waitMs milliseconds while another run holds it (less when
// *stop, if given, turns true meanwhile). Busy sets *holder to that run's process id (0 when
// it cannot be read).
LockResult LockAcquire(const char* path, std::uint32_t waitMs, LockHandle* lock, std::uint32_t* holder,
                       const std::atomic<bool>* stop = nullptr);
// Lets go of the lock and removes its file; kNoLock does nothing.
void LockRelease(LockHandle lock);

// The path of this program's own executable (narrow text).
std::string ModuleFileName();

#ifndef _WIN32
// The Wine prefix that stands for the Windows world (default: WINEPREFIX, else ~/.wine).
void SetWinePrefix(const std::string& prefix);
std::string GetWinePrefix();
// Host (UTF-8) path for a narrow Windows-style path, resolving drive letters and case.
// For a path that does not exist yet the last component is kept as written.
std::string HostPath(const char* path);
#endif

// ---- Commits with files made under their own names ----
// One step of a commit. Without keep, `from` moves to the free name `to` (as
// CommitMovesToFreeNames moves). With keep, a file stands at `to`: it first gets the free
// name `keep` as a second name (a hard link, its backup), then `from` takes the name `to` in
// one step that replaces it, so that no reader ever finds `to` missing. Where the file system
// has no hard links (FAT) the old file moves to `keep` first and `from` to `to` after it: the
// name is then missing between those two moves. Either way, once the step is done the old
// file is at `keep` only; a step cut short leaves the old file at `keep`, at `to`, or both.
struct CommitMove
{
    CommitMove(std::string f, std::string t, std::string k = std::string())
        : from(std::move(f)), to(std::move(t)), keep(std::move(k))
    {
    }
    std::string from;
    std::string to;
    std::string keep;
};
// As CommitMovesToFreeNames, for a commit that also has new files created straight under
// their final names (CreateNew, writes begun with FileBeginFlush) in the directories
// newFileDirs: durable makes the data and the names of those files durable too, with the same
// flushes, also when there are no moves. *done gets how many steps were made. True when every
// step was made and, durable, everything reached the disk.
bool CommitMovesWithNewFiles(const std::vector<CommitMove>& moves, const std::vector<std::string>& newFileDirs,
                             bool durable, std::size_t* done);

}  // namespace plat
