// Library start and stop: heaps, per-thread task records, crash handler, processor
// detection, routine table and timer resolution.
#include "kit/library.h"

#include "kit/crash.h"
#include "kit/heap/heap.h"
#include "kit/mathroutines.h"
#include "platform/crash.h"
#include "platform/debugout.h"
#include "platform/timer.h"

#include <atomic>
#include <new>

namespace {

struct TaskRecord
{
    std::atomic<std::int32_t> nesting;
    std::int32_t reserved;
};
static_assert(sizeof(TaskRecord) == 8, "task record is 8 bytes");

std::atomic<std::int32_t> g_startCount{0};
// The task slot: -1 while none is allocated, otherwise its generation. A thread's record
// is valid while the slot it was stored under is still allocated, as a freed and newly
// allocated slot reads empty in every thread.
std::atomic<std::int32_t> g_taskSlot{-1};
std::atomic<std::int32_t> g_slotGeneration{0};
thread_local TaskRecord* t_task = nullptr;
thread_local std::int32_t t_taskSlot = -1;

TaskRecord* CurrentTask()
{
    std::int32_t slot = g_taskSlot.load();
    if (slot < 0 || t_taskSlot != slot)
        return nullptr;
    return t_task;
}
std::atomic<HQSLHEAP> g_imageHeap{nullptr};

void ReleaseHeaps(void*)
{
    qslFreeGlobalHeap();
    HQSLHEAP image = g_imageHeap.load();
    qslHeapDump(image, 100);
    qslHeapDestroy(image);
}

}  // namespace

namespace kit {
std::int32_t LibraryStartCount() { return g_startCount.load(); }
std::int32_t TaskNesting()
{
    TaskRecord* t = CurrentTask();
    return t ? t->nesting.load() : 0;
}
}  // namespace kit

extern "C" {

std::uint32_t qgsGetLibraryVersion() { return QGS_LIBRARY_VERSION; }

std::int32_t qgsInitializeLibrary()
{
    if (g_taskSlot.load() < 0)
        g_taskSlot = ++g_slotGeneration;
    std::int32_t count = ++g_startCount;
    if (count != 1)
        return count;
    kit::DetectProcessor(0);
    kit::ResetFloatingPointState();
    kit::InitializeTransformTables();
    kit::SelectRoutineTable();
    qslGetGlobalHeap();
    g_imageHeap = qslHeapCreate(0, 0, QSL_HEAP_ZERO_INIT, nullptr);
    qgsInitializeTask();
    return std::int32_t(plat::RequestTimerResolution(1));
}

void qgsCloseLibrary()
{
    if (--g_startCount != 0)
        return;
    qgsCloseTask();
    g_taskSlot = -1;
    if (!plat::RunGuarded(ReleaseHeaps, nullptr))
        plat::DebugOutput("qgsCloseLibrary 内で例外エラーが発生しました。\n");
    g_imageHeap = nullptr;
}

void qgsInitializeTask()
{
    std::int32_t slot = g_taskSlot.load();
    if (slot < 0)
        return;
    TaskRecord* t = CurrentTask();
    if (!t) {
        void* mem = qslHeapAllocate(nullptr, sizeof(TaskRecord), QSL_HEAP_ZERO_INIT);
        if (!mem)
            return;
        t = new (mem) TaskRecord{};
        t_task = t;
        t_taskSlot = slot;
    }
    if (++t->nesting == 1) {
        kit::ResetFloatingPointState();
        kit::InstallCrashHandler();
    }
}

void qgsCloseTask()
{
    TaskRecord* t = CurrentTask();
    if (!t)
        return;
    if (--t->nesting == 0) {
        qslHeapFree(nullptr, t, 0);
        t_task = nullptr;
        t_taskSlot = -1;
    }
}

HQSLHEAP qgsGetImageGlobalHeap()
{
    HQSLHEAP h = g_imageHeap.load();
    if (h)
        return h;
    HQSLHEAP made = qslHeapCreate(0, 0, QSL_HEAP_ZERO_INIT, nullptr);
    if (made && !g_imageHeap.compare_exchange_strong(h, made)) {
        qslHeapDestroy(made);
        return h;
    }
    return made;
}

}  // extern "C"
