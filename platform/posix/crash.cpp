// Processor exceptions on POSIX: the signal dispatcher behind the fault filter, fault
// guards and reads through the kernel that fail instead of faulting.
#include "platform/crash.h"

#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

namespace plat {
namespace {

const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

std::atomic<FaultFilter> g_filter{nullptr};
std::atomic<bool> g_installed{false};
struct sigaction g_previous[kSignalCount];
thread_local sigjmp_buf* t_guard = nullptr;

int IndexOf(int sig)
{
    for (int i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == sig)
            return i;
    return -1;
}

std::uint32_t CodeOf(int sig, const siginfo_t* info)
{
    switch (sig) {
    case SIGBUS:
        return info->si_code == BUS_ADRALN ? kExcDatatypeMisalignment : kExcInPageError;
    case SIGFPE:
        switch (info->si_code) {
        case FPE_INTDIV: return kExcIntDivideByZero;
        case FPE_INTOVF: return kExcIntOverflow;
        case FPE_FLTDIV: return kExcFltDivideByZero;
        case FPE_FLTOVF: return kExcFltOverflow;
        case FPE_FLTUND: return kExcFltUnderflow;
        case FPE_FLTRES: return kExcFltInexact;
        case FPE_FLTINV: return kExcFltInvalid;
        case FPE_FLTSUB: return kExcArrayBounds;
        default: return kExcFltInvalid;
        }
    case SIGILL:
        return (info->si_code == ILL_PRVOPC || info->si_code == ILL_PRVREG) ? kExcPrivInstruction
                                                                            : kExcIllegalInstruction;
    case SIGTRAP:
        return info->si_code == TRAP_TRACE ? kExcSingleStep : kExcBreakpoint;
    default:
        return kExcAccessViolation;
    }
}

// Hands the signal to whoever handled it before the filter (the default action, or a
// sanitizer's report). A trap has already moved past its instruction, so it is raised
// again instead of re-executed.
void PassOn(int sig)
{
    int i = IndexOf(sig);
    if (i >= 0)
        sigaction(sig, &g_previous[i], nullptr);
    if (sig == SIGTRAP)
        raise(sig);
}

void OnSignal(int sig, siginfo_t* info, void* uc)
{
    if (t_guard && sig != SIGTRAP)
        siglongjmp(*t_guard, 1);
    FaultFilter filter = g_filter.load();
    if (!filter) {
        PassOn(sig);
        return;
    }
    int savedErrno = errno;
    FaultContext ctx;
    ctx.code = CodeOf(sig, info);
    ctx.address = reinterpret_cast<std::uintptr_t>(info->si_addr);
#if defined(__x86_64__)
    greg_t* g = static_cast<ucontext_t*>(uc)->uc_mcontext.gregs;
    ctx.wordBits = 64;
    ctx.ip = std::uint64_t(g[REG_RIP]);
    ctx.flags = std::uint64_t(g[REG_EFL]);
    ctx.sp = std::uint64_t(g[REG_RSP]);
    ctx.ax = std::uint64_t(g[REG_RAX]);
    ctx.bx = std::uint64_t(g[REG_RBX]);
    ctx.cx = std::uint64_t(g[REG_RCX]);
    ctx.dx = std::uint64_t(g[REG_RDX]);
    ctx.si = std::uint64_t(g[REG_RSI]);
    ctx.di = std::uint64_t(g[REG_RDI]);
    ctx.bp = std::uint64_t(g[REG_RBP]);
    std::uint64_t csgsfs = std::uint64_t(g[REG_CSGSFS]);
    ctx.cs = std::uint16_t(csgsfs);
    ctx.gs = std::uint16_t(csgsfs >> 16);
    ctx.fs = std::uint16_t(csgsfs >> 32);
    ctx.ss = std::uint16_t(csgsfs >> 48);
    std::uint16_t seg;
    __asm__ volatile("mov %%ds, %0" : "=r"(seg));
    ctx.ds = seg;
    __asm__ volatile("mov %%es, %0" : "=r"(seg));
    ctx.es = seg;
    if (!ctx.ss) {
        __asm__ volatile("mov %%ss, %0" : "=r"(seg));
        ctx.ss = seg;
    }
#elif defined(__i386__)
    greg_t* g = static_cast<ucontext_t*>(uc)->uc_mcontext.gregs;
    ctx.ip = std::uint32_t(g[REG_EIP]);
    ctx.flags = std::uint32_t(g[REG_EFL]);
    ctx.sp = std::uint32_t(g[REG_UESP]);
    ctx.ax = std::uint32_t(g[REG_EAX]);
    ctx.bx = std::uint32_t(g[REG_EBX]);
    ctx.cx = std::uint32_t(g[REG_ECX]);
    ctx.dx = std::uint32_t(g[REG_EDX]);
    ctx.si = std::uint32_t(g[REG_ESI]);
    ctx.di = std::uint32_t(g[REG_EDI]);
    ctx.bp = std::uint32_t(g[REG_EBP]);
    ctx.cs = std::uint16_t(g[REG_CS]);
    ctx.ds = std::uint16_t(g[REG_DS]);
    ctx.es = std::uint16_t(g[REG_ES]);
    ctx.fs = std::uint16_t(g[REG_FS]);
    ctx.gs = std::uint16_t(g[REG_GS]);
    ctx.ss = std::uint16_t(g[REG_SS]);
#else
    (void)uc;
    ctx.wordBits = sizeof(void*) * 8;
#endif
#if defined(__x86_64__) || defined(__i386__)
    // The system reports a breakpoint at the int3 instruction itself; here the
    // instruction pointer has already moved past it.
    if (ctx.code == kExcBreakpoint && ctx.ip) {
        unsigned char op = 0;
        if (SafeRead(reinterpret_cast<const void*>(std::uintptr_t(ctx.ip - 1)), &op, 1) && op == 0xCC)
            ctx.ip -= 1;
        ctx.address = ctx.ip;
    }
    if (ctx.code != kExcAccessViolation && ctx.code != kExcInPageError)
        ctx.address = ctx.ip;
#endif
    FaultAction action = filter(ctx);
    if (action == FaultAction::ContinueSearch) {
        PassOn(sig);
        errno = savedErrno;
        return;
    }
#if defined(__x86_64__)
    g[REG_RIP] = greg_t(ctx.ip);
    g[REG_EFL] = greg_t(ctx.flags);
#elif defined(__i386__)
    g[REG_EIP] = greg_t(ctx.ip);
    g[REG_EFL] = greg_t(ctx.flags);
#endif
    errno = savedErrno;
}

void InstallHandlers()
{
    bool expected = false;
    if (!g_installed.compare_exchange_strong(expected, true))
        return;
    for (int i = 0; i < kSignalCount; ++i) {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof(sa));
        sa.sa_sigaction = OnSignal;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        sigaction(kSignals[i], &sa, &g_previous[i]);
    }
}

// Every thread that installs the filter gets a stack for the handler of its own, so that
// a stack overflow can still be reported.
void EnsureAltStack()
{
    stack_t cur;
    if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE))
        return;
    const std::size_t size = 256 * 1024;
    void* mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED)
        return;
    stack_t st;
    st.ss_sp = mem;
    st.ss_size = size;
    st.ss_flags = 0;
    if (sigaltstack(&st, nullptr) != 0)
        munmap(mem, size);
}

