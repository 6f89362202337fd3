// The recursive lock object (a critical section), yielding the processor, and threads on Windows.
#include "platform/sync.h"

#include "platform/fault.h"

#include <new>
#include <windows.h>

namespace plat {

static_assert(sizeof(CRITICAL_SECTION) == kLockObjectBytes, "lock storage must match the system object");

CriticalSection::CriticalSection() { InitializeCriticalSection(new (m_storage) CRITICAL_SECTION); }

CriticalSection::~CriticalSection() { DeleteCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(m_storage)); }

void CriticalSection::Lock() { EnterCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(m_storage)); }

void CriticalSection::Unlock() { LeaveCriticalSection(reinterpret_cast<CRITICAL_SECTION*>(m_storage)); }

void YieldThread() { SwitchToThread(); }

bool OnlyThread() { return false; }

unsigned ProcessorCount()
{
    DWORD_PTR process = 0, system = 0;
    unsigned n = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
        for (; process; process &= process - 1)
            ++n;
    if (n == 0) {
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        n = info.dwNumberOfProcessors;
    }
    return n ? n : 1u;
}

namespace {
struct ThreadStart
{
    void (*fn)(void*);
    void* arg;
};

DWORD WINAPI RunThread(LPVOID p)
{
    const ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    start.fn(start.arg);
    return 0;
}
}  // namespace

bool Thread::Start(void (*fn)(void*), void* arg)
{
    if (m_handle || FaultHit(FaultOp::StartThread))
        return false;
    ThreadStart* start = new (std::nothrow) ThreadStart{fn, arg};
    HANDLE h = start ? CreateThread(nullptr, 0, RunThread, start, 0, nullptr) : nullptr;
    if (!h) {
        delete start;
        return false;
    }
    m_handle = h;
    return true;
}

void Thread::Join()
{
    if (!m_handle)
        return;
    WaitForSingleObject(static_cast<HANDLE>(m_handle), INFINITE);
    CloseHandle(static_cast<HANDLE>(m_handle));
    m_handle = nullptr;
}

Semaphore::Semaphore() { m_handle = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr); }

Semaphore::~Semaphore()
{
    if (m_handle)
        CloseHandle(static_cast<HANDLE>(m_handle));
}

void Semaphore::Post(unsigned n)
{
    if (n)
        ReleaseSemaphore(static_cast<HANDLE>(m_handle), LONG(n), nullptr);
}

void Semaphore::Wait() { WaitForSingleObject(static_cast<HANDLE>(m_handle), INFINITE); }

}  // namespace plat
