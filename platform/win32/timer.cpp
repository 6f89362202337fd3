// The multimedia timer resolution on Windows (winmm is loaded from the system directory).
#include "platform/timer.h"

#include "platform/win32/sysdll.h"

namespace plat {

std::uint32_t RequestTimerResolution(std::uint32_t ms)
{
    typedef UINT(WINAPI * TimeBeginPeriod)(UINT);
    TimeBeginPeriod begin = reinterpret_cast<TimeBeginPeriod>(
        reinterpret_cast<void*>(SystemProc("winmm.dll", "timeBeginPeriod")));
    return begin ? begin(ms) : 97;  // TIMERR_NOCANDO
}

}  // namespace plat
