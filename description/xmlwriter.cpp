// The XML writer: one item per line, tab indentation, CR LF, start tags wrapped before
// column 80; walks the tree with an explicit stack so that depth never costs call stack.
#include <cstring>

#include "description/description.h"
#include "description/textencoding.h"

namespace {
bool AppendTabs(EWideString& line, int n)
{
    static const char16_t tabs[16] = {u'\t', u'\t', u'\t', u'\t', u'\t', u'\t', u'\t', u'\t',
                                      u'\t', u'\t', u'\t', u'\t', u'\t', u'\t', u'\t', u'\t'};
    bool ok = true;
    for (; n > 16; n -= 16)
        ok = line.Append(tabs, 16) && ok;
    if (n > 0)
        ok = line.Append(tabs, std::uint32_t(n)) && ok;
    return ok;
}

bool AppendDecimal(EWideString& out, unsigned v)
{
    char16_t buf[8];
    int i = 8;
    do {
        buf[--i] = char16_t(u'0' + v % 10);
        v /= 10;
    } while (v);
    return out.Append(buf + i, std::uint32_t(8 - i));
}

bool HasLineBreak(const EWideString& s)
{
    for (std::uint32_t i = 0; i < s.GetLength(); ++i)
        if (s[i] == u'\n' || s[i] == u'\r')
            return true;
    return false;
}

// The length EscapeXml gives text without line breaks (indent < 0).
std::uint64_t EscapedXmlLength(const EWideString& text)
{
    const char16_t* s = text.GetString();
    const std::uint32_t n = text.GetLength();
    std::uint64_t length = n;
    for (std::uint32_t i = 0; i < n; ++i) {
        const char16_t c = s[i];
        if (c > 32 && c != u'<' && c != u'>' && c != u'&' && c != u'"')
            continue;
        switch (c) {
        case u'<':
        case u'>': length += 3; break;
        case u'&': length += 4; break;
        case u'"': length += 5; break;
        default: length += c < 10 ? 3 : 4; break;  // "&#" digits ";" for one code
        }
    }
    return length;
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
    static constexpr std::uint32_t kRun = 32768;

    LineWriter(QSLFileObject& file, int encoding) : m_file(file), m_encoding(encoding) {}
    // The gathered text, to which the writer appends its lines directly.
    EWideString& Text() { return m_pending; }
    // Called after each whole line: writes a run once enough is gathered.
    void EndLine()
    {
        if (m_pending.GetLength() >= kRun)
            Flush();
    }
    // ASCII text, encoded like any other.
    void Raw(const char* text)
    {
        char16_t units[64];
        std::uint32_t n = 0;
        for (; *text; ++text) {
            units[n++] = char16_t(static_cast<unsigned char>(*text));
            if (n == 64) {
                if (!m_pending.Append(units, n))
                    m_failed = true;
                n = 0;
            }
        }
        if (!m_pending.Append(units, n))
            m_failed = true;
    }
    // Encodes and writes what is gathered.
    void Flush()
    {
        if (m_pending.IsEmpty())
            return;
        if (EncodeText(m_encoding, m_bytes, m_pending.GetString(), m_pending.GetLength()) != eslErrSuccess) {
            m_failed = true;
        } else {
            const std::uint32_t n = m_bytes.GetLength();
            if (n && m_file.Write(m_bytes.GetString(), n) != n)
                m_failed = true;
        }
        m_pending.SetLength(0);
    }
    void Fail() { m_failed = true; }
    bool Failed() const { return m_failed; }

private:
    QSLFileObject& m_file;
    int m_encoding;
    EWideString m_pending;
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
    bool ok = true;
    const char16_t* s = text.GetString();
    std::uint32_t n = text.GetLength();
    std::uint32_t run = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        char16_t c = s[i];
        if (c > 32 && c != u'<' && c != u'>' && c != u'&' && c != u'"')
            continue;
        ok = out.Append(s + run, i - run) && ok;
        run = i + 1;
        switch (c) {
        case u'<': ok = out.Append(u"&lt;", 4) && ok; break;
        case u'>': ok = out.Append(u"&gt;", 4) && ok; break;
        case u'&': ok = out.Append(u"&amp;", 5) && ok; break;
        case u'"': ok = out.Append(u"&quot;", 6) && ok; break;
        default:
            ok = out.Append(u"&#", 2) && ok;
            ok = AppendDecimal(out, c) && ok;
            ok = out.Append(u';') && ok;
            if (c == u'\n' && i + 1 < n && indent >= 0) {
                ok = out.Append(u"\r\n", 2) && ok;
                ok = AppendTabs(out, indent) && ok;
            }
            break;
        }
    }
    return out.Append(s + run, n - run) && ok;
}

