// The XML writer: one item per line, tab indentation, CR LF, start tags wrapped before
// column 80; walks the tree with an explicit stack so that depth never costs call stack.
#include <cstring>

#include "description/description.h"
#include "description/textencoding.h"

namespace {
// UTF-16 units gathered in one growing block: room is made once per piece, and a piece that
// cannot be stored marks the run as failed (what follows is still gathered).
class UnitRun
{
public:
    UnitRun() = default;
    ~UnitRun() { kit::Free(m_base); }
    UnitRun(const UnitRun&) = delete;
    UnitRun& operator=(const UnitRun&) = delete;

    bool Room(std::size_t n) { return std::size_t(m_limit - m_out) >= n || Grow(n); }
    void Put(const char16_t* p, std::size_t n)
    {
        if (n && Room(n)) {
            std::memcpy(m_out, p, n * sizeof(char16_t));
            m_out += n;
        }
    }
    void Put(const EWideString& s) { Put(s.GetString(), s.GetLength()); }
    void Put(char16_t c)
    {
        if (Room(1))
            *m_out++ = c;
    }
    void Tabs(int n)
    {
        if (n > 0 && Room(std::size_t(n)))
            for (int i = 0; i < n; ++i)
                *m_out++ = u'\t';
    }
    void Decimal(unsigned v)
    {
        char16_t buf[12];
        int i = 12;
        do {
            buf[--i] = char16_t(u'0' + v % 10);
            v /= 10;
        } while (v);
        Put(buf + i, std::size_t(12 - i));
    }
    // Puts the units [p, p + n) at offset at, moving what follows.
    void Insert(std::size_t at, const char16_t* p, std::size_t n)
    {
        if (at > Length() || !Room(n))
            return;
        std::memmove(m_base + at + n, m_base + at, (Length() - at) * sizeof(char16_t));
        std::memcpy(m_base + at, p, n * sizeof(char16_t));
        m_out += n;
    }
    std::size_t Length() const { return std::size_t(m_out - m_base); }
    const char16_t* Data() const { return m_base; }
    void Clear() { m_out = m_base; }
    bool Failed() const { return m_failed; }

private:
    bool Grow(std::size_t n)
    {
        const std::size_t used = Length();
        std::size_t want = used + n + used / 2 + 256;
        if (m_failed || want > 0x3FFFFFFEu / sizeof(char16_t) || want < used + n) {
            m_failed = true;
            return false;
        }
        void* p = kit::Reallocate(m_base, want * sizeof(char16_t));
        if (!p) {
            m_failed = true;
            return false;
        }
        m_base = static_cast<char16_t*>(p);
        m_out = m_base + used;
        m_limit = m_base + want;
        return true;
    }

    char16_t* m_base = nullptr;
    char16_t* m_out = nullptr;
    char16_t* m_limit = nullptr;
    bool m_failed = false;
};

bool HasLineBreak(const EWideString& s)
{
    for (std::uint32_t i = 0; i < s.GetLength(); ++i)
        if (s[i] == u'\n' || s[i] == u'\r')
            return true;
    return false;
}

// The codes that XML escaping replaces: 0-32, '"', '&', '<' and '>' (all below 64).
constexpr std::uint64_t kXmlEscaped = 0x1FFFFFFFFull | 1ull << '"' | 1ull << '&' | 1ull << '<' | 1ull << '>';
inline bool NeedsXmlEscape(char16_t c) { return c < 64 && (kXmlEscaped >> c & 1); }

// XML escaping (see EscapeXml) into a run.
void EscapeXmlInto(const EWideString& text, int indent, UnitRun& out)
{
    const char16_t* s = text.GetString();
    const std::uint32_t n = text.GetLength();
    std::uint32_t run = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const char16_t c = s[i];
        if (!NeedsXmlEscape(c))
            continue;
        out.Put(s + run, i - run);
        run = i + 1;
        switch (c) {
        case u'<': out.Put(u"&lt;", 4); break;
        case u'>': out.Put(u"&gt;", 4); break;
        case u'&': out.Put(u"&amp;", 5); break;
        case u'"': out.Put(u"&quot;", 6); break;
        default:
            out.Put(u"&#", 2);
            out.Decimal(c);
            out.Put(u';');
            if (c == u'\n' && i + 1 < n && indent >= 0) {
                out.Put(u"\r\n", 2);
                out.Tabs(indent);
            }
            break;
        }
    }
    out.Put(s + run, n - run);
}

