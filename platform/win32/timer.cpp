// The multimedia timer resolution on Windows.
#include "platform/timer.h"

#include <windows.h>
#include <mmsystem.h>

namespace plat {

std::uint32_t RequestTimerResolution(std::uint32_t ms) { return timeBeginPeriod(ms); }

}  // namespace plat
