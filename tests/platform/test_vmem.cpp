// Virtual-memory pages of the heaps: resizing without a copy, and refusals that change nothing.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "platform/fault.h"
#include "platform/vmem.h"
#include "tests/support/testutil.h"

namespace {

constexpr std::size_t kPage = plat::kVmPageSize;

using testutil::FirstDamaged;
using testutil::FirstNonZero;

}  // namespace

// Pages keep their bytes through growth and shrinking, pages added read as zero (also
// pages given back and added again), and a refusal leaves the pages as they were. Growth
// stays inside the address space held back at allocation, which every system honours.
TEST(VirtualMemory, ResizeKeepsBytesAndAddsZeros)
{
    const std::size_t first = 3 * kPage, reserve = 16 * kPage;
    auto* p = static_cast<unsigned char*>(plat::VmAllocate(first, false, reserve));
    ASSERT_NE(p, nullptr);
    testutil::FillPattern(p, first);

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
