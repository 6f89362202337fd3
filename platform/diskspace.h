// The free space of the file system that holds a directory: a patch needs room for its new
// files while the old ones are still there.
#pragma once

#include <cstdint>

namespace plat {

// Bytes this user may still write on the file system of dir (narrow, as every platform
// path); false when it cannot be told (plat::FaultOp::FreeSpace makes it fail).
bool FreeDiskBytes(const char* dir, std::uint64_t* bytes);

}  // namespace plat
