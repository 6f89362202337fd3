// Free space through statvfs, on the host directory a prefix path stands for.
#include "platform/diskspace.h"

#include <sys/statvfs.h>

#include <string>

#include "platform/fault.h"
#include "platform/file.h"

namespace plat {

bool FreeDiskBytes(const char* dir, std::uint64_t* bytes)
{
    if (FaultHit(FaultOp::FreeSpace))
        return false;
    const std::string host = HostPath(dir);
    struct statvfs st;
    if (host.empty() || statvfs(host.c_str(), &st) != 0)
        return false;
    *bytes = std::uint64_t(st.f_bavail) * std::uint64_t(st.f_frsize);
    return true;
}

}  // namespace plat
