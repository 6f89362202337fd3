// Host files, directories and the console on POSIX systems: descriptors, the *at calls
// relative to an open directory, and termios for a prompt without echo.
#include "platform/hostfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/fault.h"
#include "platform/file.h"

namespace plat {
namespace host {
namespace {

thread_local int t_errno = 0;

// Notes errno as this thread's last failure; returns false for the caller to pass on.
bool Failed()
{
    t_errno = errno;
    return false;
}

// True when op is to fail now; errno then says so as the system would.
bool Injected(FaultOp op)
{
    if (!FaultHit(op))
        return false;
    errno = EIO;
    Failed();
    return true;
}

Handle Opened(int fd)
{
    if (fd < 0) {
        Failed();
        return kInvalid;
    }
    return Handle(fd);
}

int Fd(Handle h) { return int(h); }

}  // namespace

Error LastError()
{
    switch (t_errno) {
    case 0: return Error::None;
    case EEXIST: return Error::Exists;
    case ENOTDIR:
    case ELOOP: return Error::NotADirectory;
    default: return Error::Other;
    }
}

std::string LastErrorText() { return std::strerror(t_errno); }

bool GetInfo(const std::string& path, Info* info)
{
    if (Injected(FaultOp::FileInfo))
        return false;
    struct stat ls, st;
    if (lstat(path.c_str(), &ls) != 0 || stat(path.c_str(), &st) != 0)
        return Failed();
    info->kind = S_ISDIR(st.st_mode) ? Kind::Directory : S_ISREG(st.st_mode) ? Kind::File : Kind::Other;
    info->link = S_ISLNK(ls.st_mode);
    info->size = std::uint64_t(st.st_size);
    info->modified = std::int64_t(st.st_mtime);
    info->device = std::uint64_t(st.st_dev);
    info->inode = std::uint64_t(st.st_ino);
    return true;
}

bool ListDirectory(const std::string& path, std::vector<std::string>* names)
{
    names->clear();
    if (Injected(FaultOp::ListDirectory))
        return false;
    DIR* d = opendir(path.c_str());
    if (!d)
        return Failed();
    bool ok = true;
    for (;;) {
        errno = 0;
        const dirent* e = readdir(d);
        if (!e) {
            ok = errno == 0 || Failed();
            break;
        }
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names->push_back(e->d_name);
    }
    closedir(d);
    return ok;
}

bool MakeDirectories(const std::string& path)
{
    if (Injected(FaultOp::MakeDirectory))
        return false;
    // Each prefix that ends before a '/' (and the whole path) is made in turn.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string part = path.substr(0, end);
        if (!part.empty() && mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            return Failed();
        if (end == std::string::npos)
            break;
    }
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return Failed();
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return Failed();
    }
    return true;
}

Handle OpenRead(const std::string& path)
{
    if (Injected(FaultOp::Open))
        return kInvalid;
    return Opened(open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

bool Read(Handle h, void* buf, std::uint32_t n, std::uint32_t* done)
{
    *done = 0;
    if (Injected(FaultOp::Read))
        return false;
    for (;;) {
        const ssize_t r = read(Fd(h), buf, n);
        if (r >= 0) {
            *done = std::uint32_t(r);
            return true;
        }
        if (errno != EINTR)
            return Failed();
    }
}

bool WriteAll(Handle h, const void* buf, std::uint32_t n)
{
    if (Injected(FaultOp::Write))
        return false;
    const char* p = static_cast<const char*>(buf);
    for (std::uint32_t at = 0; at < n;) {
        const ssize_t w = write(Fd(h), p + at, n - at);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return Failed();
        at += std::uint32_t(w);
    }
    return true;
}

bool Seek(Handle h, std::int64_t offset, std::uint32_t origin, std::uint64_t* pos)
{
    if (Injected(FaultOp::Seek))
        return false;
    const int whence = origin == kSeekCurrent ? SEEK_CUR : origin == kSeekEnd ? SEEK_END : SEEK_SET;
    const off_t r = lseek(Fd(h), off_t(offset), whence);
    if (r < 0)
        return Failed();
    *pos = std::uint64_t(r);
    return true;
}

bool GetSize(Handle h, std::uint64_t* size)
{
    if (Injected(FaultOp::Size))
        return false;
    struct stat st;
    if (fstat(Fd(h), &st) != 0)
        return Failed();
    *size = std::uint64_t(st.st_size);
    return true;
}

bool Close(Handle h)
{
    if (h == kInvalid)
        return true;
    return close(Fd(h)) == 0 || Failed();
}

Handle OpenDirectory(const std::string& path)
{
    if (Injected(FaultOp::Open))
        return kInvalid;
    return Opened(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool MakeDirectoryAt(Handle dir, const std::string& name)
{
    if (Injected(FaultOp::MakeDirectory))
        return false;
    return mkdirat(Fd(dir), name.c_str(), 0777) == 0 || Failed();
}

Handle OpenDirectoryAt(Handle dir, const std::string& name)
{
    if (Injected(FaultOp::Open))
        return kInvalid;
    // O_NOFOLLOW: a symbolic link in place of the directory is refused, not followed.
    return Opened(openat(Fd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Handle CreateNewAt(Handle dir, const std::string& name)
{
    if (Injected(FaultOp::Open))
        return kInvalid;
    return Opened(openat(Fd(dir), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
}

bool ReplaceAt(Handle dir, const std::string& from, const std::string& to)
{
    if (Injected(FaultOp::Rename))
        return false;
    return renameat(Fd(dir), from.c_str(), Fd(dir), to.c_str()) == 0 || Failed();
}

bool RemoveAt(Handle dir, const std::string& name)
{
    if (Injected(FaultOp::Remove))
        return false;
    return unlinkat(Fd(dir), name.c_str(), 0) == 0 || Failed();
}

bool SetTime(Handle h, std::int64_t unixSeconds)
{
    if (FaultHit(FaultOp::SetTime)) {
        errno = EPERM;
        return Failed();
    }
    if (std::int64_t(time_t(unixSeconds)) != unixSeconds) {
        errno = EOVERFLOW;  // beyond a 32-bit time_t
        return Failed();
    }
    timespec times[2];
    times[0].tv_sec = time_t(unixSeconds);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    return futimens(Fd(h), times) == 0 || Failed();
}

std::uint32_t ProcessId() { return std::uint32_t(getpid()); }

bool StdinIsConsole() { return isatty(STDIN_FILENO) != 0; }

bool StderrIsConsole() { return isatty(STDERR_FILENO) != 0; }

bool ReadLineHidden(std::string& line)
{
    termios saved;
    const bool haveTerm = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (haveTerm) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        quiet.c_lflag |= ECHONL;
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    line.clear();
    bool ok = false;
    for (;;) {
        char c;
        if (Injected(FaultOp::Read))
            break;
        const ssize_t r = read(STDIN_FILENO, &c, 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        if (c == '\n') {
            ok = true;
            break;
        }
        line += c;
    }
    if (haveTerm)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    return ok || !line.empty();
}

}  // namespace host
}  // namespace plat
