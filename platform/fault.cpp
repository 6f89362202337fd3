// Fault injection counters shared by every platform implementation.
#include "platform/fault.h"

#include <atomic>

namespace plat {
namespace {
struct Slot
{
    std::atomic<std::uint32_t> countdown{0};
    std::atomic<bool> sticky{false};
};
Slot g_slots[static_cast<int>(FaultOp::Count_)];
std::atomic<bool> g_armed{false};
std::atomic<void (*)(FaultOp)> g_observer{nullptr};
}  // namespace

void FaultFailNth(FaultOp op, std::uint32_t n)
{
    Slot& s = g_slots[static_cast<int>(op)];
    s.sticky = false;
    s.countdown = n;
    if (n)
        g_armed = true;
}

void FaultFailFrom(FaultOp op, std::uint32_t n)
{
    Slot& s = g_slots[static_cast<int>(op)];
    s.countdown = n ? n : 1;
    s.sticky = true;
    g_armed = true;
}

void FaultSetObserver(void (*fn)(FaultOp op))
{
    g_observer = fn;
    if (fn)
        g_armed = true;
}

void FaultReset()
{
    g_observer = nullptr;
    for (Slot& s : g_slots) {
        s.countdown = 0;
        s.sticky = false;
    }
    g_armed = false;
}

bool FaultHit(FaultOp op)
{
    if (!g_armed.load(std::memory_order_relaxed))
        return false;
    if (void (*fn)(FaultOp) = g_observer.load())
        fn(op);
    Slot& s = g_slots[static_cast<int>(op)];
    std::uint32_t c = s.countdown.load();
    if (c == 0)
        return false;
    if (c == 1) {
        if (!s.sticky)
            s.countdown = 0;
        return true;
    }
    s.countdown = c - 1;
    return false;
}

}  // namespace plat
