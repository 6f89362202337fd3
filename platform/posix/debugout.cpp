// The debugger output channel on POSIX: standard error, when LUMI_DEBUG_OUTPUT=1 asks for it.
#include "platform/debugout.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace plat {

void DebugOutputSystem(const char* text)
{
    static const bool enabled = [] {
        const char* v = std::getenv("LUMI_DEBUG_OUTPUT");
        return v && std::strcmp(v, "1") == 0;
    }();
    if (!enabled)
        return;
    std::size_t n = std::strlen(text);
    while (n) {
        ssize_t w = write(2, text, n);
        if (w <= 0)
            break;
        text += w;
        n -= std::size_t(w);
    }
}

}  // namespace plat
