// Code page conversion on Windows through the system's ANSI code page.
#include "platform/codepage.h"
#include "platform/fault.h"

#include <windows.h>

namespace plat {

int AnsiToWide(const char* src, int n, char16_t* dst, int cap)
{
    if (!src || FaultHit(FaultOp::CodePage))
        return 0;
    return MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, src, n, reinterpret_cast<wchar_t*>(dst), dst ? cap : 0);
}

int WideToAnsi(const char16_t* src, int n, char* dst, int cap, bool* lossy)
{
    if (lossy)
        *lossy = false;
    if (!src)
        return 0;
    BOOL used = FALSE;
    int r = WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const wchar_t*>(src), n, dst, dst ? cap : 0, nullptr,
                                lossy ? &used : nullptr);
    if (lossy)
        *lossy = used != FALSE;
    return r;
}

}  // namespace plat