bool EscapeText(const EWideString& text, EWideString& out)
{
    static const char hex[] = "0123456789ABCDEF";
    bool ok = true;
    const char16_t* s = text.GetString();
    std::uint32_t n = text.GetLength();
    for (std::uint32_t i = 0; i < n; ++i) {
        char16_t c = s[i];
        switch (c) {
        case u'"':
        case u'\'':
        case u'\\':
            ok = out.Append(u'\\') && ok;
            ok = out.Append(c) && ok;
            break;
        case u'\n': ok = out.Append(u"\\n", 2) && ok; break;
        case u'\r': ok = out.Append(u"\\r", 2) && ok; break;
        case u'\t': ok = out.Append(u"\\t", 2) && ok; break;
        default:
            if (c < 32) {
                ok = out.Append(u"\\x", 2) && ok;
                char16_t after = i + 1 < n ? s[i + 1] : 0;
                bool hexAfter = (after >= u'0' && after <= u'9') || (after >= u'a' && after <= u'f') ||
                                (after >= u'A' && after <= u'F');
                if (hexAfter)
                    ok = out.Append(u'0') && ok;
                ok = out.Append(char16_t(hex[c >> 4])) && ok;
                ok = out.Append(char16_t(hex[c & 15])) && ok;
            } else {
                ok = out.Append(c) && ok;
            }
            break;
        }
    }
    return ok;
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
    EWideString& line = out.Text();
    EWideString value;
    bool ok = true;  // every piece of every line could be stored
    WriteFrame* stack = nullptr;
    std::uint32_t depth = 0, capacity = 0;

    EDescription* node = this;
    int nodeIndent = indent;
    for (;;) {
        // Write the node's own lines; push it when its children follow.
        bool push = false;
        int childIndent = nodeIndent;
        std::uint32_t lineStart = line.GetLength();
        if (node->m_tag.IsEmpty() && node->m_children.GetSize() == 0) {
            ok = AppendTabs(line, nodeIndent) && ok;
            ok = EscapeXml(node->m_text, nodeIndent, line) && ok;
            ok = line.Append(u"\r\n", 2) && ok;
        } else if (node->m_tag != u"!--" && !node->m_tag.IsEmpty()) {
            childIndent = nodeIndent + 1;
            ok = AppendTabs(line, nodeIndent) && ok;
            ok = line.Append(u'<') && ok;
            ok = line.Append(node->m_tag) && ok;
            for (std::uint32_t i = 0; i < node->m_attributes.GetSize(); ++i) {
                const EWideString& name = node->m_attributes.GetTagAt(i);
                const EWideString* v = node->m_attributes.GetValueAt(i);
                // XML values are escaped straight into the line once their length is known;
                // the escaped format's are built first.
                std::uint64_t valueLength = 0;
                if (v && escaped) {
                    value.SetLength(0);
                    ok = EscapeText(*v, value) && ok;
                    valueLength = value.GetLength();
                } else if (v) {
                    valueLength = EscapedXmlLength(*v);
                }
                if (std::int64_t(line.GetLength() - lineStart) + std::int64_t(valueLength) + name.GetLength() + 4 >=
                    80 - std::int64_t(nodeIndent)) {
                    ok = line.Append(u"\r\n", 2) && ok;
                    lineStart = line.GetLength();
                    ok = AppendTabs(line, nodeIndent) && ok;
                    ok = line.Append(u' ') && ok;
                }
                ok = line.Append(u' ') && ok;
                ok = line.Append(name) && ok;
                ok = line.Append(u"=\"", 2) && ok;
                if (v && escaped)
                    ok = line.Append(value) && ok;
                else if (v)
                    ok = EscapeXml(*v, -1, line) && ok;
                ok = line.Append(u'"') && ok;
            }
            std::uint32_t count = node->m_children.GetSize();
            EDescription* only = count == 1 ? static_cast<EDescription*>(node->m_children.GetAt(0)) : nullptr;
            if (count == 0) {
                ok = line.Append(u"/>\r\n", 4) && ok;
            } else if (only && only->IsTextNode() && !HasLineBreak(only->m_text)) {
                ok = line.Append(u'>') && ok;
                ok = EscapeXml(only->m_text, 0, line) && ok;
                ok = line.Append(u"</", 2) && ok;
                ok = line.Append(node->m_tag) && ok;
                ok = line.Append(u">\r\n", 3) && ok;
            } else {
                ok = line.Append(u">\r\n", 3) && ok;
                push = true;
            }
        } else if (!node->m_tag.IsEmpty()) {
            ok = AppendTabs(line, nodeIndent) && ok;
            ok = line.Append(u'<') && ok;
            ok = line.Append(node->m_text) && ok;
            ok = line.Append(u"\r\n", 2) && ok;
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
                ok = AppendTabs(line, f.indent) && ok;
                ok = line.Append(u"</", 2) && ok;
                ok = line.Append(f.node->m_tag) && ok;
                ok = line.Append(u">\r\n", 3) && ok;
                out.EndLine();
            }
            --depth;
        }
        if (!node)
            break;
    }
    kit::Free(stack);
    out.Flush();
    if (!ok || out.Failed() || kit::AllocationFailures() != failures)
        return eslErrGeneral;
    return eslErrSuccess;
}
