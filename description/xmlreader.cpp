// The lenient XML reader: declaration scan, then one pass over the decoded text with an
// explicit stack of open elements, so that nesting depth costs heap, never call stack.
#include <cstring>

#include "description/description.h"
#include "description/textencoding.h"

namespace {
const char16_t* const kEntityNames[] = {u"lt", u"gt", u"quot", u"amp", u"nbsp"};
const char16_t kEntityChars[] = {u'<', u'>', u'"', u'&', u' '};

int FindEntity(const char16_t* p, std::uint32_t n)
{
    for (int i = 0; i < 5; ++i) {
        const char16_t* e = kEntityNames[i];
        std::uint32_t k = 0;
        while (k < n && e[k] && e[k] == p[k])
            ++k;
        if (k == n && !e[k])
            return i;
    }
    return -1;
}

int DigitValue(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// A number of a character reference at pos: optional sign, then digits or '.'. Decimal
// by default; a run of hexadecimal digits ending in h/H is hexadecimal, digits ending in
// o/O octal, t/T decimal, 0/1 digits ending in b/B binary (the letter is consumed). The
// fraction of a decimal number is dropped. False, with pos unchanged, when no number starts.
bool ReadNumber(const char16_t* s, std::uint32_t n, std::uint32_t& pos, std::uint32_t* value)
{
    std::uint32_t i = pos;
    while (i < n && s[i] <= 32)
        ++i;
    bool negative = false;
    if (i < n && (s[i] == u'+' || s[i] == u'-'))
        negative = s[i++] == u'-';
    if (i >= n || !((s[i] >= u'0' && s[i] <= u'9') || s[i] == u'.'))
        return false;
    std::uint32_t run = i;
    while (run < n && DigitValue(s[run]) >= 0)
        ++run;
    std::uint32_t v = 0, end = i;
    unsigned radix = 10;
    char16_t after = run < n ? s[run] : 0;
    if (after == u'h' || after == u'H') {
        radix = 16;
        end = run;
    } else if (run > i + 1 && (s[run - 1] == u'b' || s[run - 1] == u'B')) {
        bool binary = true;
        for (std::uint32_t k = i; k + 1 < run; ++k)
            binary = binary && (s[k] == u'0' || s[k] == u'1');
        if (binary) {
            radix = 2;
            end = run - 1;
        }
    }
    if (radix == 10) {
        while (end < n && s[end] >= u'0' && s[end] <= u'9')
            ++end;
        char16_t letter = end < n ? s[end] : 0;
        if (letter == u'o' || letter == u'O') {
            bool octal = end > i;
            for (std::uint32_t k = i; k < end; ++k)
                octal = octal && s[k] <= u'7';
            if (octal)
                radix = 8;
        }
    }
    for (std::uint32_t k = i; k < end; ++k)
        v = v * radix + unsigned(DigitValue(s[k]));
    pos = end;
    if (radix != 10) {
        ++pos;  // the radix letter
    } else {
        if (pos < n && s[pos] == u'.') {
            ++pos;
            while (pos < n && s[pos] >= u'0' && s[pos] <= u'9')
                ++pos;
        }
        if (pos < n && (s[pos] == u't' || s[pos] == u'T'))
            ++pos;
    }
    *value = negative ? 0u - v : v;
    return true;
}

// Attribute value in XML: "&name;" and "&#digits;" references; anything else stays.
void DecodeXmlValue(const EWideString& raw, EWideString& out)
{
    const char16_t* s = raw.GetString();
    std::uint32_t n = raw.GetLength();
    std::uint32_t i = 0;
    while (i < n && s[i] != u'&')
        ++i;
    if (i == n) {
        out.Assign(s, n);
        return;
    }
    out.Assign(s, i);
    while (i < n) {
        char16_t c = s[i];
        if (c != u'&') {
            std::uint32_t b = i;
            while (i < n && s[i] != u'&')
                ++i;
            out.Append(s + b, i - b);
            continue;
        }
        std::uint32_t semi = i + 1;
        while (semi < n && s[semi] != u';')
            ++semi;
        if (semi >= n) {
            out.Append(c);
            ++i;
            continue;
        }
        std::uint32_t b = i + 1, e = semi;
        while (b < e && s[b] <= 32)
            ++b;
        while (e > b && s[e - 1] <= 32)
            --e;
        if (b < e && s[b] == u'#') {
            std::uint32_t v = 0;
            for (std::uint32_t k = b + 1; k < e && s[k] >= u'0' && s[k] <= u'9'; ++k)
                v = v * 10 + unsigned(s[k] - u'0');
            out.Append(char16_t(v));
            i = semi + 1;
            continue;
        }
        int entity = FindEntity(s + b, e - b);
        if (entity >= 0) {
            out.Append(kEntityChars[entity]);
            i = semi + 1;
        } else {
            out.Append(c);
            ++i;
        }
    }
}

// Attribute value in the escaped format: C-like backslash escapes.
void DecodeEscapedValue(const EWideString& raw, EWideString& out)
{
    const char16_t* s = raw.GetString();
    std::uint32_t n = raw.GetLength();
    out.Assign(u"", 0);
    for (std::uint32_t i = 0; i < n;) {
        char16_t c = s[i++];
        if (c != u'\\') {
            out.Append(c);
            continue;
        }
        if (i >= n)
            break;
        char16_t e = s[i++];
        switch (e) {
        case u'n': out.Append(u'\n'); break;
        case u'r': out.Append(u'\r'); break;
        case u't': out.Append(u'\t'); break;
        case u'v': out.Append(u'\v'); break;
        case u'b': out.Append(u'\b'); break;
        case u'a': out.Append(u'\a'); break;
        case u'f': out.Append(u'\f'); break;
        case u'?':
        case u'\\':
        case u'"':
        case u'\'':
            out.Append(e);
            break;
        case u'x': {
            unsigned v = 0;
            for (int k = 0; k < 3 && i < n && DigitValue(s[i]) >= 0; ++k)
                v = v * 16 + unsigned(DigitValue(s[i++]));
            out.Append(char16_t(v));
            break;
        }
        default:
            if (e >= u'0' && e <= u'7') {
                unsigned v = unsigned(e - u'0');
                for (int k = 1; k < 3 && i < n && s[i] >= u'0' && s[i] <= u'7'; ++k)
                    v = v * 8 + unsigned(s[i++] - u'0');
                out.Append(char16_t(v));
            } else {
                out.Append(e);  // unknown escape: only the backslash goes
            }
            break;
        }
    }
}

// The encoding named by an XML declaration's pseudo-attributes, or the default.
int ScanDeclaration(const char* bytes, std::uint32_t n, int encoding)
{
    EString narrow(bytes, n);
    EDescription::EStreamXMLString decl;
    static_cast<EWideString&>(decl) = EWideString(narrow);
    EWideString name, value;
    while (!decl.IsEnd()) {
        decl.SkipSpace();
        decl.NextToken(name);
        decl.SkipSpace();
        if (decl.Peek() != u'=')
            break;
        decl.SetPosition(decl.GetPosition() + 1);
        decl.SkipSpace();
        if (decl.Peek() == u'"') {
            decl.SetPosition(decl.GetPosition() + 1);
            decl.GetUntil(u'"', value);
        } else {
            decl.GetWord(value);
        }
        if (name == u"encoding") {
            int e = FindEncoding(value.GetString(), value.GetLength());
            encoding = e < 0 ? 0 : e;
        }
    }
    return encoding;
}

EString Narrow(const EWideString& w) { return EString(w); }
}  // namespace

// One open element on the parser's stack.
struct ParseFrame
{
    EDescription* node;
    QSLStatus status;
    bool space;
};

class EDescriptionParser
{
public:
    EDescriptionParser(EDescription::EStreamXMLString& stream, bool escaped)
        : m_s(stream), m_escaped(escaped)
    {
    }
    ~EDescriptionParser() { kit::Free(m_stack); }
    QSLStatus Run(EDescription* root);

private:
    bool Push(EDescription* node)
    {
        if (m_depth == m_capacity) {
            std::size_t cap = m_capacity ? std::size_t(m_capacity) * 2 : 64;
            void* p = kit::Reallocate(m_stack, cap * sizeof(ParseFrame));
            if (!p)
                return false;
            m_stack = static_cast<ParseFrame*>(p);
            m_capacity = std::uint32_t(cap);
        }
        m_stack[m_depth++] = ParseFrame{node, 0, false};
        return true;
    }
    // Character data is kept as a slice of the stream for as long as it is one contiguous
    // run, so that a long text is copied once, not grown piece by piece.
    void AppendRun(std::uint32_t begin, std::uint32_t length)
    {
        if (m_text.IsEmpty() && (m_runLength == 0 || m_runBegin + m_runLength == begin)) {
            if (m_runLength == 0)
                m_runBegin = begin;
            m_runLength += length;
            return;
        }
        Materialize();
        m_text.Append(m_s.GetString() + begin, length);
    }
    EWideString& Text()
    {
        Materialize();
        return m_text;
    }
    void Materialize()
    {
        if (m_runLength) {
            m_text.Append(m_s.GetString() + m_runBegin, m_runLength);
            m_runLength = 0;
        }
    }
    void FlushText(EDescription* node)
    {
        if (m_text.IsEmpty() && m_runLength == 0)
            return;
        EDescription* t = node->CreateDescription();
        if (!t) {
            // Out of memory: the text is dropped (callers that must not lose content watch
            // the heap's failure count).
            m_text.SetLength(0);
            m_runLength = 0;
            return;
        }
        if (m_text.IsEmpty()) {
            t->m_text.Assign(m_s.GetString() + m_runBegin, m_runLength);
            m_runLength = 0;
        } else {
            Materialize();
            t->m_text = static_cast<EWideString&&>(m_text);
            m_text = EWideString();
        }
        node->AddContent(t);
    }
    void Reference(ParseFrame& f);
    // Handles the markup after '<'; false when the open element ended with a non-zero status.
    bool Markup(std::uint32_t frame, QSLStatus* result, bool* popped);

