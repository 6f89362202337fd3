// Growth, insertion and removal of the kit's pointer arrays.
#include "kit/array.h"

#include <cstring>

QSL_IMPLEMENT_CLASS(EPtrArray, QSLObject, "EPtrArray")
QSL_IMPLEMENT_CLASS(EPtrObjArray, EPtrArray, "EPtrObjArray")
QSL_IMPLEMENT_CLASS(EObjArray, EPtrObjArray, "EObjArray")

EPtrArray::~EPtrArray() { kit::Free(m_ptr); }

bool EPtrArray::Reserve(std::uint32_t n)
{
    if (n <= m_capacity)
        return true;
    if (n > 0x3FFFFFF0u / sizeof(void*))
        return false;
    void** p = static_cast<void**>(kit::Reallocate(m_ptr, std::size_t(n) * sizeof(void*)));
    if (!p)
        return false;
    std::memset(p + m_capacity, 0, std::size_t(n - m_capacity) * sizeof(void*));
    m_ptr = p;
    m_capacity = n;
    return true;
}

bool EPtrArray::Grow(std::uint32_t n)
{
    if (n <= m_capacity)
        return true;
    std::uint32_t step = m_growStep ? m_growStep : m_length / 2;
    if (step == 0)
        step = 1;
    std::uint64_t want = std::uint64_t(n) - n % step + step;
    if (want > 0xFFFFFFFFu)
        return false;
    return Reserve(std::uint32_t(want));
}

bool EPtrArray::SetSize(std::uint32_t n)
{
    if (n > m_length) {
        if (!Grow(n))
            return false;
        std::memset(m_ptr + m_length, 0, std::size_t(n - m_length) * sizeof(void*));
    }
    m_length = n;
    return true;
}

bool EPtrArray::SetAt(std::uint32_t i, void* p)
{
    if (i >= m_length && !SetSize(i + 1))
        return false;
    m_ptr[i] = p;
    return true;
}

bool EPtrArray::InsertAt(std::uint32_t i, void* p)
{
    if (i > m_length && !SetSize(i))
        return false;
    if (m_length == 0xFFFFFFFFu || !Grow(m_length + 1))
        return false;
    std::memmove(m_ptr + i + 1, m_ptr + i, std::size_t(m_length - i) * sizeof(void*));
    m_ptr[i] = p;
    ++m_length;
    return true;
}

void* EPtrArray::RemoveAt(std::uint32_t i, std::uint32_t n)
{
    if (i >= m_length || n == 0)
        return nullptr;
    if (n > m_length - i)
        n = m_length - i;
    void* first = m_ptr[i];
    std::memmove(m_ptr + i, m_ptr + i + n, std::size_t(m_length - i - n) * sizeof(void*));
    m_length -= n;
    std::memset(m_ptr + m_length, 0, std::size_t(n) * sizeof(void*));
    return first;
}

void EPtrArray::RemoveAll()
{
    kit::Free(m_ptr);
    m_ptr = nullptr;
    m_length = m_capacity = 0;
}

EPtrObjArray::~EPtrObjArray() { DeleteAll(); }

bool EPtrObjArray::SetAt(std::uint32_t i, void* p)
{
    QSLObject* old = i < m_length ? GetObjAt(i) : nullptr;
    if (!EPtrArray::SetAt(i, p))
        return false;
    if (old != p)
        delete old;
    return true;
}

void EPtrObjArray::DeleteAt(std::uint32_t i, std::uint32_t n)
{
    if (i >= m_length || n == 0)
        return;
    if (n > m_length - i)
        n = m_length - i;
    for (std::uint32_t k = i + n; k-- > i;)
        delete GetObjAt(k);
    RemoveAt(i, n);
}

void EPtrObjArray::DeleteAll()
{
    for (std::uint32_t k = m_length; k-- > 0;)
        delete GetObjAt(k);
    RemoveAll();
}
