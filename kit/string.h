// Kit strings: EString holds Shift_JIS bytes, EWideString UTF-16 code units.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "kit/memory.h"
#include "kit/object.h"

template <class T>
inline std::uint32_t kitStrLen(const T* s)
{
    std::uint32_t n = 0;
    if (s)
        while (s[n])
            ++n;
    return n;
}

// Buffer, length and capacity in characters; the buffer holds capacity + 1 characters and
// always ends in a zero. Capacity 0 with a buffer marks a foreign buffer: never freed,
// copied on the first growth.
template <class T>
class EGenString : public QSLObject
{
public:
    typedef T CharType;

    EGenString() = default;
    EGenString(const T* psz) { Assign(psz); }
    EGenString(const T* p, std::uint32_t n) { Assign(p, n); }
    EGenString(const EGenString& s) { Copy(s); }
    EGenString(EGenString&& s) noexcept : m_ptr(s.m_ptr), m_length(s.m_length), m_capacity(s.m_capacity)
    {
        s.m_ptr = nullptr;
        s.m_length = s.m_capacity = 0;
    }
    ~EGenString() override { Release(); }

    EGenString& operator=(const EGenString& s)
    {
        if (this != &s)
            Copy(s);
        return *this;
    }
    EGenString& operator=(EGenString&& s) noexcept
    {
        if (this != &s) {
            Release();
            m_ptr = s.m_ptr;
            m_length = s.m_length;
            m_capacity = s.m_capacity;
            s.m_ptr = nullptr;
            s.m_length = s.m_capacity = 0;
        }
        return *this;
    }
    EGenString& operator=(const T* psz)
    {
        Assign(psz);
        return *this;
    }

    // Allocates n + 1 characters (n = 0 counts as 1), reallocating an owned buffer or
    // copying a foreign one. The capacity becomes n, or 0 when the heap fails.
    virtual bool Reserve(std::uint32_t n)
    {
        if (n == 0)
            n = 1;
        if (n > 0x3FFFFFFEu / sizeof(T)) {
            return false;
        }
        T* p;
        if (m_ptr && m_capacity) {
            p = static_cast<T*>(kit::Reallocate(m_ptr, (std::size_t(n) + 1) * sizeof(T)));
            if (!p) {
                return false;
            }
        } else {
            p = static_cast<T*>(kit::Allocate((std::size_t(n) + 1) * sizeof(T)));
            if (!p) {
                m_capacity = 0;
                return false;
            }
            std::uint32_t keep = m_length < n ? m_length : n;
            if (m_ptr)
                std::memcpy(p, m_ptr, keep * sizeof(T));
            m_length = keep;
        }
        m_ptr = p;
        m_capacity = n;
        if (m_length > n)
            m_length = n;
        m_ptr[m_length] = 0;
        return true;
    }
    virtual void Release()
    {
        if (m_ptr && m_capacity)
            kit::Free(m_ptr);
        m_ptr = nullptr;
        m_length = m_capacity = 0;
    }

    // Lets the string use a buffer it does not own (text must stay alive and unchanged).
    void AttachForeign(const T* psz)
    {
        Release();
        m_ptr = const_cast<T*>(psz);
        m_length = kitStrLen(psz);
    }
    // The same with a known length, which may include zero characters; p[n] must be 0.
    void AttachForeign(const T* p, std::uint32_t n)
    {
        Release();
        m_ptr = const_cast<T*>(p);
        m_length = n;
    }

    const T* GetString() const { return m_ptr ? m_ptr : EmptyText(); }
    operator const T*() const { return GetString(); }
    std::uint32_t GetLength() const { return m_length; }
    std::uint32_t GetCapacity() const { return m_capacity; }
    bool IsEmpty() const { return m_length == 0; }
    T GetAt(std::uint32_t i) const { return i < m_length ? m_ptr[i] : T(0); }
    // One subscript for every integer type: with a fixed index type, an int index would be
    // ambiguous against the built-in subscript of the text conversion on 32-bit targets.
    template <typename I, typename = typename std::enable_if<std::is_integral<I>::value>::type>
    T operator[](I i) const
    {
        return GetAt(static_cast<std::uint32_t>(i));
    }

