// The debugger output channel's test hook, shared by every platform.
#include "platform/debugout.h"

#include <atomic>

namespace plat {
namespace {
std::atomic<DebugOutputHook> g_hook{nullptr};
}

void DebugOutput(const char* text)
{
    if (!text)
        return;
    if (DebugOutputHook h = g_hook.load())
        h(text);
    else
        DebugOutputSystem(text);
}

DebugOutputHook SetDebugOutputHook(DebugOutputHook hook) { return g_hook.exchange(hook); }

}  // namespace plat
