// Operating-system files on POSIX systems, with a Wine prefix standing for the Windows world.
#include "platform/file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <new>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/codepage.h"
#include "platform/utf.h"
#include "platform/fault.h"
#include "platform/posix/dirindex.h"

namespace plat {
namespace {

std::mutex g_prefixLock;
std::string g_prefix;
std::atomic<unsigned> g_prefixGeneration{0};  // counts the prefix's changes

bool IsAscii(const char* s, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80)
            return false;
    return true;
}

// UTF-8 <-> code page 932, through UTF-16. ASCII text is the same in all three, so the
// common all-ASCII path is taken as it is.
std::string AnsiToUtf8(const char* s)
{
    const std::size_t length = std::strlen(s);
    if (IsAscii(s, length))
        return std::string(s, length);
    int n = AnsiToWide(s, -1, nullptr, 0);
    if (n <= 0)
        return std::string();
    std::u16string w(std::size_t(n), u'\0');
    AnsiToWide(s, -1, &w[0], n);
    w.resize(std::size_t(n - 1));
    return Utf16ToUtf8(w);
}

std::string Utf8ToAnsi(const std::string& s)
{
    if (IsAscii(s.data(), s.size()))
        return s;
    std::u16string w = Utf8ToUtf16(s);
    int n = WideToAnsi(w.data(), int(w.size()), nullptr, 0);
    if (n <= 0)
        return std::string();
    std::string out(std::size_t(n), '\0');
    WideToAnsi(w.data(), int(w.size()), &out[0], n);
    return out;
}

bool IsSep(char c) { return c == '\\' || c == '/'; }

// Whether the n bytes at p begin with a drive letter and ':'.
bool IsDriveSpec(const char* p, std::size_t n)
{
    return n >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}
bool IsDriveSpec(const std::string& p) { return IsDriveSpec(p.data(), p.size()); }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

std::string DriveRoot(char letter)
{
    return GetWinePrefix() + "/dosdevices/" + std::string(1, Lower(letter)) + ":";
}

std::string Join(const std::string& dir, const std::string& name)
{
    const bool slash = !dir.empty() && dir.back() != '/';
    std::string out;
    out.reserve(dir.size() + (slash ? 1 : 0) + name.size());
    out.append(dir);
    if (slash)
        out += '/';
    out.append(name);
    return out;
}

// Appends one component to a host directory path, matching it without regard to ASCII
// case when the exact name does not exist (through the directory's cached index).
std::string Child(const std::string& dir, const std::string& name)
{
    return Join(dir, dirindex::Resolve(dir, name));
}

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

void SetWinePrefix(const std::string& prefix)
{
    std::lock_guard<std::mutex> g(g_prefixLock);
    g_prefix = prefix;
    ++g_prefixGeneration;
}

std::string GetWinePrefix()
{
    std::lock_guard<std::mutex> g(g_prefixLock);
    if (!g_prefix.empty())
        return g_prefix;
    if (const char* p = std::getenv("WINEPREFIX"))
        if (*p)
            return p;
    const char* home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.wine";
}

namespace {
// Held while a call uses a held directory descriptor outside the lock of the structure that
// holds it (shared), and while such descriptors are closed (exclusive): a thread opening a
// file in a held directory never finds the descriptor closed, or its number reused, under it.
std::shared_mutex g_heldLock;

// Descriptors of host directories held for one operation: a call on a file of such a
// directory walks only the file's name from the descriptor, not the whole host path (the
// prefix's directories and its drive link) once more for every file.
class DirHandles
{
public:
    DirHandles() = default;
    DirHandles(const DirHandles&) = delete;
    DirHandles& operator=(const DirHandles&) = delete;
    DirHandles(DirHandles&& o) noexcept { m_fds.swap(o.m_fds); }
    DirHandles& operator=(DirHandles&& o) noexcept
    {
        Clear();
        m_fds.swap(o.m_fds);
        return *this;
    }
    ~DirHandles() { Clear(); }

