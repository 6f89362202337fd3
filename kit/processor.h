// Processor types the kit's routines may use, and their detection.
#pragma once

#include <cstdint>

constexpr std::uint32_t QGS_PROCESSOR_MMX = 0x02;
constexpr std::uint32_t QGS_PROCESSOR_SSE = 0x08;
constexpr std::uint32_t QGS_PROCESSOR_SSE2 = 0x10;
constexpr std::uint32_t QGS_PROCESSOR_SSE3 = 0x20;

extern "C" {
// 0: detect again and enable what is found; otherwise the enabled set becomes flags.
void qgsEnableProcessorType(std::uint32_t flags);
void qgsDisableProcessorType(std::uint32_t flags);
std::uint32_t qgsGetEnabledProcessorType();
}

namespace kit {

// The enabled set; plain global, written at start and by the enable/disable calls.
extern std::uint32_t g_enabledProcessorTypes;

// What CPUID leaf 1 reported, for detection on a processor that does not exist.
struct CpuidFeatures
{
    bool hasCpuid;
    std::uint32_t maxLeaf;
    std::uint32_t edx;  // leaf 1
    std::uint32_t ecx;  // leaf 1
};

// Processor detection: a non-zero argument becomes the enabled set; 0 detects.
void DetectProcessor(std::uint32_t flags);
// Detection from given CPUID results and self-test outcomes (the self-tests of a real
// processor are run by DetectProcessor).
std::uint32_t DetectFrom(const CpuidFeatures& f, bool mmxTestPasses, bool sseTestPasses);
// Reinitialises the x87 unit and sets SSE rounding to nearest when SSE is enabled.
void ResetFloatingPointState();

}  // namespace kit
