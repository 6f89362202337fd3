// Threads and the count they wait on: work runs beside the starting thread and is finished
// when Join returns, and a refused thread runs nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "platform/fault.h"
#include "platform/sync.h"

namespace {

// Each worker takes a unit of `ready` per item and adds the item's value to the sum; -1
// ends it.
struct Pipe
{
    plat::Semaphore ready;
    std::atomic<int> items[64];
    std::atomic<std::size_t> next{0};
    std::atomic<std::int64_t> sum{0};
    std::atomic<int> ended{0};

    static void Work(void* p)
    {
        Pipe& pipe = *static_cast<Pipe*>(p);
        for (;;) {
            pipe.ready.Wait();
            const int v = pipe.items[pipe.next.fetch_add(1)].load();
            if (v < 0)
                break;
            pipe.sum += v;
        }
        ++pipe.ended;
    }
};

}  // namespace

TEST(Threads, WorkersWaitForItemsAndJoinWaitsForThem)
{
    EXPECT_GE(plat::ProcessorCount(), 1u);
    Pipe pipe;
    ASSERT_TRUE(pipe.ready.IsValid());
    plat::Thread a, b;
    ASSERT_TRUE(a.Start(Pipe::Work, &pipe));
    ASSERT_TRUE(b.Start(Pipe::Work, &pipe));
    EXPECT_FALSE(a.Start(Pipe::Work, &pipe));  // one thread per object at a time
    // The workers wait for units that come one by one, then in a burst.
    std::int64_t want = 0;
    for (int i = 0; i < 60; ++i) {
        pipe.items[i] = i * 3 + 1;
        want += i * 3 + 1;
        if (i < 20)
            pipe.ready.Post();
    }
    pipe.ready.Post(40);
    pipe.items[60] = -1;
    pipe.items[61] = -1;
    pipe.ready.Post(2);
    a.Join();
    b.Join();
    EXPECT_EQ(pipe.ended.load(), 2);
    EXPECT_EQ(pipe.sum.load(), want);
    a.Join();  // nothing runs: returns at once
}

TEST(Threads, ARefusedThreadRunsNothingAndTheObjectCanStartAgain)
{
    std::atomic<int> runs{0};
    auto bump = [](void* p) { ++*static_cast<std::atomic<int>*>(p); };
    plat::Thread t;
    plat::FaultFailNth(plat::FaultOp::StartThread, 1);
    EXPECT_FALSE(t.Start(bump, &runs));
    plat::FaultReset();
    t.Join();
    EXPECT_EQ(runs.load(), 0);
    ASSERT_TRUE(t.Start(bump, &runs));
    t.Join();
    EXPECT_EQ(runs.load(), 1);
    {
        // An object that goes away waits for its thread first.
        plat::Thread scoped;
        ASSERT_TRUE(scoped.Start(bump, &runs));
    }
    EXPECT_EQ(runs.load(), 2);
}
