// Locks held for a whole run, on POSIX: an advisory lock (flock) on a small file that holds
// the holder's process id.
#include "platform/file.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fault.h"

namespace plat {
namespace {

struct HeldLock
{
    int fd;
    std::string host;
};

constexpr std::uint32_t kPollMs = 50;

std::uint32_t ReadHolder(int fd)
{
    char text[24] = {};
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return 0;
    text[n] = '\0';
    return std::uint32_t(std::strtoul(text, nullptr, 10));
}

void Pause(std::uint32_t ms)
{
    timespec t = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

}  // namespace

LockResult LockAcquire(const char* path, std::uint32_t waitMs, LockHandle* lock, std::uint32_t* holder,
                       const std::atomic<bool>* stop)
{
    *lock = kNoLock;
    *holder = 0;
    if (FaultHit(FaultOp::Lock))
        return LockResult::Failed;
    const std::string host = HostPath(path);
    for (std::uint32_t waited = 0;;) {
        const int fd = open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return LockResult::Failed;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // A holder lets go by removing the file first: a lock on a file no longer at the
            // path is no lock, and the path is tried again.
            struct stat mine, now;
            if (fstat(fd, &mine) == 0 && stat(host.c_str(), &now) == 0 && mine.st_dev == now.st_dev &&
                mine.st_ino == now.st_ino) {
                const std::string pid = std::to_string(getpid()) + "\n";
                if (ftruncate(fd, 0) != 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size())) {
                    // The lock holds without the process id; waiters then name none.
                }
                *lock = reinterpret_cast<LockHandle>(new HeldLock{fd, host});
                return LockResult::Acquired;
            }
            close(fd);
            continue;
        }
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            close(fd);
            return LockResult::Failed;
        }
        *holder = ReadHolder(fd);
        close(fd);
        if (waited >= waitMs || (stop && stop->load()))
            return LockResult::Busy;
        Pause(kPollMs);
        waited += kPollMs;
    }
}

void LockRelease(LockHandle lock)
{
    if (lock == kNoLock)
        return;
    HeldLock* held = reinterpret_cast<HeldLock*>(lock);
    unlink(held->host.c_str());
    close(held->fd);
    delete held;
}

}  // namespace plat