    // Writable buffer of at least n characters, for filling in place; finish with SetLength.
    T* GetBuffer(std::uint32_t n)
    {
        if (!m_ptr || m_capacity < n || m_capacity == 0) {
            if (!Reserve(n))
                return nullptr;
        }
        return m_ptr;
    }
    void SetLength(std::uint32_t n)
    {
        if (m_capacity == 0 && n == m_length)
            return;
        if (n > m_capacity)
            n = m_capacity;
        m_length = n;
        if (m_ptr)
            m_ptr[n] = 0;
    }
    void SetAt(std::uint32_t i, T c)
    {
        if (i < m_length && Own())
            m_ptr[i] = c;
    }

    bool Assign(const T* p, std::uint32_t n)
    {
        if (p && p >= m_ptr && m_ptr && p <= m_ptr + m_length) {
            EGenString tmp(p, n);
            *this = static_cast<EGenString&&>(tmp);
            return true;
        }
        m_length = 0;
        if (!m_ptr || m_capacity < n || m_capacity == 0) {
            if (!Reserve(n + n / 2 + 1))
                return false;
        }
        if (n)
            std::memcpy(m_ptr, p, n * sizeof(T));
        m_length = n;
        m_ptr[n] = 0;
        return true;
    }
    bool Assign(const T* psz) { return Assign(psz, kitStrLen(psz)); }

    bool Append(const T* p, std::uint32_t n)
    {
        if (n == 0)
            return true;
        if (p && m_ptr && p >= m_ptr && p <= m_ptr + m_length) {
            EGenString tmp(p, n);
            return Append(tmp.GetString(), n);
        }
        std::uint32_t len = m_length + n;
        if (len < m_length)
            return false;
        if (len >= m_capacity) {
            if (!Reserve(len + len / 2 + 1))
                return false;
        }
        std::memcpy(m_ptr + m_length, p, n * sizeof(T));
        m_length = len;
        m_ptr[len] = 0;
        return true;
    }
    bool Append(const T* psz) { return Append(psz, kitStrLen(psz)); }
    bool Append(const EGenString& s) { return Append(s.GetString(), s.GetLength()); }
    bool Append(T c) { return Append(&c, 1); }
    EGenString& operator+=(const T* psz)
    {
        Append(psz);
        return *this;
    }
    EGenString& operator+=(const EGenString& s)
    {
        Append(s);
        return *this;
    }
    EGenString& operator+=(T c)
    {
        Append(c);
        return *this;
    }

    // Substring of count characters from start; a count of -1 takes the rest, a start
    // beyond the end gives an empty string.
    EGenString Middle(std::uint32_t start, std::int32_t count = -1) const
    {
        if (start >= m_length)
            return EGenString();
        std::uint32_t rest = m_length - start;
        std::uint32_t n = (count < 0 || std::uint32_t(count) > rest) ? rest : std::uint32_t(count);
        return EGenString(m_ptr + start, n);
    }
    EGenString Left(std::uint32_t n) const { return Middle(0, n > m_length ? m_length : std::int32_t(n)); }

    // Index of the first c at or after start, or -1.
    std::int32_t Find(T c, std::uint32_t start = 0) const
    {
        for (std::uint32_t i = start; i < m_length; ++i)
            if (m_ptr[i] == c)
                return std::int32_t(i);
        return -1;
    }
    std::int32_t FindLast(T c) const
    {
        for (std::uint32_t i = m_length; i-- > 0;)
            if (m_ptr[i] == c)
                return std::int32_t(i);
        return -1;
    }

    // Case-sensitive comparison: signed bytes for EString, unsigned units for EWideString.
    int Compare(const T* psz) const { return CompareTexts(GetString(), psz ? psz : EmptyText()); }
    // Folds only ASCII a-z to A-Z and compares unsigned units.
    int CompareNoCase(const T* psz) const
    {
        const T* a = GetString();
        const T* b = psz ? psz : EmptyText();
        for (;; ++a, ++b) {
            unsigned ca = Fold(*a), cb = Fold(*b);
            if (ca != cb)
                return ca < cb ? -1 : 1;
            if (!ca)
                return 0;
        }
    }
    bool operator==(const T* psz) const { return Compare(psz) == 0; }
    bool operator!=(const T* psz) const { return Compare(psz) != 0; }
    bool operator==(const EGenString& s) const { return m_length == s.m_length && Compare(s.GetString()) == 0; }
    bool operator!=(const EGenString& s) const { return !(*this == s); }

