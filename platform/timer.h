// The system timer resolution.
#pragma once

#include <cstdint>

namespace plat {

// Asks for a timer resolution of ms milliseconds for the rest of the process
// (timeBeginPeriod on Windows); 0 on success. Systems without the notion report success.
std::uint32_t RequestTimerResolution(std::uint32_t ms);

}  // namespace plat
