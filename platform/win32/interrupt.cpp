// Requests to stop on Windows: the console's control events, on the thread the system calls
// the handler on.
#include "platform/interrupt.h"

#include <windows.h>

namespace plat {
namespace {

void (*volatile g_handler)(int) = nullptr;

BOOL WINAPI OnConsoleEvent(DWORD event)
{
    void (*fn)(int) = g_handler;
    if (!fn)
        return FALSE;
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        fn(kInterruptKeyboard);
        return TRUE;
    case CTRL_CLOSE_EVENT:
        fn(kInterruptHangUp);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

void CatchInterrupts(void (*fn)(int number))
{
    g_handler = fn;
    SetConsoleCtrlHandler(OnConsoleEvent, fn ? TRUE : FALSE);
}

}  // namespace plat
