// Operating-system files on POSIX systems: handles with the Windows share modes, I/O, and
// the path calls, over the host paths that winepath.* resolves in the Wine prefix.
#include "platform/file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/codepage.h"
#include "platform/fault.h"
#include "platform/posix/dirindex.h"
#include "platform/posix/winepath.h"

namespace plat {
namespace {

// One open file: descriptor, identity, access and sharing, for the share-mode emulation.
struct OpenFile
{
    int fd;
    dev_t dev;
    ino_t ino;
    std::uint32_t access;
    std::uint32_t share;
};

std::mutex g_openLock;
std::multimap<std::pair<dev_t, ino_t>, OpenFile*> g_open;

// Windows refuses an open when an existing handle does not share the new access, or the
// new handle does not share an existing access.
bool SharingAllows(dev_t dev, ino_t ino, std::uint32_t access, std::uint32_t share)
{
    auto range = g_open.equal_range({dev, ino});
    for (auto it = range.first; it != range.second; ++it) {
        const OpenFile* o = it->second;
        if ((access & kAccessRead) && !(o->share & kShareRead))
            return false;
        if ((access & kAccessWrite) && !(o->share & kShareWrite))
            return false;
        if ((o->access & kAccessRead) && !(share & kShareRead))
            return false;
        if ((o->access & kAccessWrite) && !(share & kShareWrite))
            return false;
    }
    return true;
}

OpenFile* Handle(FileHandle h) { return h == kInvalidFile || h == 0 ? nullptr : reinterpret_cast<OpenFile*>(h); }

FileHandle Register(int fd, const struct stat& st, std::uint32_t access, std::uint32_t share)
{
    OpenFile* o = new OpenFile{fd, st.st_dev, st.st_ino, access, share};
    g_open.emplace(std::make_pair(st.st_dev, st.st_ino), o);
    return reinterpret_cast<FileHandle>(o);
}

}  // namespace

FileHandle FileOpen(const char* path, std::uint32_t access, std::uint32_t share, Disposition disp)
{
    if (!path || !*path || FaultHit(FaultOp::Open))
        return kInvalidFile;
    std::string host = HostPath(path);
    int flags = O_CLOEXEC;
    if ((access & kAccessRead) && (access & kAccessWrite))
        flags |= O_RDWR;
    else if (access & kAccessWrite)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    const bool create = disp == Disposition::CreateAlways || disp == Disposition::CreateNew;
    if (create) {
        flags |= O_CREAT | (disp == Disposition::CreateNew ? O_EXCL : 0);
        if (!(access & kAccessWrite))
            flags = (flags & ~O_RDONLY) | O_RDWR;  // creating needs a writable descriptor
    }
    // The open itself tells whether the file exists; sharing is checked on what was opened,
    // before anything is cut, so an existing file that may not be shared is left untouched.
    int fd = winepath::OpenHost(host, flags);
    if (fd < 0)
        return kInvalidFile;
    if (create)
        dirindex::NoteCreated(host);
    // A file made here exclusively that is then given up is removed again: it is this call's
    // own, and the caller, seeing the open fail, cannot tell it from another program's.
    auto abandon = [&] {
        close(fd);
        if (disp == Disposition::CreateNew && unlink(host.c_str()) == 0)
            dirindex::NoteRemoved(host);
        return kInvalidFile;
    };
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode))
        return abandon();
    // Across processes: a handle that does not share everything takes an advisory lock,
    // shared when it only reads and lets others read, exclusive otherwise. A file just made
    // exclusively takes it too: its name is visible from the create on, and another process
    // of this layer that opens it while it is written (say, one extracting into the same
    // directory) must be refused as for any file in use. For the same reason the lock can
    // fail there: that process may have opened and locked the name between the two calls.
    bool fullShare = (share & kShareRead) && (share & kShareWrite);
    if (!fullShare) {
        int op = (!(access & kAccessWrite) && (share & kShareRead)) ? LOCK_SH : LOCK_EX;
        if (flock(fd, op | LOCK_NB) != 0)
            return abandon();
    }
    // Within this process the sharing check and the record of the new handle are one step,
    // so two threads opening one file cannot both pass it; the system calls above stay
    // outside it, so that threads opening different files do not wait for each other.
    std::unique_lock<std::mutex> g(g_openLock);
    if (!SharingAllows(st.st_dev, st.st_ino, access, share)) {
        g.unlock();
        return abandon();
    }
    // Only a file that has content is cut: truncating an empty new file would make some
    // file systems flush it on close as if it were being replaced.
    if (disp == Disposition::CreateAlways && st.st_size != 0 && ftruncate(fd, 0) != 0) {
        close(fd);
        return kInvalidFile;
    }
    return Register(fd, st, access, share);
}