int g_pipe[2] = {-1, -1};

}  // namespace

void InstallFaultFilter(FaultFilter filter)
{
    EnsureAltStack();
    g_filter = filter;
    InstallHandlers();
}

bool RunGuarded(void (*fn)(void*), void* arg)
{
    InstallHandlers();
    sigjmp_buf buf;
    sigjmp_buf* outer = t_guard;
    if (sigsetjmp(buf, 1) == 0) {
        t_guard = &buf;
        fn(arg);
        t_guard = outer;
        return true;
    }
    t_guard = outer;
    return false;
}

bool SafeRead(const void* address, void* out, std::size_t n)
{
    if (n == 0)
        return true;
    struct iovec local = {out, n};
    struct iovec remote = {const_cast<void*>(address), n};
    ssize_t r = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (r >= 0)
        return std::size_t(r) == n;
    if (errno == EFAULT)
        return false;
    // Without process_vm_readv the kernel still checks the source of a pipe write.
    if (g_pipe[0] < 0 && pipe(g_pipe) != 0)
        return false;
    const char* src = static_cast<const char*>(address);
    char* dst = static_cast<char*>(out);
    while (n) {
        std::size_t chunk = n < 512 ? n : 512;
        ssize_t w = write(g_pipe[1], src, chunk);
        if (w <= 0)
            return false;
        if (read(g_pipe[0], dst, std::size_t(w)) != w)
            return false;
        src += w;
        dst += w;
        n -= std::size_t(w);
    }
    return true;
}

std::uint32_t CurrentThreadId() { return std::uint32_t(syscall(SYS_gettid)); }

void SleepMs(std::uint32_t ms)
{
    struct timespec ts = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void ExitProcessNow(int code) { _exit(code); }

std::string TempDirectory()
{
    const char* t = std::getenv("TMPDIR");
    std::string s = (t && *t) ? t : "/tmp";
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

}  // namespace plat
