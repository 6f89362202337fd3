// Virtual-memory pages of the heaps: resizing without a copy, and refusals that change nothing.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "platform/fault.h"
#include "platform/vmem.h"

namespace {

constexpr std::size_t kPage = plat::kVmPageSize;

unsigned char PatternAt(std::size_t i) { return static_cast<unsigned char>(i * 31 + (i >> 12)); }

void Fill(unsigned char* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        p[i] = PatternAt(i);
}

// First index in [0, n) that lost its pattern, or n.
std::size_t FirstDamaged(const unsigned char* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != PatternAt(i))
            return i;
    return n;
}

std::size_t FirstNonZero(const unsigned char* p, std::size_t from, std::size_t to)
{
    for (std::size_t i = from; i < to; ++i)
        if (p[i])
            return i;
    return to;
}

}  // namespace

// Pages keep their bytes through growth and shrinking, pages added read as zero (also
// pages given back and added again), and a refusal leaves the pages as they were. Growth
// stays inside the address space held back at allocation, which every system honours.
TEST(VirtualMemory, ResizeKeepsBytesAndAddsZeros)
{
    const std::size_t first = 3 * kPage, reserve = 16 * kPage;
    auto* p = static_cast<unsigned char*>(plat::VmAllocate(first, false, reserve));
    ASSERT_NE(p, nullptr);
    Fill(p, first);

    struct Step
    {
        std::size_t to;
        bool prefault;
    };
    const Step steps[] = {{8 * kPage, false}, {2 * kPage, false}, {12 * kPage, true}, {12 * kPage, false}, {kPage, false}};
    std::size_t size = first, kept = first;
    for (const Step& s : steps) {
        auto* q = static_cast<unsigned char*>(plat::VmResize(p, size, s.to, s.prefault));
        ASSERT_NE(q, nullptr) << s.to;
        if (s.to < kept)
            kept = s.to;
        EXPECT_EQ(FirstDamaged(q, kept), kept) << s.to;
        EXPECT_EQ(FirstNonZero(q, kept, s.to), s.to) << s.to;
        if (s.to > kept)
            q[s.to - 1] = 0;  // the last page is writable (and stays zero)
        p = q;
        size = s.to;
    }

    plat::FaultFailNth(plat::FaultOp::VirtualResize, 1);
    EXPECT_EQ(plat::VmResize(p, size, 4 * kPage), nullptr);
    plat::FaultReset();
    EXPECT_EQ(FirstDamaged(p, size), size);
    plat::VmFree(p, size);
}
