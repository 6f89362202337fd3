// The recursive lock object on POSIX systems, and yielding the processor.
#include "platform/sync.h"

#include <new>
#include <pthread.h>
#include <sched.h>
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

}  // namespace plat
