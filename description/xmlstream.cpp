// The two stream classes: token reading over a wide string with the shared token rules.
#include "description/description.h"

QSL_IMPLEMENT_CLASS(EStreamWideString, EWideString, "EStreamWideString")
QSL_IMPLEMENT_CLASS(EDescription::EStreamXMLString, EStreamWideString, "EDescription::EStreamXMLString")

EStreamWideString::EStreamWideString() = default;

int EStreamWideString::ReadToken(EWideString& token, bool xmlNames)
{
    xmlscan::Cursor<char16_t> c = Cursor();
    std::uint32_t begin = 0, end = 0;
    const int kind = c.NextToken(&begin, &end, xmlNames);
    m_position = c.pos;
    token.Assign(GetString() + begin, end - begin);
    return kind;
}

int EStreamWideString::NextToken(EWideString& token) { return ReadToken(token, false); }

void EStreamWideString::SkipTo(char16_t c)
{
    xmlscan::Cursor<char16_t> cursor = Cursor();
    cursor.SkipTo(c, false);
    m_position = cursor.pos;
}

void EStreamWideString::GetWord(EWideString& word)
{
    SkipSpace();
    const std::uint32_t begin = m_position;
    m_position = Cursor().ScanAbove32(begin);
    word.Assign(GetString() + begin, m_position - begin);
}

void EStreamWideString::GetUntil(char16_t c, EWideString& text)
{
    std::uint32_t begin = m_position;
    SkipTo(c);
    text.Assign(GetString() + begin, m_position - begin);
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

int EDescription::EStreamXMLString::NextToken(EWideString& token) { return ReadToken(token, true); }

void EDescription::EStreamXMLString::SkipTo(char16_t c)
{
    xmlscan::Cursor<char16_t> cursor = Cursor();
    cursor.SkipTo(c, m_escaped);
    m_position = cursor.pos;
}