    // Replaces the content with eight upper-case hexadecimal digits of v.
    void SetHex(std::uint32_t v)
    {
        T buf[8];
        for (int i = 7; i >= 0; --i, v >>= 4)
            buf[i] = T("0123456789ABCDEF"[v & 15]);
        Assign(buf, 8);
    }

protected:
    static const T* EmptyText()
    {
        static const T zero = 0;
        return &zero;
    }
    static unsigned Fold(T c)
    {
        unsigned u = static_cast<unsigned>(static_cast<typename MakeUnsigned<T>::type>(c));
        return (u >= 'a' && u <= 'z') ? u - 32 : u;
    }
    template <class C>
    struct MakeUnsigned
    {
        typedef C type;
    };
    template <class C>
    static int CompareTexts(const C* a, const C* b);

    // Makes the buffer owned so that it may be written.
    bool Own() { return m_capacity != 0 || Reserve(m_length); }
    void Copy(const EGenString& s)
    {
        Release();
        if (s.m_ptr && Reserve(s.m_length + 1)) {
            std::memcpy(m_ptr, s.m_ptr, s.m_length * sizeof(T));
            m_length = s.m_length;
            m_ptr[m_length] = 0;
        }
    }

    T* m_ptr = nullptr;
    std::uint32_t m_length = 0;
    std::uint32_t m_capacity = 0;
};

template <>
template <>
struct EGenString<char>::MakeUnsigned<char>
{
    typedef unsigned char type;
};

template <>
template <>
inline int EGenString<char>::CompareTexts<char>(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        signed char ca = static_cast<signed char>(*a), cb = static_cast<signed char>(*b);
        if (ca != cb)
            return ca < cb ? -1 : 1;
        if (!ca)
            return 0;
    }
}

template <>
template <>
inline int EGenString<char16_t>::CompareTexts<char16_t>(const char16_t* a, const char16_t* b)
{
    for (;; ++a, ++b) {
        if (*a != *b)
            return *a < *b ? -1 : 1;
        if (!*a)
            return 0;
    }
}

class EWideString;

class EString : public EGenString<char>
{
    QSL_DECLARE_CLASS(EString)
public:
    using EGenString<char>::EGenString;
    using EGenString<char>::operator=;
    EString() = default;
    EString(const EGenString<char>& s) : EGenString<char>(s) {}
    EString(EGenString<char>&& s) noexcept : EGenString<char>(static_cast<EGenString<char>&&>(s)) {}
    // Narrow text from UTF-16 through the system's ANSI code page (932 on the targets).
    explicit EString(const EWideString& w);
    explicit EString(const char16_t* w);

    bool FromWide(const char16_t* w, std::uint32_t n);
    // Up to and including the last '\' or '/'; a Shift_JIS trail byte is never a separator.
    EString GetFileDirectory() const;
};

class EWideString : public EGenString<char16_t>
{
    QSL_DECLARE_CLASS(EWideString)
public:
    using EGenString<char16_t>::EGenString;
    using EGenString<char16_t>::operator=;
    EWideString() = default;
    EWideString(const EGenString<char16_t>& s) : EGenString<char16_t>(s) {}
    EWideString(EGenString<char16_t>&& s) noexcept : EGenString<char16_t>(static_cast<EGenString<char16_t>&&>(s)) {}
    // UTF-16 from narrow text through the system's ANSI code page.
    explicit EWideString(const EString& s);
    explicit EWideString(const char* psz);

    bool FromNarrow(const char* p, std::uint32_t n);
    // Up to and including the last '\' or '/'.
    EWideString GetFileDirectory() const;
};

// True when b is a lead byte of a code page 932 double-byte character.
inline bool kitIsSjisLead(unsigned char b)
{
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}