    EDescription::EStreamXMLString& m_s;
    bool m_escaped;
    ParseFrame* m_stack = nullptr;
    std::uint32_t m_depth = 0;
    std::uint32_t m_capacity = 0;
    EWideString m_text;
    std::uint32_t m_runBegin = 0;
    std::uint32_t m_runLength = 0;
    EWideString m_token;
    EWideString m_raw;
};

void EDescriptionParser::Reference(ParseFrame& f)
{
    EDescription* node = f.node;
    m_s.SkipSpace();
    if (m_s.Peek() == u'#') {
        m_s.SetPosition(m_s.GetPosition() + 1);
        std::uint32_t pos = m_s.GetPosition(), value = 0;
        if (!ReadNumber(m_s.GetString(), m_s.GetLength(), pos, &value)) {
            node->OnWarning("&#xxx; 構文で文字コードの指定が不正です。\n");
            Text().Append(u"&#", 2);
        } else {
            m_s.SetPosition(pos);
            Text().Append(char16_t(value));
            if (!m_s.Match(u';'))
                node->OnWarning("&#xxx; 構文がセミコロンで閉じられていません。\n");
        }
    } else {
        m_s.NextToken(m_token);
        int entity = FindEntity(m_token.GetString(), m_token.GetLength());
        if (entity >= 0) {
            if (!m_s.Match(u';'))
                node->OnWarning("特殊文字の終端はセミコロンで終わらなければなりません。\n");
            Text().Append(kEntityChars[entity]);
        } else {
            node->OnWarning("& 記号は &amp; と記述しなければなりません。\n");
            Text().Append(u'&');
            m_text.Append(m_token);
        }
    }
    f.space = true;
}

bool EDescriptionParser::Markup(std::uint32_t frame, QSLStatus* result, bool* popped)
{
    EDescription* node = m_stack[frame].node;
    *popped = false;
    m_s.SkipSpace();
    char16_t c = m_s.Peek();
    if (c == u'/') {
        m_s.SetPosition(m_s.GetPosition() + 1);
        m_s.GetToken(m_token);
        if (node->m_tag.CompareNoCase(m_token.GetString()) == 0) {
            QSLStatus status = m_stack[frame].status;
            if (!m_s.Match(u'>')) {
                EString msg("</");
                msg += Narrow(m_token);
                msg += "> の閉じ括弧がありません。";
                node->OnError(msg);
                status = eslErrGeneral;
            }
            *popped = true;
            *result = status;
            return status == 0;
        }
        EString msg("</");
        msg += Narrow(m_token);
        msg += "> に対応するタグがありません。";
        node->OnError(msg);
        m_s.SkipTo(u'>');
        m_s.Match(u'>');
        m_stack[frame].status = eslErrGeneral;
        return true;
    }
    if (c == u'?') {
        m_s.SkipTo(u'>');
        if (!m_s.IsEnd())
            m_s.SetPosition(m_s.GetPosition() + 1);
        return true;
    }
    if (c == u'!') {
        std::uint32_t bang = m_s.GetPosition();
        const char16_t* s = m_s.GetString();
        std::uint32_t n = m_s.GetLength(), pos = bang + 1;
        if (pos + 1 < n && s[pos] == u'-' && s[pos + 1] == u'-') {
            pos += 2;
            unsigned dashes = 0;
            while (pos < n) {
                char16_t d = s[pos++];
                if (d == u'>' && dashes >= 2)
                    break;
                dashes = d == u'-' ? dashes + 1 : 0;
            }
            EDescription* comment = node->CreateDescription();
            if (comment) {
                comment->m_tag.Assign(u"!--", 3);
                comment->m_text.Assign(s + bang, pos - bang);
                node->AddContent(comment);
            }
            m_s.SetPosition(pos);
        } else {
            m_s.SetPosition(pos);
            m_s.SkipTo(u'>');
            if (!m_s.IsEnd())
                m_s.SetPosition(m_s.GetPosition() + 1);
        }
        return true;
    }
    // A start tag.
    const int children = node->GetContentCount();
    EDescription* child = node->CreateDescription();
    if (!child)
        goto memory;
    child->m_parent = node;
    m_s.GetToken(child->m_tag);
    if (child->m_tag.GetLength() == 1 && child->m_tag.GetAt(0) == u'>') {
        delete child;
        return true;
    }
    node->AddContent(child);  // deletes the child when the list cannot grow
    if (node->GetContentCount() == children)
        goto memory;
    for (;;) {
        if (m_s.SkipSpace())
            return true;  // the element ends with the text, without contents
        c = m_s.Peek();
        if (c == u'>') {
            m_s.SetPosition(m_s.GetPosition() + 1);
            if (!Push(child))
                goto memory;
            return true;
        }
        if (c == u'/') {
            m_s.SetPosition(m_s.GetPosition() + 1);
            if (!m_s.Match(u'>')) {
                node->OnError("書式中に不正な / 記号を見つけました。");
                m_stack[frame].status = eslErrGeneral;
            }
            return true;
        }
        int kind = m_s.GetToken(m_token);
        if (kind != EStreamWideString::tokenWord) {
            EString msg("<");
            msg += Narrow(child->m_tag);
            msg += "> タグに不正なタグ属性 '";
            msg += Narrow(m_token);
            msg += "' が指定されています。";
            node->OnError(msg);
            m_s.SkipTo(u'>');
            m_s.Match(u'>');
            m_stack[frame].status = eslErrGeneral;
            if (!Push(child))
                goto memory;
            return true;
        }
        EWideString* value = new EWideString;
        if (!value)
            goto memory;
        if (m_s.Match(u'=')) {
            if (m_s.Match(u'"'))
                m_s.GetUntil(u'"', m_raw);
            else
                m_s.GetWord(m_raw);
            if (m_escaped)
                DecodeEscapedValue(m_raw, *value);
            else
                DecodeXmlValue(m_raw, *value);
        }
        child->m_attributes.SetTag(EWStrTag(m_token), value);
    }
memory:
    // The stack of open elements could not grow: the read ends as a structural failure.
    node->OnError("メモリが不足しています。");
    *popped = true;
    *result = eslErrGeneral;
    return false;
}

QSLStatus EDescriptionParser::Run(EDescription* root)
{
    if (!Push(root))
        return eslErrGeneral;
    for (;;) {
        std::uint32_t top = m_depth - 1;
        ParseFrame* f = &m_stack[top];
        const char16_t* s = m_s.GetString();
        std::uint32_t n = m_s.GetLength();
        std::uint32_t pos = m_s.GetPosition();
        // Character data up to the next markup, a run at a time.
        while (pos < n) {
            char16_t c = s[pos];
            if (c > 32 || ((c == u' ' || c == u'\t') && f->space)) {
                if (c == u'<' || c == u'&')
                    break;
                std::uint32_t b = pos;
                while (pos < n && (s[pos] >= 32 || s[pos] == u'\t') && s[pos] != u'<' && s[pos] != u'&')
                    ++pos;
                AppendRun(b, pos - b);
                f->space = true;
            } else {
                if (c != u' ' && c != u'\t')
                    f->space = false;
                ++pos;
            }
        }
        m_s.SetPosition(pos);
        if (pos >= n) {
            FlushText(f->node);
            QSLStatus status = f->status;
            --m_depth;
            if (m_depth == 0 || status != 0)
                return status;
            continue;
        }
        m_s.SetPosition(pos + 1);
        if (s[pos] == u'&') {
            Reference(*f);
            continue;
        }
        FlushText(f->node);
        QSLStatus result = 0;
        bool popped = false;
        bool go = Markup(top, &result, &popped);
        if (popped) {
            if (!go)
                return result;
            --m_depth;
            if (m_depth == 0)
                return result;
        }
    }
}

QSLStatus EDescription::ReadDescription(EStreamBuffer& buffer, int format, int defaultEncoding)
{
    std::uint32_t n = 0;
    const char* bytes = static_cast<const char*>(buffer.GetBuffer(0, &n));
    int encoding = defaultEncoding;
    if ((format == formatXml || format == formatXmlDocument) && n >= 5 && std::memcmp(bytes, "<?xml", 5) == 0) {
        for (std::uint32_t i = 5; i + 1 < n; ++i) {
            if (bytes[i] == '?' && bytes[i + 1] == '>') {
                encoding = ScanDeclaration(bytes + 5, i - 5, encoding);
                break;
            }
        }
        format = formatXml;
    } else if (format == formatXmlDocument) {
        format = formatEscaped;
    }
    EStreamXMLString stream;
    QSLStatus status = DecodeText(encoding, bytes, n, stream);
    buffer.Clear();
    if (status != eslErrSuccess)
        return status;
    RemoveAllAttributes();
    RemoveAllContents();
    stream.SetEscaped(format == formatEscaped);
    EDescriptionParser parser(stream, format == formatEscaped);
    return parser.Run(this);
}
