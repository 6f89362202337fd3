// Routing of user questions to the test hooks or to the system, shared by every platform.
#include "platform/ui.h"

#include <atomic>

namespace plat {
namespace {
std::atomic<const UiHooks*> g_hooks{nullptr};
}

void SetUiHooks(const UiHooks* hooks) { g_hooks = hooks; }
const UiHooks* GetUiHooks() { return g_hooks.load(); }

bool CanAskUser() { return g_hooks.load() != nullptr || CanAskUserSystem(); }

int AskUser(const char* text, const char* caption, Buttons buttons, bool foreground)
{
    if (const UiHooks* h = g_hooks.load())
        return h->ask ? h->ask(text, caption, buttons) : kAnswerNo;
    if (!CanAskUserSystem())
        return buttons == Buttons::YesNoCancel ? kAnswerCancel : kAnswerNo;
    return AskUserSystem(text, caption, buttons, foreground);
}

bool AskSavePath(const char* title, const char* filterName, const char* pattern, const char* defaultExt,
                 std::string* path)
{
    if (const UiHooks* h = g_hooks.load())
        return h->savePath && h->savePath(path);
    if (!CanAskUserSystem())
        return false;
    return AskSavePathSystem(title, filterName, pattern, defaultExt, path);
}

}  // namespace plat