    // How an *at call reaches host path `host`: a descriptor of its directory and its last
    // name, or the current directory's stand-in and the whole path (a directory that cannot
    // be opened, or a path without a directory part).
    struct At
    {
        int dir;
        const char* name;
    };
    At Reach(const std::string& host)
    {
        const std::size_t slash = host.find_last_of('/');
        if (slash == std::string::npos || slash == 0 || slash + 1 == host.size())
            return {AT_FDCWD, host.c_str()};
        std::string dir(host, 0, slash);
        auto it = m_fds.find(dir);
        if (it == m_fds.end()) {
            // A few directories are held at most (each file of a patch goes to one of a few);
            // beyond those, and for one that cannot be opened, paths serve.
            if (m_fds.size() >= kMaxHeld)
                return {AT_FDCWD, host.c_str()};
#ifdef O_PATH
            const int d = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
            const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
            it = m_fds.emplace(std::move(dir), d).first;
        }
        if (it->second < 0)
            return {AT_FDCWD, host.c_str()};
        return {it->second, host.c_str() + slash + 1};
    }
    // Lets go of the directories at host path `host` and below it (renamed or removed).
    void Forget(const std::string& host)
    {
        for (auto it = m_fds.begin(); it != m_fds.end();) {
            const std::string& p = it->first;
            if (p.compare(0, host.size(), host) == 0 && (p.size() == host.size() || p[host.size()] == '/')) {
                if (it->second >= 0) {
                    std::unique_lock<std::shared_mutex> held(g_heldLock);
                    close(it->second);
                }
                it = m_fds.erase(it);
            } else {
                ++it;
            }
        }
    }
    void Clear()
    {
        if (m_fds.empty())
            return;
        std::unique_lock<std::shared_mutex> held(g_heldLock);
        for (const auto& kv : m_fds)
            if (kv.second >= 0)
                close(kv.second);
        m_fds.clear();
    }

private:
    static constexpr std::size_t kMaxHeld = 64;
    std::unordered_map<std::string, int> m_fds;  // -1: cannot be opened, reached by path
};

// Host directories already resolved within one operation, by drive root and Windows
// directory, and the host directories whose index was checked in it: an operation over many
// paths in one directory resolves it, and asks it for its times, once.
struct DirMemo
{
    DirHandles handles;
    std::unordered_map<std::string, std::string> dirs;
    std::unordered_set<std::string> checked;
    // The same by the directory's text as the caller wrote it (ASCII drive paths only), which
    // spares parsing the path again for every file of a directory; valid for one prefix.
    std::unordered_map<std::string, std::string> written;
    unsigned writtenFor = 0;
    std::string text;  // the key looked up in written, kept for its buffer

