// The recursive lock object on Windows (a critical section), and yielding the processor.
#include "platform/sync.h"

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

}  // namespace plat