// Escaped-format escaping (see EscapeText) into a run.
void EscapeTextInto(const EWideString& text, UnitRun& out)
{
    static const char hex[] = "0123456789ABCDEF";
    const char16_t* s = text.GetString();
    const std::uint32_t n = text.GetLength();
    for (std::uint32_t i = 0; i < n; ++i) {
        const char16_t c = s[i];
        switch (c) {
        case u'"':
        case u'\'':
        case u'\\':
            out.Put(u'\\');
            out.Put(c);
            break;
        case u'\n': out.Put(u"\\n", 2); break;
        case u'\r': out.Put(u"\\r", 2); break;
        case u'\t': out.Put(u"\\t", 2); break;
        default:
            if (c < 32) {
                out.Put(u"\\x", 2);
                const char16_t after = i + 1 < n ? s[i + 1] : 0;
                const bool hexAfter = (after >= u'0' && after <= u'9') || (after >= u'a' && after <= u'f') ||
                                      (after >= u'A' && after <= u'F');
                if (hexAfter)
                    out.Put(u'0');
                out.Put(char16_t(hex[c >> 4]));
                out.Put(char16_t(hex[c & 15]));
            } else {
                out.Put(c);
            }
            break;
        }
    }
}

// The lines of a document, gathered as UTF-16 and encoded and written in runs of about
// kRun units, so that neither the encoder nor the file is called once per line. Encoding 4
// is written as UTF-16 LE throughout, declaration and line ends included, so that the
// document is one encoding. Every encoding is stateless across a line end (ISO-2022-JP is
// back in ASCII before the CR LF that ends each line), so the bytes are those of encoding
// line by line. A run that could not be stored, encoded or written whole marks the writer
// as failed.
class LineWriter
{
public:
    static constexpr std::size_t kRun = 32768;

    LineWriter(QSLFileObject& file, int encoding) : m_file(file), m_encoding(encoding) {}
    // The gathered text, to which the writer appends its lines directly.
    UnitRun& Text() { return m_pending; }
    // Called after each whole line: writes a run once enough is gathered.
    void EndLine()
    {
        if (m_pending.Length() >= kRun)
            Flush();
    }
    // ASCII text, encoded like any other.
    void Raw(const char* text)
    {
        for (; *text; ++text)
            m_pending.Put(char16_t(static_cast<unsigned char>(*text)));
    }
    // Encodes and writes what is gathered.
    void Flush()
    {
        if (m_pending.Length() == 0)
            return;
        if (EncodeText(m_encoding, m_bytes, m_pending.Data(), std::uint32_t(m_pending.Length())) != eslErrSuccess) {
            m_failed = true;
        } else {
            const std::uint32_t n = m_bytes.GetLength();
            if (n && m_file.Write(m_bytes.GetString(), n) != n)
                m_failed = true;
        }
        m_pending.Clear();
    }
    bool Failed() const { return m_failed || m_pending.Failed(); }

private:
    QSLFileObject& m_file;
    int m_encoding;
    UnitRun m_pending;
    EString m_bytes;
    bool m_failed = false;
};

struct WriteFrame
{
    EDescription* node;
    int indent;       // of the node's own lines
    int childIndent;  // of its children
    int next;         // index of the next child to write
};
}  // namespace

bool EscapeXml(const EWideString& text, int indent, EWideString& out)
{
    UnitRun run;
    EscapeXmlInto(text, indent, run);
    return out.Append(run.Data(), std::uint32_t(run.Length())) && !run.Failed();
}

bool EscapeText(const EWideString& text, EWideString& out)
{
    UnitRun run;
    EscapeTextInto(text, run);
    return out.Append(run.Data(), std::uint32_t(run.Length())) && !run.Failed();
}

