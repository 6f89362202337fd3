// Token reading over a wide string: the character sets and the two stream classes.
#include <initializer_list>

#include "description/description.h"

QSL_IMPLEMENT_CLASS(EStreamWideString, EWideString, "EStreamWideString")
QSL_IMPLEMENT_CLASS(EDescription::EStreamXMLString, EStreamWideString, "EDescription::EStreamXMLString")

namespace {
void SetRange(std::uint32_t* set, unsigned from, unsigned to)
{
    for (unsigned c = from; c <= to; ++c)
        set[c >> 5] |= 1u << (c & 31);
}
}  // namespace

// Delimiters: controls, space and the punctuation except '?', '@' and '_'.
// Single-character tokens: quotes, brackets of every kind, ',', ';', '<' and '>'.
EStreamWideString::EStreamWideString()
{
    for (int i = 0; i < 4; ++i)
        m_delimiters[i] = m_singles[i] = 0;
    SetRange(m_delimiters, 0, 47);
    SetRange(m_delimiters, 58, 62);
    SetRange(m_delimiters, 91, 94);
    SetRange(m_delimiters, 96, 96);
    SetRange(m_delimiters, 123, 127);
    for (unsigned c : {34u, 39u, 40u, 41u, 44u, 59u, 60u, 62u, 91u, 93u, 123u, 125u})
        SetRange(m_singles, c, c);
}

std::uint32_t EStreamWideString::ScanWord(std::uint32_t pos, bool xmlNames) const
{
    while (pos < m_length) {
        char16_t c = m_ptr[pos];
        if (c >= 128 || !IsDelimiter(c) || (xmlNames && (c == u'-' || c == u'.' || c == u':')))
            ++pos;
        else
            break;
    }
    return pos;
}

int EStreamWideString::NextToken(EWideString& token)
{
    if (m_position >= m_length) {
        token.Assign(u"", 0);
        return tokenSymbol;
    }
    std::uint32_t begin = m_position;
    char16_t c = m_ptr[m_position++];
    int kind;
    if (IsSingleToken(c)) {
        kind = tokenSingle;
    } else if (IsDelimiter(c)) {
        while (m_position < m_length) {
            char16_t d = m_ptr[m_position];
            if (d > 32 && d < 128 && IsDelimiter(d) && !IsSingleToken(d))
                ++m_position;
            else
                break;
        }
        kind = tokenSymbol;
    } else {
        m_position = ScanWord(m_position, false);
        kind = tokenWord;
    }
    token.Assign(m_ptr + begin, m_position - begin);
    return kind;
}

void EStreamWideString::SkipTo(char16_t c)
{
    while (m_position < m_length && m_ptr[m_position] != c)
        ++m_position;
}

void EStreamWideString::GetWord(EWideString& word)
{
    SkipSpace();
    std::uint32_t begin = m_position;
    while (m_position < m_length && m_ptr[m_position] > 32)
        ++m_position;
    word.Assign(m_ptr + begin, m_position - begin);
}

void EStreamWideString::GetUntil(char16_t c, EWideString& text)
{
    std::uint32_t begin = m_position;
    SkipTo(c);
    text.Assign(m_ptr + begin, m_position - begin);
    if (m_position < m_length)
        ++m_position;
}

char16_t EStreamWideString::Match(const char16_t* set)
{
    SkipSpace();
    if (m_position >= m_length)
        return 0;
    char16_t c = m_ptr[m_position];
    for (; *set; ++set)
        if (*set == c) {
            ++m_position;
            return c;
        }
    return 0;
}

int EDescription::EStreamXMLString::NextToken(EWideString& token)
{
    if (m_position >= m_length) {
        token.Assign(u"", 0);
        return tokenSymbol;
    }
    char16_t c = m_ptr[m_position];
    if (c >= 128 || !IsDelimiter(c)) {
        std::uint32_t begin = m_position;
        m_position = ScanWord(m_position + 1, true);
        token.Assign(m_ptr + begin, m_position - begin);
        return tokenWord;
    }
    return EStreamWideString::NextToken(token);
}

void EDescription::EStreamXMLString::SkipTo(char16_t c)
{
    if (!m_escaped || (c != u'"' && c != u'\'')) {
        EStreamWideString::SkipTo(c);
        return;
    }
    while (m_position < m_length && m_ptr[m_position] != c) {
        if (m_ptr[m_position] == u'\\' && m_position + 1 < m_length)
            ++m_position;
        ++m_position;
    }
}
