// A recursive lock object (a critical section on Windows, a recursive mutex elsewhere).
#pragma once

namespace plat {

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
    alignas(16) unsigned char m_storage[64];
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

}  // namespace plat
