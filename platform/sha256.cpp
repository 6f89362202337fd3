// The one-call form of the system's SHA-256, shared by both implementations.
#include "platform/sha256.h"

namespace plat {

bool Sha256Of(const void* data, std::size_t n, std::uint8_t digest[kSha256Bytes])
{
    Sha256 h;
    h.Update(data, n);
    return h.Finish(digest);
}

}  // namespace plat
