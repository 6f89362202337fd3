// A recursive lock object (a critical section on Windows, a recursive mutex elsewhere),
// giving up the processor while waiting for another thread, and threads that do work
// beside the one that starts them.
#pragma once

namespace plat {

// Bytes of the system lock object: a CRITICAL_SECTION on Windows (24 on 32-bit, 40 on
// 64-bit systems), room for a pthread mutex elsewhere (24 bytes on 32-bit systems, the
// size of the mutex there, so that the heap's segment header matches 32-bit Windows).
// The kit heap embeds the lock in its segment header, whose size follows this value.
#if defined(_WIN32)
constexpr unsigned kLockObjectBytes = sizeof(void*) == 8 ? 40 : 24;
#else
constexpr unsigned kLockObjectBytes = sizeof(void*) == 8 ? 64 : 24;
#endif

class CriticalSection
{
public:
    CriticalSection();
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void Lock();
    void Unlock();

private:
    alignas(sizeof(void*) == 8 ? 8 : 4) unsigned char m_storage[kLockObjectBytes];
};

class Guard
{
public:
    explicit Guard(CriticalSection& cs) : m_cs(cs) { m_cs.Lock(); }
    ~Guard() { m_cs.Unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    CriticalSection& m_cs;
};

// True while the process has only ever had one thread (the C library's own record on
// POSIX systems; always false on Windows, where nothing records it cheaply). A lock taken
// while it holds cannot be contended, and a thread created later starts after the taking
// thread's stores, so that it sees the lock taken.
bool OnlyThread();

// Offers the rest of the calling thread's time slice to another thread that is ready to
// run (SwitchToThread on Windows, sched_yield elsewhere); returns at once when none is.
void YieldThread();

// ---- Threads ----
// How many processors this process may run on (at least 1).
unsigned ProcessorCount();

// A thread that runs one function beside the thread that started it. The object waits for
// its thread when it is destroyed, so the thread never outlives what it works on.
class Thread
{
public:
    Thread() = default;
    ~Thread() { Join(); }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    // Runs fn(arg) on a new thread; false, and nothing runs, when the system refuses (or a
    // thread is running here already).
    bool Start(void (*fn)(void*), void* arg);
    // Waits until the thread's function has returned; nothing when none runs.
    void Join();
    // True from a successful Start until Join.
    bool Started() const { return m_handle != nullptr; }

private:
    void* m_handle = nullptr;
};

// A count that threads wait on: Post adds one, Wait takes one, waiting while it is zero.
class Semaphore
{
public:
    Semaphore();
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    // False when the system could not make one (then Post and Wait must not be used).
    bool IsValid() const { return m_handle != nullptr; }
    void Post(unsigned n = 1);
    void Wait();

private:
    void* m_handle = nullptr;
};

}  // namespace plat
