// Narrow/wide conversion and path helpers of the kit strings.
#include "kit/string.h"

#include "platform/codepage.h"

// Converts strings between the ANSI code page and UTF-16, and cuts paths down to their directory.
// The converting constructors drop the result of FromWide or FromNarrow, so a failed conversion
// shows only as an empty string.
QSL_IMPLEMENT_CLASS(EString, QSLObject, "EString")
QSL_IMPLEMENT_CLASS(EWideString, QSLObject, "EWideString")

EString::EString(const EWideString& w) { FromWide(w.GetString(), w.GetLength()); }

EString::EString(const char16_t* w) { FromWide(w, kitStrLen(w)); }

// Measures first, then reserves 1.5 times the measured length.
bool EString::FromWide(const char16_t* w, std::uint32_t n)
{
    SetLength(0);
    if (!w || n == 0) {
        if (!m_ptr)
            return Reserve(1);
        return true;
    }
    int need = plat::WideToAnsi(w, int(n), nullptr, 0);
    if (need <= 0)
        return false;
    // A need of 10 gives 15. Capacity 0 is always below this, so a foreign buffer is replaced
    // before the conversion writes.
    std::uint32_t cap = std::uint32_t(need) + std::uint32_t(need) / 2;
    if ((!m_ptr || m_capacity < cap) && !Reserve(cap))
        return false;
    // m_capacity leaves out the extra character Reserve allocates, so SetLength still has room for
    // the final zero.
    int got = plat::WideToAnsi(w, int(n), m_ptr, int(m_capacity));
    SetLength(got > 0 ? std::uint32_t(got) : 0);
    return got > 0;
}

EString EString::GetFileDirectory() const
{
    const char* s = GetString();
    std::uint32_t end = 0;
    for (std::uint32_t i = 0; i < m_length; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // A trail byte can equal '\\', as in 0x95 0x5C, so pairs are skipped whole; a lead byte at
        // the very end counts as a single character.
        if (kitIsSjisLead(c) && i + 1 < m_length) {
            ++i;
            continue;
        }
        if (c == '\\' || c == '/')
            end = i + 1;
    }
    return EString(s, end);
}

EWideString::EWideString(const EString& s) { FromNarrow(s.GetString(), s.GetLength()); }

EWideString::EWideString(const char* psz) { FromNarrow(psz, kitStrLen(psz)); }

bool EWideString::FromNarrow(const char* p, std::uint32_t n)
{
    SetLength(0);
    if (!p || n == 0) {
        if (!m_ptr)
            return Reserve(1);
        return true;
    }
    // The measuring pass leaves the string empty if it fails.
    int need = plat::AnsiToWide(p, int(n), nullptr, 0);
    if (need <= 0)
        return false;
    std::uint32_t cap = std::uint32_t(need) + std::uint32_t(need) / 2;
    if ((!m_ptr || m_capacity < cap) && !Reserve(cap))
        return false;
    int got = plat::AnsiToWide(p, int(n), m_ptr, int(m_capacity));
    SetLength(got > 0 ? std::uint32_t(got) : 0);
    return got > 0;
}

EWideString EWideString::GetFileDirectory() const
{
    std::uint32_t end = 0;
    for (std::uint32_t i = 0; i < m_length; ++i)
        if (m_ptr[i] == u'\\' || m_ptr[i] == u'/')
            end = i + 1;
    // Without a separator end stays 0 and the result is empty; "a\b.txt" gives end 2.
    return EWideString(GetString(), end);
}
