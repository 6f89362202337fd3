// The debugger output channel on Windows.
#include "platform/debugout.h"

#include <windows.h>

namespace plat {

void DebugOutputSystem(const char* text) { OutputDebugStringA(text); }

}  // namespace plat