    // The host name of `name` in host directory `dir`, as Child gives it; *listed (when
    // given) gets what the directory's index says of the name.
    std::string Child(const std::string& dir, const std::string& name, dirindex::Listed* listed = nullptr)
    {
        return Join(dir, ChildName(dir, name, listed));
    }
    // The same, the name alone (the name itself where the directory lists no match).
    std::string ChildName(const std::string& dir, const std::string& name, dirindex::Listed* listed = nullptr)
    {
        if (checked.count(dir))
            return dirindex::ResolveChecked(dir, name, listed);
        checked.insert(dir);
        return dirindex::Resolve(dir, name, listed);
    }
};

std::string ParseHostPath(const char* path, DirMemo* memo, std::string* leaf);

// With leaf non-null and a path of at least one component, the last component is not
// resolved: the result is its directory's host path and *leaf gets the component as written.
std::string ResolveHostPath(const char* path, DirMemo* memo, std::string* leaf = nullptr)
{
    // An ASCII path with a drive and a plain last name: its directory by the text written.
    const std::size_t n = memo && path ? std::strlen(path) : 0;
    if (n > 3 && IsDriveSpec(path, n)) {
        std::size_t start = n;  // of the last name
        while (start > 2 && !IsSep(path[start - 1]))
            --start;
        const char* name = path + start;
        const std::size_t length = n - start;
        const bool dots = name[0] == '.' && (length == 1 || (length == 2 && name[1] == '.'));
        if (start > 2 && start < n && !dots && IsAscii(path, n)) {
            const unsigned generation = g_prefixGeneration.load();
            if (memo->writtenFor != generation) {
                memo->written.clear();
                memo->writtenFor = generation;
            }
            // The directory's text goes into the memo's own buffer: no allocation once it
            // has grown to the usual length.
            memo->text.assign(path, start - 1);
            auto it = memo->written.find(memo->text);
            if (it == memo->written.end()) {
                std::string ignored;
                it = memo->written.emplace(memo->text, ParseHostPath(path, memo, &ignored)).first;
            }
            if (leaf) {
                leaf->assign(name, length);
                return it->second;
            }
            return memo->Child(it->second, std::string(name, length));
        }
    }
    return ParseHostPath(path, memo, leaf);
}

// ResolveHostPath's general way: the path taken apart component by component.
std::string ParseHostPath(const char* path, DirMemo* memo, std::string* leaf)
{
    std::string p = AnsiToUtf8(path ? path : "");
    std::string base;
    std::size_t i = 0;
    if (IsDriveSpec(p)) {
        base = DriveRoot(p[0]);
        i = 2;
    } else if (!p.empty() && IsSep(p[0])) {
        base = "/";
    } else {
        char cwd[4096];
        base = getcwd(cwd, sizeof cwd) ? cwd : ".";
    }
    std::vector<std::string> parts;
    while (i <= p.size()) {
        std::size_t j = i;
        while (j < p.size() && !IsSep(p[j]))
            ++j;
        std::string c = p.substr(i, j - i);
        if (c == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!c.empty() && c != ".") {
            parts.push_back(c);
        }
        i = j + 1;
    }
    std::string out = base;
    if (memo && !parts.empty()) {
        std::string key = base;
        for (std::size_t k = 0; k + 1 < parts.size(); ++k)
            key += '/' + parts[k];
        auto it = memo->dirs.find(key);
        if (it != memo->dirs.end()) {
            out = it->second;
        } else {
            for (std::size_t k = 0; k + 1 < parts.size(); ++k)
                out = Child(out, parts[k]);
            memo->dirs.emplace(key, out);
        }
        if (leaf)
            *leaf = parts.back();
        else
            out = memo->Child(out, parts.back());
    } else {
        for (const std::string& c : parts)
            out = Child(out, c);
    }
    if (out.empty())
        out = "/";
    return out;
}

// The batch in force (see PathBatch): its directories, the directories whose index it has
// checked, and the drive types it has seen.
std::mutex g_batchLock;
int g_batchDepth = 0;
DirMemo g_batchMemo;
std::map<char, std::uint32_t> g_batchDrives;

// Forgets what the batch knows of host path `host` and everything below it: this layer
// renamed or removed it (a directory renamed away must not be resolved to its old place).
void BatchForget(const std::string& host)
{
    std::lock_guard<std::mutex> g(g_batchLock);
    if (g_batchDepth == 0)
        return;
    auto under = [&host](const std::string& p) {
        return p.compare(0, host.size(), host) == 0 && (p.size() == host.size() || p[host.size()] == '/');
    };
    for (auto it = g_batchMemo.dirs.begin(); it != g_batchMemo.dirs.end();)
        it = under(it->second) ? g_batchMemo.dirs.erase(it) : std::next(it);
    for (auto it = g_batchMemo.written.begin(); it != g_batchMemo.written.end();)
        it = under(it->second) ? g_batchMemo.written.erase(it) : std::next(it);
    g_batchMemo.handles.Forget(host);
    for (auto it = g_batchMemo.checked.begin(); it != g_batchMemo.checked.end();)
        it = under(*it) ? g_batchMemo.checked.erase(it) : std::next(it);
}

void BatchForgetAll()
{
    std::lock_guard<std::mutex> g(g_batchLock);
    if (g_batchDepth > 0)
        g_batchMemo = DirMemo();
}
}  // namespace

PathBatch::PathBatch()
{
    std::lock_guard<std::mutex> g(g_batchLock);
    ++g_batchDepth;
}

PathBatch::~PathBatch()
{
    std::lock_guard<std::mutex> g(g_batchLock);
    if (--g_batchDepth == 0) {
        g_batchMemo = DirMemo();
        g_batchDrives.clear();
    }
}

std::string HostPath(const char* path)
{
    {
        std::lock_guard<std::mutex> g(g_batchLock);
        if (g_batchDepth > 0)
            return ResolveHostPath(path, &g_batchMemo);
    }
    return ResolveHostPath(path, nullptr);
}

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
    int fd;
    {
        // Within a batch the file's directory is reached through its held descriptor, which
        // stays open while the call uses it (another thread's open waits for neither).
        std::unique_lock<std::mutex> b(g_batchLock);
        if (g_batchDepth > 0) {
            const DirHandles::At at = g_batchMemo.handles.Reach(host);
            std::shared_lock<std::shared_mutex> held(g_heldLock);
            b.unlock();
            fd = openat(at.dir, at.name, flags, 0666);
        } else {
            b.unlock();
            fd = open(host.c_str(), flags, 0666);
        }
    }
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

std::string FullPath(const char* path)
{
    if (!path || !*path)
        return std::string();
    const std::size_t size = std::strlen(path);
    if (IsDriveSpec(path, size)) {
        // Windows form: drive, '\' separators, "." and ".." resolved, in one pass over the
        // text (the second byte of a double-byte character can be a '\': such pairs are
        // stepped over whole). Where each kept component begins is remembered for "..":
        // on the stack for the usual depths, in a vector beyond them.
        std::string out;
        out.reserve(size + 2);
        out += path[0];
        out += ":\\";
        const std::size_t root = out.size();
        constexpr std::size_t kInline = 64;
        std::size_t inlineStarts[kInline];
        std::vector<std::size_t> moreStarts;
        std::size_t depth = 0;
        auto startAt = [&](std::size_t k) -> std::size_t& {
            return k < kInline ? inlineStarts[k] : moreStarts[k - kInline];
        };
        std::size_t i = 2;
        while (i <= size) {
            std::size_t j = i;
            while (j < size && !IsSep(path[j])) {
                const unsigned char c = static_cast<unsigned char>(path[j]);
                if (j + 1 < size && c >= 0x81 && (c <= 0x9F || (c >= 0xE0 && c <= 0xFC)))
                    ++j;
                ++j;
            }
            const std::size_t n = j - i;
            if (n == 2 && path[i] == '.' && path[i + 1] == '.') {
                if (depth != 0) {
                    out.resize(depth > 1 ? startAt(depth - 1) - 1 : root);
                    if (--depth >= kInline)
                        moreStarts.pop_back();
                }
            } else if (n != 0 && !(n == 1 && path[i] == '.')) {
                if (depth != 0)
                    out += '\\';
                if (depth >= kInline)
                    moreStarts.push_back(out.size());
                else
                    inlineStarts[depth] = out.size();
                ++depth;
                out.append(path + i, n);
            }
            i = j + 1;
        }
        if (IsSep(path[size - 1]) && depth != 0)
            out += '\\';
        return out;
    }
    std::string host = HostPath(path);
    if (IsSep(path[size - 1]) && host.back() != '/')
        host += '/';
    return Utf8ToAnsi(host);
}

std::uint32_t DriveType(char letter)
{
    if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')))
        return kDriveNoRootDir;
    std::unique_lock<std::mutex> g(g_batchLock);
    const bool batch = g_batchDepth > 0;
    if (batch) {
        auto it = g_batchDrives.find(Lower(letter));
        if (it != g_batchDrives.end())
            return it->second;
    } else {
        g.unlock();
    }
    struct stat st;
    const std::uint32_t type =
        stat(DriveRoot(letter).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ? kDriveNoRootDir : kDriveFixed;
    if (batch)
        g_batchDrives[Lower(letter)] = type;
    return type;
}

bool FileReplace(const char* from, const char* to, bool durable)
{
    if (FaultHit(FaultOp::Rename))
        return false;
    std::string a = HostPath(from), b = HostPath(to);
    if (rename(a.c_str(), b.c_str()) != 0)
        return false;
    dirindex::NoteRemoved(a);
    dirindex::NoteCreated(b);
    BatchForget(a);
    BatchForget(b);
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
}  // namespace

namespace {
// Moves `from` to `to` unless something stands at `to`, in one step where the file system
// can refuse the replacement itself; where it cannot (EINVAL), `to` is looked at first.
bool MoveToFreeName(DirHandles::At from, DirHandles::At to)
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
bool LinkToFreeName(DirHandles::At at, DirHandles::At name, bool* unsupported)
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
    DirMemo memo;
    for (const CommitMove& m : moves)
        host.push_back({ResolveHostPath(m.from.c_str(), &memo), ResolveHostPath(m.to.c_str(), &memo),
                        m.keep.empty() ? std::string() : ResolveHostPath(m.keep.c_str(), &memo)});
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
        const DirHandles::At from = memo.handles.Reach(m.from);
        const DirHandles::At to = memo.handles.Reach(m.to);
        bool ok = true;
        bool atomic = false;  // the old file keeps its name until `from` replaces it
        if (!m.keep.empty()) {
            const DirHandles::At keep = memo.handles.Reach(m.keep);
            bool unsupported = false;
            atomic = LinkToFreeName(to, keep, &unsupported);
            if (!atomic)
                ok = unsupported && !FaultHit(FaultOp::Rename) && MoveToFreeName(to, keep);
            if (ok) {
                dirindex::NoteCreated(m.keep);
                BatchForget(m.keep);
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
        BatchForget(m.from);
        BatchForget(m.to);
        ++*done;
    }
    if (!durable)
        return moved;
    // The renames, and the files made in place, reach the disk with their file systems'
    // metadata: one flush of each file system rather than one per directory (each of which
    // waits for a whole commit of the file system's journal on its own).
    for (const std::string& d : newFileDirs) {
        std::string dir = ResolveHostPath(d.c_str(), &memo);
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
    BatchForget(host);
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
    BatchForgetAll();  // a directory that was resolved as missing may now stand under another case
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
    DirMemo memo;
    for (const std::string& p : paths) {
        std::string leaf;
        std::string host = ResolveHostPath(p.c_str(), &memo, &leaf);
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
                found = stat(Join(host, leaf).c_str(), &st) == 0;
                if (!found)
                    found = resolved != leaf && stat(Join(host, resolved).c_str(), &st) == 0;
            }
        }
        kinds.push_back(!found ? PathKind::None : S_ISDIR(st.st_mode) ? PathKind::Directory : PathKind::File);
    }
    return kinds;
}

std::string ModuleFileName()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    return Utf8ToAnsi(std::string(buf, std::size_t(n)));
}

}  // namespace plat
