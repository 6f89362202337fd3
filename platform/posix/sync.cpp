// The recursive lock object, yielding the processor, and threads on POSIX systems.
#include "platform/sync.h"

#include "platform/fault.h"

#include <new>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <cerrno>
#include <unistd.h>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define LUMI_HAVE_SINGLE_THREADED 1
#endif

namespace plat {

static_assert(sizeof(pthread_mutex_t) <= kLockObjectBytes && alignof(pthread_mutex_t) <= alignof(CriticalSection),
              "lock storage too small");

CriticalSection::CriticalSection()
{
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(new (m_storage) pthread_mutex_t, &a);
    pthread_mutexattr_destroy(&a);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(m_storage)); }

void CriticalSection::Lock() { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(m_storage)); }

void CriticalSection::Unlock() { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(m_storage)); }

void YieldThread() { sched_yield(); }

bool OnlyThread()
{
#ifdef LUMI_HAVE_SINGLE_THREADED
    return __libc_single_threaded != 0;
#else
    return false;
#endif
}

unsigned ProcessorCount()
{
#ifdef __linux__
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return unsigned(CPU_COUNT(&set));
#endif
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? unsigned(n) : 1u;
}

namespace {
struct ThreadStart
{
    void (*fn)(void*);
    void* arg;
};

void* RunThread(void* p)
{
    const ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    start.fn(start.arg);
    return nullptr;
}
}  // namespace

bool Thread::Start(void (*fn)(void*), void* arg)
{
    if (m_handle || FaultHit(FaultOp::StartThread))
        return false;
    ThreadStart* start = new (std::nothrow) ThreadStart{fn, arg};
    pthread_t* t = new (std::nothrow) pthread_t;
    if (!start || !t || pthread_create(t, nullptr, RunThread, start) != 0) {
        delete start;
        delete t;
        return false;
    }
    m_handle = t;
    return true;
}

void Thread::Join()
{
    if (!m_handle)
        return;
    pthread_t* t = static_cast<pthread_t*>(m_handle);
    pthread_join(*t, nullptr);
    delete t;
    m_handle = nullptr;
}

Semaphore::Semaphore()
{
    sem_t* s = new (std::nothrow) sem_t;
    if (s && sem_init(s, 0, 0) == 0)
        m_handle = s;
    else
        delete s;
}

Semaphore::~Semaphore()
{
    if (sem_t* s = static_cast<sem_t*>(m_handle)) {
        sem_destroy(s);
        delete s;
    }
}

void Semaphore::Post(unsigned n)
{
    while (n--)
        sem_post(static_cast<sem_t*>(m_handle));
}

void Semaphore::Wait()
{
    while (sem_wait(static_cast<sem_t*>(m_handle)) != 0 && errno == EINTR) {
    }
}

}  // namespace plat
