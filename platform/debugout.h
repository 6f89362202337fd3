// The debugger output channel: leak reports and faults during library stop.
#pragma once

namespace plat {

// Sends text to the debugger (OutputDebugStringA on Windows). On other systems the text
// goes to standard error when the environment variable LUMI_DEBUG_OUTPUT is 1, and
// nowhere otherwise.
void DebugOutput(const char* text);

// Tests capture the channel: while a hook is set, text goes to it instead. Returns the
// previous hook.
typedef void (*DebugOutputHook)(const char* text);
DebugOutputHook SetDebugOutputHook(DebugOutputHook hook);

// The system side of DebugOutput (one per platform).
void DebugOutputSystem(const char* text);

}  // namespace plat
