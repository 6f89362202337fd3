// Modification times of host files that the tools write with their own descriptors.
#pragma once

#ifndef _WIN32

#include <cstdint>

namespace plat {

// Sets the access and modification times of an open host file or directory to the given
// seconds since 1970-01-01 UTC; false when the system refuses.
bool SetHostFileTime(int fd, std::int64_t unixSeconds);

}  // namespace plat

#endif
