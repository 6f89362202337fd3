// Processor exceptions: the process-wide filter for unhandled ones, fault guards and
// reads that survive unreadable memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// Exception codes of the system's numbering; POSIX signals are mapped onto them.
constexpr std::uint32_t kExcAccessViolation = 0xC0000005;
constexpr std::uint32_t kExcDatatypeMisalignment = 0x80000002;
constexpr std::uint32_t kExcBreakpoint = 0x80000003;
constexpr std::uint32_t kExcSingleStep = 0x80000004;
constexpr std::uint32_t kExcArrayBounds = 0xC000008C;
constexpr std::uint32_t kExcFltDenormal = 0xC000008D;
constexpr std::uint32_t kExcFltDivideByZero = 0xC000008E;
constexpr std::uint32_t kExcFltInexact = 0xC000008F;
constexpr std::uint32_t kExcFltInvalid = 0xC0000090;
constexpr std::uint32_t kExcFltOverflow = 0xC0000091;
constexpr std::uint32_t kExcFltStackCheck = 0xC0000092;
constexpr std::uint32_t kExcFltUnderflow = 0xC0000093;
constexpr std::uint32_t kExcIntDivideByZero = 0xC0000094;
constexpr std::uint32_t kExcIntOverflow = 0xC0000095;
constexpr std::uint32_t kExcPrivInstruction = 0xC0000096;
constexpr std::uint32_t kExcInPageError = 0xC0000006;
constexpr std::uint32_t kExcIllegalInstruction = 0xC000001D;
constexpr std::uint32_t kExcStackOverflow = 0xC00000FD;
constexpr std::uint32_t kExcInvalidDisposition = 0xC0000026;
constexpr std::uint32_t kExcGuardPage = 0x80000001;

// The faulting thread's state, register width independent. On 32-bit systems the upper
// halves are zero; wordBits tells how wide the registers are (32 or 64).
struct FaultContext
{
    std::uint32_t code = 0;
    std::uint64_t address = 0;  // where the exception happened
    unsigned wordBits = 32;
    std::uint64_t ip = 0, flags = 0, sp = 0;
    std::uint64_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, bp = 0;
    std::uint16_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
};

enum class FaultAction
{
    ContinueExecution,  // resume the thread with ip and flags as the filter left them
    ContinueSearch,     // the system's own handling (on POSIX: the signal's default action)
};

typedef FaultAction (*FaultFilter)(FaultContext& ctx);

// Makes filter the process's handler of processor exceptions that nothing else handles.
// On POSIX this covers SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGTRAP and gives the calling
// thread an alternate signal stack; call it again from every thread that should survive
// its own stack overflow.
void InstallFaultFilter(FaultFilter filter);

// Runs fn(arg). A processor fault inside ends fn at once (nothing of it is unwound) and
// gives false.
bool RunGuarded(void (*fn)(void*), void* arg);

// Copies n bytes from address; false when any of them cannot be read (nothing faults).
bool SafeRead(const void* address, void* out, std::size_t n);

std::uint32_t CurrentThreadId();
void SleepMs(std::uint32_t ms);
[[noreturn]] void ExitProcessNow(int code);
// Directory for files nobody asked for a place for (no final separator).
std::string TempDirectory();

}  // namespace plat
