// Processor exceptions on Windows: the unhandled-exception filter, fault guards through a
// vectored handler, and reads that fail instead of faulting.
#include "platform/crash.h"

#include <windows.h>

#include <atomic>

namespace plat {
namespace {

std::atomic<FaultFilter> g_filter{nullptr};

LONG WINAPI OnUnhandled(EXCEPTION_POINTERS* ep)
{
    FaultFilter filter = g_filter.load();
    if (!filter)
        return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT* c = ep->ContextRecord;
    FaultContext ctx;
    ctx.code = ep->ExceptionRecord->ExceptionCode;
    ctx.address = reinterpret_cast<std::uintptr_t>(ep->ExceptionRecord->ExceptionAddress);
#if defined(_WIN64)
    ctx.wordBits = 64;
    ctx.ip = c->Rip;
    ctx.sp = c->Rsp;
    ctx.ax = c->Rax;
    ctx.bx = c->Rbx;
    ctx.cx = c->Rcx;
    ctx.dx = c->Rdx;
    ctx.si = c->Rsi;
    ctx.di = c->Rdi;
    ctx.bp = c->Rbp;
#else
    ctx.wordBits = 32;
    ctx.ip = c->Eip;
    ctx.sp = c->Esp;
    ctx.ax = c->Eax;
    ctx.bx = c->Ebx;
    ctx.cx = c->Ecx;
    ctx.dx = c->Edx;
    ctx.si = c->Esi;
    ctx.di = c->Edi;
    ctx.bp = c->Ebp;
#endif
    ctx.flags = c->EFlags;
    ctx.cs = WORD(c->SegCs);
    ctx.ds = WORD(c->SegDs);
    ctx.es = WORD(c->SegEs);
    ctx.fs = WORD(c->SegFs);
    ctx.gs = WORD(c->SegGs);
    ctx.ss = WORD(c->SegSs);
    if (filter(ctx) == FaultAction::ContinueSearch)
        return EXCEPTION_CONTINUE_SEARCH;
#if defined(_WIN64)
    c->Rip = ctx.ip;
#else
    c->Eip = DWORD(ctx.ip);
#endif
    c->EFlags = DWORD(ctx.flags);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// The guard of the calling thread: a jump buffer of __builtin_setjmp (five words).
thread_local void** t_guard = nullptr;

bool IsProcessorFault(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_GUARD_PAGE:
        return true;
    default:
        return false;
    }
}

LONG WINAPI OnGuardedFault(EXCEPTION_POINTERS* ep)
{
    if (!t_guard || !IsProcessorFault(ep->ExceptionRecord->ExceptionCode))
        return EXCEPTION_CONTINUE_SEARCH;
    void** buf = t_guard;
    t_guard = nullptr;
    __builtin_longjmp(buf, 1);
}

struct GuardCall
{
    void (*fn)(void*);
    void* arg;
};

// Kept out of line so that the jump buffer's frame is this function's own.
__attribute__((noinline)) bool GuardedCall(GuardCall* call)
{
    void* buf[5];
    void** outer = t_guard;
    if (__builtin_setjmp(buf) == 0) {
        t_guard = buf;
        call->fn(call->arg);
        t_guard = outer;
        return true;
    }
    t_guard = outer;
    return false;
}

}  // namespace

void InstallFaultFilter(FaultFilter filter)
{
    g_filter = filter;
    SetUnhandledExceptionFilter(OnUnhandled);
}

bool RunGuarded(void (*fn)(void*), void* arg)
{
    PVOID h = AddVectoredExceptionHandler(1, OnGuardedFault);
    GuardCall call = {fn, arg};
    bool ok = GuardedCall(&call);
    if (h)
        RemoveVectoredExceptionHandler(h);
    return ok;
}

bool SafeRead(const void* address, void* out, std::size_t n)
{
    if (n == 0)
        return true;
    SIZE_T done = 0;
    return ReadProcessMemory(GetCurrentProcess(), address, out, n, &done) && done == n;
}

std::uint32_t CurrentThreadId() { return GetCurrentThreadId(); }

void SleepMs(std::uint32_t ms) { Sleep(ms); }

void ExitProcessNow(int code) { ExitProcess(UINT(code)); }

std::string TempDirectory()
{
    char buf[MAX_PATH + 1];
    DWORD n = GetTempPathA(sizeof(buf), buf);
    if (n == 0 || n > MAX_PATH)
        return ".";
    std::string s(buf, n);
    while (s.size() > 3 && (s.back() == '\\' || s.back() == '/'))
        s.pop_back();
    return s;
}

}  // namespace plat
