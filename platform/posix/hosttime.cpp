// Setting host file times through an open descriptor (futimens).
#include "platform/hosttime.h"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "platform/fault.h"

namespace plat {

bool SetHostFileTime(int fd, std::int64_t unixSeconds)
{
    if (FaultHit(FaultOp::SetTime)) {
        errno = EPERM;
        return false;
    }
    if (std::int64_t(time_t(unixSeconds)) != unixSeconds) {
        errno = EOVERFLOW;  // beyond a 32-bit time_t
        return false;
    }
    timespec times[2];
    times[0].tv_sec = time_t(unixSeconds);
    times[0].tv_nsec = 0;
    times[1] = times[0];
    return futimens(fd, times) == 0;
}

}  // namespace plat
