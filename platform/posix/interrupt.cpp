// Requests to stop on POSIX: SIGINT, SIGTERM and SIGHUP caught by one handler.
#include "platform/interrupt.h"

#include <csignal>
#include <initializer_list>

namespace plat {
namespace {

void (*volatile g_handler)(int) = nullptr;

extern "C" void OnInterruptSignal(int sig)
{
    void (*fn)(int) = g_handler;
    if (fn)
        fn(sig == SIGHUP ? kInterruptHangUp : sig == SIGINT ? kInterruptKeyboard : kInterruptTerminate);
}

}  // namespace

void CatchInterrupts(void (*fn)(int number))
{
    g_handler = fn;
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (fn)
        sa.sa_handler = OnInterruptSignal;
    else
        sa.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);
}

}  // namespace plat
