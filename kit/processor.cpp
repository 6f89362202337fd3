// Processor detection by CPUID and self-tests, the enabled processor types and the
// floating-point state reset.
#include "kit/processor.h"

#include "kit/mathroutines.h"
#include "platform/crash.h"

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#define LUMI_X86 1
#endif

std::uint32_t kit::g_enabledProcessorTypes = 0;

namespace {

#if LUMI_X86
bool HasCpuid()
{
#if defined(__x86_64__)
    return true;
#else
    // The ID flag (bit 21 of EFLAGS) can be toggled exactly when CPUID exists.
    std::uint32_t before, after;
    __asm__ volatile(
        "pushfl\n\t"
        "popl %0\n\t"
        "movl %0, %1\n\t"
        "xorl $0x200000, %1\n\t"
        "pushl %1\n\t"
        "popfl\n\t"
        "pushfl\n\t"
        "popl %1\n\t"
        "pushl %0\n\t"
        "popfl\n\t"
        : "=&r"(before), "=&r"(after)
        :
        : "cc");
    return ((before ^ after) & 0x200000) != 0;
#endif
}

// All ones in an MMX register, read back through a general register.
__attribute__((target("mmx"))) std::uint32_t MmxSelfTest()
{
    std::uint32_t v;
    __asm__ volatile(
        "pcmpeqd %%mm0, %%mm0\n\t"
        "movd %%mm0, %0\n\t"
        "emms\n\t"
        : "=r"(v)
        :
        : "mm0");
    return v;
}

// Exercises SSE registers and the SSE integer extension of MMX; 0xFFFF0000 when both work.
__attribute__((target("sse"))) std::uint32_t SseSelfTest()
{
    std::uint32_t v;
    std::uint32_t zero = 0;
    __asm__ volatile(
        "xorps %%xmm0, %%xmm0\n\t"
        "xorps %%xmm1, %%xmm1\n\t"
        "cmpeqps %%xmm0, %%xmm0\n\t"
        "movhlps %%xmm1, %%xmm0\n\t"
        "pcmpeqd %%mm1, %%mm1\n\t"
        "pinsrw $0, %1, %%mm1\n\t"
        "movd %%mm1, %0\n\t"
        "emms\n\t"
        : "=r"(v)
        : "r"(zero)
        : "xmm0", "xmm1", "mm1");
    return v;
}

struct Detection
{
    std::uint32_t found = 0;
};

// Runs under a fault guard: a fault keeps what was found so far.
void DetectGuarded(void* arg)
{
    Detection* d = static_cast<Detection*>(arg);
    unsigned a, b, c, e;
    __cpuid(0, a, b, c, e);
    if (a < 1)
        return;
    __cpuid(1, a, b, c, e);
    if ((e & (1u << 23)) && MmxSelfTest() == 0xFFFFFFFFu)
        d->found |= QGS_PROCESSOR_MMX;
    if (e & (1u << 25)) {
        if (SseSelfTest() != 0xFFFF0000u)
            return;
        d->found |= QGS_PROCESSOR_SSE;
        if (e & (1u << 26)) {
            d->found |= QGS_PROCESSOR_SSE2;
            if (c & 1u)
                d->found |= QGS_PROCESSOR_SSE3;
        }
    }
}
#endif

}  // namespace

namespace kit {

std::uint32_t DetectFrom(const CpuidFeatures& f, bool mmxTestPasses, bool sseTestPasses)
{
    std::uint32_t found = 0;
    if (!f.hasCpuid || f.maxLeaf < 1)
        return 0;
    if ((f.edx & (1u << 23)) && mmxTestPasses)
        found |= QGS_PROCESSOR_MMX;
    if ((f.edx & (1u << 25)) && sseTestPasses) {
        found |= QGS_PROCESSOR_SSE;
        if (f.edx & (1u << 26)) {
            found |= QGS_PROCESSOR_SSE2;
            if (f.ecx & 1u)
                found |= QGS_PROCESSOR_SSE3;
        }
    }
    return found;
}

VectorFeatures VectorFeaturesFrom(const CpuidVectorLeaves& leaves)
{
    constexpr std::uint64_t kSseAvxState = 0x06;  // XMM and upper YMM halves
    constexpr std::uint64_t kAvx512State = 0xE0;  // opmask, upper ZMM halves, ZMM16-31
    VectorFeatures v;
    if (leaves.maxLeaf < 7)
        return v;
    v.erms = (leaves.leaf7Ebx >> 9) & 1;
    v.fsrm = (leaves.leaf7Edx >> 4) & 1;
    bool osxsave = (leaves.leaf1Ecx >> 27) & 1, avx = (leaves.leaf1Ecx >> 28) & 1;
    if (!osxsave || !avx || (leaves.xcr0 & kSseAvxState) != kSseAvxState)
        return v;
    v.avx2 = (leaves.leaf7Ebx >> 5) & 1;
    constexpr std::uint32_t kAvx512FVl = (1u << 16) | (1u << 31);
    v.avx512 = v.avx2 && (leaves.leaf7Ebx & kAvx512FVl) == kAvx512FVl && (leaves.xcr0 & kAvx512State) == kAvx512State;
    return v;
}

VectorFeatures DetectVectorFeatures()
{
    CpuidVectorLeaves leaves = {};
#if LUMI_X86
    if (!HasCpuid())
        return VectorFeatures();
    unsigned a, b, c, d;
    __cpuid(0, a, b, c, d);
    leaves.maxLeaf = a;
    if (a < 7)
        return VectorFeatures();
    __cpuid(1, a, b, c, d);
    leaves.leaf1Ecx = c;
    __cpuid_count(7, 0, a, b, c, d);
    leaves.leaf7Ebx = b;
    leaves.leaf7Edx = d;
    if ((leaves.leaf1Ecx >> 27) & 1) {
        // XGETBV with ECX 0; only valid once the system has enabled XSAVE.
        std::uint32_t lo, hi;
        __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
        leaves.xcr0 = (std::uint64_t(hi) << 32) | lo;
    }
#endif
    return VectorFeaturesFrom(leaves);
}

void DetectProcessor(std::uint32_t flags)
{
    if (flags) {
        g_enabledProcessorTypes = flags;
        return;
    }
    g_enabledProcessorTypes = 0;
#if LUMI_X86
    if (!HasCpuid())
        return;
    Detection d;
    plat::RunGuarded(DetectGuarded, &d);
    g_enabledProcessorTypes = d.found;
#endif
}

void ResetFloatingPointState()
{
#if LUMI_X86
    __asm__ volatile("fninit");
    if (g_enabledProcessorTypes & QGS_PROCESSOR_SSE) {
        std::uint32_t csr;
        __asm__ volatile("stmxcsr %0" : "=m"(csr));
        csr &= ~std::uint32_t(0x6000);
        __asm__ volatile("ldmxcsr %0" : : "m"(csr));
    }
#endif
}

}  // namespace kit

extern "C" {

void qgsEnableProcessorType(std::uint32_t flags)
{
    kit::DetectProcessor(flags);
    kit::SelectRoutineTable();
}

void qgsDisableProcessorType(std::uint32_t flags)
{
    kit::g_enabledProcessorTypes &= ~flags;
    kit::SelectRoutineTable();
}

std::uint32_t qgsGetEnabledProcessorType() { return kit::g_enabledProcessorTypes; }

}  // extern "C"