// Every line is checked: the result is 0 only when every byte of the document reached the
// file. A short write, a line that could not be encoded, a stack that could not grow or a
// text that could not be assembled (the heap's failure count moved) gives 1.
QSLStatus EDescription::WriteDescription(QSLFileObject& file, int indent, int format, int encoding)
{
    const std::uint64_t failures = kit::AllocationFailures();
    LineWriter out(file, encoding);
    if (format == formatXmlDocument) {
        out.Raw("<?xml version=\"1.0\" encoding=\"");
        if (encoding >= 0 && encoding <= 3)
            out.Raw(GetEncodingName(encoding));
        out.Raw("\"?>");
        out.Raw("\r\n");
        format = formatXml;
    }
    const bool escaped = format == formatEscaped;
    UnitRun& line = out.Text();
    bool ok = true;  // every piece of every line could be stored
    UnitRun wrap;    // a line break and the indentation of a continued start tag
    WriteFrame* stack = nullptr;
    std::uint32_t depth = 0, capacity = 0;

    EDescription* node = this;
    int nodeIndent = indent;
    for (;;) {
        // Write the node's own lines; push it when its children follow.
        bool push = false;
        int childIndent = nodeIndent;
        std::size_t lineStart = line.Length();
        if (node->m_tag.IsEmpty() && node->m_children.GetSize() == 0) {
            line.Tabs(nodeIndent);
            EscapeXmlInto(node->m_text, nodeIndent, line);
            line.Put(u"\r\n", 2);
        } else if (node->m_tag != u"!--" && !node->m_tag.IsEmpty()) {
            childIndent = nodeIndent + 1;
            line.Tabs(nodeIndent);
            line.Put(u'<');
            line.Put(node->m_tag);
            for (std::uint32_t i = 0; i < node->m_attributes.GetSize(); ++i) {
                const EWideString& name = node->m_attributes.GetTagAt(i);
                const EWideString* v = node->m_attributes.GetValueAt(i);
                // The attribute goes into the line first; when its escaped value makes the
                // line reach the wrap column, the line break is put in front of it.
                const std::size_t at = line.Length();
                line.Put(u' ');
                line.Put(name);
                line.Put(u"=\"", 2);
                const std::size_t valueAt = line.Length();
                if (v && escaped)
                    EscapeTextInto(*v, line);
                else if (v)
                    EscapeXmlInto(*v, -1, line);
                const std::size_t valueLength = line.Length() - valueAt;
                line.Put(u'"');
                if (std::int64_t(at - lineStart) + std::int64_t(valueLength) + name.GetLength() + 4 >=
                    80 - std::int64_t(nodeIndent)) {
                    wrap.Clear();
                    wrap.Put(u"\r\n", 2);
                    wrap.Tabs(nodeIndent);
                    wrap.Put(u' ');
                    line.Insert(at, wrap.Data(), wrap.Length());
                    lineStart = at + 2;
                }
            }
            std::uint32_t count = node->m_children.GetSize();
            EDescription* only = count == 1 ? static_cast<EDescription*>(node->m_children.GetAt(0)) : nullptr;
            if (count == 0) {
                line.Put(u"/>\r\n", 4);
            } else if (only && only->IsTextNode() && !HasLineBreak(only->m_text)) {
                line.Put(u'>');
                EscapeXmlInto(only->m_text, 0, line);
                line.Put(u"</", 2);
                line.Put(node->m_tag);
                line.Put(u">\r\n", 3);
            } else {
                line.Put(u">\r\n", 3);
                push = true;
            }
        } else if (!node->m_tag.IsEmpty()) {
            line.Tabs(nodeIndent);
            line.Put(u'<');
            line.Put(node->m_text);
            line.Put(u"\r\n", 2);
            push = node->m_children.GetSize() != 0;
        } else {
            push = true;  // a root with children writes nothing of its own
        }
        out.EndLine();
        if (push) {
            if (depth == capacity) {
                std::size_t cap = capacity ? std::size_t(capacity) * 2 : 32;
                void* p = kit::Reallocate(stack, cap * sizeof(WriteFrame));
                if (!p) {
                    ok = false;
                    break;
                }
                stack = static_cast<WriteFrame*>(p);
                capacity = std::uint32_t(cap);
            }
            stack[depth++] = WriteFrame{node, nodeIndent, childIndent, 0};
        }
        // Next node: the next child of the innermost open node, closing finished ones.
        node = nullptr;
        while (depth) {
            WriteFrame& f = stack[depth - 1];
            if (f.next < int(f.node->m_children.GetSize())) {
                node = static_cast<EDescription*>(f.node->m_children.GetAt(std::uint32_t(f.next++)));
                nodeIndent = f.childIndent;
                break;
            }
            if (!f.node->m_tag.IsEmpty()) {
                line.Tabs(f.indent);
                line.Put(u"</", 2);
                line.Put(f.node->m_tag);
                line.Put(u">\r\n", 3);
                out.EndLine();
            }
            --depth;
        }
        if (!node)
            break;
    }
    kit::Free(stack);
    out.Flush();
    if (!ok || out.Failed() || wrap.Failed() || kit::AllocationFailures() != failures)
        return eslErrGeneral;
    return eslErrSuccess;
}
