// The timer resolution on POSIX systems: their sleeps are already fine-grained.
#include "platform/timer.h"

namespace plat {

std::uint32_t RequestTimerResolution(std::uint32_t) { return 0; }

}  // namespace plat
