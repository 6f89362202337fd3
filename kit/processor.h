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
// What CPUID leaves 1 and 7 and the extended control register XCR0 report about vector
// registers wider than 16 bytes and fast string moves.
struct CpuidVectorLeaves
{
    std::uint32_t maxLeaf;
    std::uint32_t leaf1Ecx;  // bit 27: the system uses XSAVE (XCR0 is readable); bit 28: AVX
    std::uint32_t leaf7Ebx;  // subleaf 0; bit 5: AVX2, 9: ERMS, 16: AVX-512F, 31: AVX-512VL
    std::uint32_t leaf7Edx;  // subleaf 0; bit 4: FSRM
    std::uint64_t xcr0;      // 0 when the system does not use XSAVE
};

// The wide paths the memory routines may take. A vector width counts only when the system
// saves its registers on a task switch (XCR0: SSE and AVX state for 32 bytes, also the
// opmask and both upper ZMM states for 64).
struct VectorFeatures
{
    bool avx2 = false;
    bool avx512 = false;  // AVX-512F with VL (the 64-byte forms also use 32-byte EVEX moves)
    bool erms = false;    // enhanced rep movsb / rep stosb
    bool fsrm = false;    // fast short rep movsb
};

VectorFeatures VectorFeaturesFrom(const CpuidVectorLeaves& leaves);
// The running processor's features; needs no other start-up, so static initialisers may
// call it.
VectorFeatures DetectVectorFeatures();

// Reinitialises the x87 unit and sets SSE rounding to nearest when SSE is enabled.
void ResetFloatingPointState();

}  // namespace kit