void FileClose(FileHandle h)
{
    OpenFile* o = Handle(h);
    if (!o)
        return;
    {
        std::lock_guard<std::mutex> g(g_openLock);
        auto range = g_open.equal_range({o->dev, o->ino});
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == o) {
                g_open.erase(it);
                break;
            }
        }
    }
    // Closing can take a while (a file system may write back here): no other open waits.
    close(o->fd);
    delete o;
}

namespace {

// Reads until n bytes have come or the file ends, retrying interrupted calls; a failure after
// some bytes still reports those bytes. readSome(p, k) is one read(2)-like call.
template <class ReadSome>
bool ReadFully(void* buf, std::uint32_t n, std::uint32_t* done, ReadSome readSome)
{
    char* p = static_cast<char*>(buf);
    while (*done < n) {
        ssize_t r = readSome(p + *done, n - *done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return *done > 0;
        if (r == 0)
            break;
        *done += std::uint32_t(r);
    }
    return true;
}

}  // namespace

bool FileRead(FileHandle h, void* buf, std::uint32_t n, std::uint32_t* done)
{
    *done = 0;
    OpenFile* o = Handle(h);
    if (!o || !(o->access & kAccessRead) || FaultHit(FaultOp::Read))
        return false;
    return ReadFully(buf, n, done, [&](char* p, std::uint32_t k) { return read(o->fd, p, k); });
}

bool FileReadAt(FileHandle h, std::uint64_t pos, void* buf, std::uint32_t n, std::uint32_t* done)
{
    *done = 0;
    OpenFile* o = Handle(h);
    if (!o || !(o->access & kAccessRead) || pos > std::uint64_t(INT64_MAX) - n || FaultHit(FaultOp::Read))
        return false;
    return ReadFully(buf, n, done,
                     [&](char* p, std::uint32_t k) { return pread(o->fd, p, k, off_t(pos + *done)); });
}

bool FileWrite(FileHandle h, const void* buf, std::uint32_t n, std::uint32_t* done)
{
    *done = 0;
    OpenFile* o = Handle(h);
    if (!o || !(o->access & kAccessWrite) || FaultHit(FaultOp::Write))
        return false;
    const char* p = static_cast<const char*>(buf);
    while (*done < n) {
        ssize_t r = write(o->fd, p + *done, n - *done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        *done += std::uint32_t(r);
    }
    return true;
}

bool FileSeek(FileHandle h, std::int64_t offset, std::uint32_t origin, std::uint64_t* pos)
{
    *pos = 0;
    OpenFile* o = Handle(h);
    if (!o || origin > kSeekEnd || FaultHit(FaultOp::Seek))
        return false;
    int whence = origin == kSeekBegin ? SEEK_SET : origin == kSeekCurrent ? SEEK_CUR : SEEK_END;
    off_t r = lseek(o->fd, off_t(offset), whence);
    if (r < 0)
        return false;
    *pos = std::uint64_t(r);
    return true;
}

bool FileGetSize(FileHandle h, std::uint64_t* size)
{
    *size = 0;
    OpenFile* o = Handle(h);
    struct stat st;
    if (!o || FaultHit(FaultOp::Size) || fstat(o->fd, &st) != 0)
        return false;
    *size = std::uint64_t(st.st_size);
    return true;
}

namespace {
// The buffer of a copy that the kernel does not do, and the most one kernel call is given.
constexpr std::uint64_t kCopyBuffer = 1 << 20;
constexpr std::uint64_t kKernelCopyStep = std::uint64_t(1) << 30;

bool WriteAll(int fd, const char* p, std::size_t n)
{
    while (n > 0) {
        ssize_t r = write(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

// Copies through user memory with pread and write; the source position does not move.
bool CopyThroughBuffer(int in, std::uint64_t pos, int out, std::uint64_t n, std::uint64_t* done)
{
    std::size_t size = std::size_t(n < kCopyBuffer ? n : kCopyBuffer);
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size]);
    if (!buf)
        return false;
    while (*done < n) {
        if (FaultHit(FaultOp::Copy) || FaultHit(FaultOp::Read))
            return false;
        std::uint64_t want = n - *done < size ? n - *done : size;
        ssize_t r = pread(in, buf.get(), std::size_t(want), off_t(pos + *done));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            break;
        if (FaultHit(FaultOp::Write) || !WriteAll(out, buf.get(), std::size_t(r)))
            return false;
        *done += std::uint64_t(r);
    }
    return true;
}
}  // namespace

bool FileCopyRange(FileHandle from, std::uint64_t fromPos, FileHandle to, std::uint64_t n, std::uint64_t* done)
{
    *done = 0;
    OpenFile* in = Handle(from);
    OpenFile* out = Handle(to);
    if (!in || !out || !(in->access & kAccessRead) || !(out->access & kAccessWrite))
        return false;
    if (fromPos > std::uint64_t(INT64_MAX) || n > std::uint64_t(INT64_MAX) - fromPos)
        return false;
#ifdef __linux__
    while (*done < n) {
        if (FaultHit(FaultOp::Copy))
            return false;
        if (FaultHit(FaultOp::KernelCopy))
            break;
        off64_t pos = off64_t(fromPos + *done);
        std::uint64_t want = n - *done < kKernelCopyStep ? n - *done : kKernelCopyStep;
        ssize_t r = copy_file_range(in->fd, &pos, out->fd, nullptr, std::size_t(want), 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                      errno == ETXTBSY || errno == EPERM))
            break;  // not between these files: the buffer does the rest
        if (r < 0)
            return false;
        if (r == 0)
            return true;  // the source ended
        *done += std::uint64_t(r);
    }
#endif
    return *done == n || CopyThroughBuffer(in->fd, fromPos, out->fd, n, done);
}

bool FileTruncate(FileHandle h)
{
    OpenFile* o = Handle(h);
    if (!o || !(o->access & kAccessWrite) || FaultHit(FaultOp::Truncate))
        return false;
    off_t p = lseek(o->fd, 0, SEEK_CUR);
    return p >= 0 && ftruncate(o->fd, p) == 0;
}

bool FileFlush(FileHandle h)
{
    OpenFile* o = Handle(h);
    if (!o || FaultHit(FaultOp::Flush))
        return false;
    return fsync(o->fd) == 0;
}

bool FileBeginFlush(FileHandle h)
{
    OpenFile* o = Handle(h);
    if (!o || FaultHit(FaultOp::Flush))
        return false;
#ifdef __linux__
    return sync_file_range(o->fd, 0, 0, SYNC_FILE_RANGE_WRITE) == 0;
#else
    return fsync(o->fd) == 0;
#endif
}

FileHandle FileDuplicate(FileHandle h)
{
    OpenFile* o = Handle(h);
    if (!o || FaultHit(FaultOp::Duplicate))
        return kInvalidFile;
    int fd = fcntl(o->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return kInvalidFile;
    std::lock_guard<std::mutex> g(g_openLock);
    struct stat st;
    st.st_dev = o->dev;
    st.st_ino = o->ino;
    return Register(fd, st, o->access, o->share);
}

FileHandle FileReopenForReads(FileHandle h) { return FileDuplicate(h); }

std::string FullPath(const char* path) { return winepath::FullPath(path); }

std::uint32_t DriveType(char letter) { return winepath::HasDrive(letter) ? kDriveFixed : kDriveNoRootDir; }

bool FileReplace(const char* from, const char* to, bool durable)
{
    if (FaultHit(FaultOp::Rename))
        return false;
    std::string a = HostPath(from), b = HostPath(to);
    if (rename(a.c_str(), b.c_str()) != 0)
        return false;
    dirindex::NoteRemoved(a);
    dirindex::NoteCreated(b);
    winepath::Forget(a);
    winepath::Forget(b);
    if (!durable)
        return true;
    // Make the rename itself durable.
    std::string dir = b.substr(0, b.find_last_of('/') + 1);
    int d = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        fsync(d);
        close(d);
    }
    return true;
}

namespace {
std::string HostDirectoryOf(const std::string& host)
{
    std::size_t slash = host.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : host.substr(0, slash + 1);
}

bool SyncDirectory(const std::string& dir, bool wholeFileSystem)
{
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0)
        return false;
    bool ok = (wholeFileSystem ? syncfs(d) : fsync(d)) == 0;
    close(d);
    return ok;
}
// Flushes each file system that holds one of the directories once; false when one fails.
bool SyncFileSystems(const std::vector<std::string>& dirs)
{
    std::vector<dev_t> synced;
    for (const std::string& dir : dirs) {
        struct stat st;
        if (stat(dir.c_str(), &st) != 0)
            return false;
        if (std::find(synced.begin(), synced.end(), st.st_dev) != synced.end())
            continue;
        if (!SyncDirectory(dir, true))
            return false;
        synced.push_back(st.st_dev);
    }
    return true;
}

// Moves `from` to `to` unless something stands at `to`, in one step where the file system
// can refuse the replacement itself; where it cannot (EINVAL), `to` is looked at first.
bool MoveToFreeName(winepath::DirHandles::At from, winepath::DirHandles::At to)
{
#ifdef __linux__
    if (renameat2(from.dir, from.name, to.dir, to.name, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return false;
#endif
    struct stat st;
    if (fstatat(to.dir, to.name, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
        return false;
    return renameat(from.dir, from.name, to.dir, to.name) == 0;
}

// Gives the file at `at` the free name `name` as a second name. False with *unsupported set
// when the file system has no hard links (the caller then moves the file instead).
bool LinkToFreeName(winepath::DirHandles::At at, winepath::DirHandles::At name, bool* unsupported)
{
    *unsupported = false;
    if (FaultHit(FaultOp::Link))
        return false;
    if (linkat(at.dir, at.name, name.dir, name.name, 0) == 0)
        return true;
    *unsupported = errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS || errno == EMLINK;
    return false;
}

// Makes the steps in order, stopping at the first that fails; *done gets how many were made.
// newFileDirs are directories of files created under their final names, whose data and names
// the durable flushes cover as well. False when a step or (durable) a flush failed.
bool CommitMoves(const std::vector<CommitMove>& moves, const std::vector<std::string>& newFileDirs, bool durable,
                 bool replace, std::size_t* done)
{
    *done = 0;
    if (moves.empty() && (!durable || newFileDirs.empty()))
        return true;
    struct HostMove
    {
        std::string from, to, keep;
    };
    std::vector<HostMove> host;
    winepath::DirMemo memo;
    for (const CommitMove& m : moves)
        host.push_back({winepath::ResolveHostPath(m.from.c_str(), &memo), winepath::ResolveHostPath(m.to.c_str(), &memo),
                        m.keep.empty() ? std::string() : winepath::ResolveHostPath(m.keep.c_str(), &memo)});
    // One flush of each file system that holds a target makes the data of every file durable
    // at once; the writes were already started file by file.
    std::vector<std::string> dirs;
    for (const HostMove& m : host) {
        std::string dir = HostDirectoryOf(m.to);
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
            dirs.push_back(dir);
    }
    if (durable && !moves.empty() && (FaultHit(FaultOp::Flush) || !SyncFileSystems(dirs)))
        return false;
    bool moved = true;
    for (const HostMove& m : host) {
        const winepath::DirHandles::At from = memo.handles.Reach(m.from);
        const winepath::DirHandles::At to = memo.handles.Reach(m.to);
        bool ok = true;
        bool atomic = false;  // the old file keeps its name until `from` replaces it
        if (!m.keep.empty()) {
            const winepath::DirHandles::At keep = memo.handles.Reach(m.keep);
            bool unsupported = false;
            atomic = LinkToFreeName(to, keep, &unsupported);
            if (!atomic)
                ok = unsupported && !FaultHit(FaultOp::Rename) && MoveToFreeName(to, keep);
            if (ok) {
                dirindex::NoteCreated(m.keep);
                winepath::Forget(m.keep);
            }
        }
        if (ok && FaultHit(FaultOp::Rename))
            ok = false;
        if (ok)
            ok = (replace || atomic) ? renameat(from.dir, from.name, to.dir, to.name) == 0 : MoveToFreeName(from, to);
        if (!ok) {
            moved = false;
            break;
        }
        // A directory moved away, or one moved over, is reached by its path again.
        memo.handles.Forget(m.from);
        memo.handles.Forget(m.to);
        dirindex::NoteRemoved(m.from);
        dirindex::NoteCreated(m.to);
        winepath::Forget(m.from);
        winepath::Forget(m.to);
        ++*done;
    }
    if (!durable)
        return moved;
    // The renames, and the files made in place, reach the disk with their file systems'
    // metadata: one flush of each file system rather than one per directory (each of which
    // waits for a whole commit of the file system's journal on its own).
    for (const std::string& d : newFileDirs) {
        std::string dir = winepath::ResolveHostPath(d.c_str(), &memo);
        if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end())
            dirs.push_back(dir);
    }
    const bool synced = !FaultHit(FaultOp::Flush) && SyncFileSystems(dirs);
    return moved && synced;
}

std::vector<CommitMove> PlainMoves(const std::vector<std::pair<std::string, std::string>>& moves)
{
    std::vector<CommitMove> out;
    out.reserve(moves.size());
    for (const auto& m : moves)
        out.push_back({m.first, m.second, std::string()});
    return out;
}
}  // namespace

std::size_t CommitReplacements(const std::vector<std::pair<std::string, std::string>>& moves, bool durable)
{
    std::size_t done = 0;
    CommitMoves(PlainMoves(moves), {}, durable, true, &done);
    return done;
}

std::size_t CommitMovesToFreeNames(const std::vector<std::pair<std::string, std::string>>& moves, bool durable)
{
    std::size_t done = 0;
    CommitMoves(PlainMoves(moves), {}, durable, false, &done);
    return done;
}

bool CommitMovesWithNewFiles(const std::vector<CommitMove>& moves, const std::vector<std::string>& newFileDirs,
                             bool durable, std::size_t* done)
{
    return CommitMoves(moves, newFileDirs, durable, false, done);
}

bool FileRemove(const char* path)
{
    if (FaultHit(FaultOp::Remove))
        return false;
    std::string host = HostPath(path);
    if (unlink(host.c_str()) != 0)
        return false;
    dirindex::NoteRemoved(host);
    winepath::Forget(host);
    return true;
}

bool MakeDirectory(const char* path)
{
    if (FaultHit(FaultOp::MakeDirectory))
        return false;
    std::string host = HostPath(path);
    if (mkdir(host.c_str(), 0777) != 0)
        return false;
    dirindex::NoteCreated(host);
    winepath::ForgetAll();
    return true;
}

bool IsDirectory(const char* path)
{
    struct stat st;
    return stat(HostPath(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const char* path)
{
    struct stat st;
    return stat(HostPath(path).c_str(), &st) == 0;
}

std::vector<PathKind> PathKinds(const std::vector<std::string>& paths)
{
    std::vector<PathKind> kinds;
    kinds.reserve(paths.size());
    winepath::DirMemo memo;
    for (const std::string& p : paths) {
        std::string leaf;
        std::string host = winepath::ResolveHostPath(p.c_str(), &memo, &leaf);
        struct stat st;
        bool found;
        if (leaf.empty()) {
            found = stat(host.c_str(), &st) == 0;
        } else {
            // A name that the directory's index does not list in any case is not there: no
            // stat. Otherwise the name as written wins over one that differs in case.
            // The host paths are joined only for a name that is listed.
            dirindex::Listed listed;
            const std::string resolved = memo.ChildName(host, leaf, &listed);
            if (listed == dirindex::Listed::Absent) {
                found = false;
            } else {
                found = stat(winepath::Join(host, leaf).c_str(), &st) == 0;
                if (!found)
                    found = resolved != leaf && stat(winepath::Join(host, resolved).c_str(), &st) == 0;
            }
        }
        kinds.push_back(!found ? PathKind::None : S_ISDIR(st.st_mode) ? PathKind::Directory : PathKind::File);
    }
    return kinds;
}

PathBatch::PathBatch() { winepath::BeginBatch(); }
PathBatch::~PathBatch() { winepath::EndBatch(); }

std::string ModuleFileName()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    return Utf8ToAnsi(std::string(buf, std::size_t(n)));
}

void SetWinePrefix(const std::string& prefix) { winepath::SetPrefix(prefix); }

std::string GetWinePrefix() { return winepath::Prefix(); }

std::string HostPath(const char* path) { return winepath::HostPath(path); }

}  // namespace plat