// The XML writer: one item per line, tab indentation, CR LF, start tags wrapped before
// column 80; walks the tree with an explicit stack so that depth never costs call stack.
#include <cstring>
#include <type_traits>

#include "description/description.h"
#include "description/textencoding.h"

namespace {
// Room for n more elements of a block that grows by reallocation: the block, its end and the
// limit of its room, and whether a piece could not be stored (what follows is still
// gathered). Shared by the two runs below.
template <class T>
class GrowingBlock
{
public:
    GrowingBlock() = default;
    ~GrowingBlock() { kit::Free(m_base); }
    GrowingBlock(const GrowingBlock&) = delete;
    GrowingBlock& operator=(const GrowingBlock&) = delete;

    bool Room(std::size_t n) { return std::size_t(m_limit - m_out) >= n || Grow(n); }
    std::size_t Length() const { return std::size_t(m_out - m_base); }
    const T* Data() const { return m_base; }
    bool Failed() const { return m_failed; }

protected:
    // Puts n copies of c.
    void Fill(T c, std::size_t n)
    {
        if (n && Room(n))
            for (std::size_t i = 0; i < n; ++i)
                *m_out++ = c;
    }
    // Puts the n ASCII bytes of text, one element each.
    void Ascii(const char* text, std::size_t n)
    {
        if (n && Room(n))
            for (std::size_t i = 0; i < n; ++i)
                *m_out++ = T(static_cast<unsigned char>(text[i]));
    }
    // Opens n elements at offset at, moving what follows; the room to fill, or null.
    T* Open(std::size_t at, std::size_t n)
    {
        if (at > Length() || !Room(n))
            return nullptr;
        std::memmove(m_base + at + n, m_base + at, (Length() - at) * sizeof(T));
        m_out += n;
        return m_base + at;
    }
    bool Grow(std::size_t n)
    {
        const std::size_t used = Length();
        std::size_t want = used + n + used / 2 + 256;
        if (m_failed || want > 0x7FFFFFFCu / sizeof(T) || want < used + n) {
            m_failed = true;
            return false;
        }
        void* p = kit::Reallocate(m_base, want * sizeof(T));
        if (!p) {
            m_failed = true;
            return false;
        }
        m_base = static_cast<T*>(p);
        m_out = m_base + used;
        m_limit = m_base + want;
        return true;
    }

    T* m_base = nullptr;
    T* m_out = nullptr;
    T* m_limit = nullptr;
    bool m_failed = false;
};

// The writer's text as UTF-16 units, for the encodings that are encoded a run at a time
// (ISO-2022-JP keeps a state across characters; UTF-16 is written as its units).
class UnitRun : public GrowingBlock<char16_t>
{
public:
    UnitRun() = default;
    explicit UnitRun(int) {}
    void Put(const char16_t* p, std::size_t n)
    {
        if (n && Room(n)) {
            std::memcpy(m_out, p, n * sizeof(char16_t));
            m_out += n;
        }
    }
    void Put(const EWideString& s) { Put(s.GetString(), s.GetLength()); }
    void Markup(const char* text, std::size_t n) { Ascii(text, n); }
    void Markup(char c)
    {
        if (Room(1))
            *m_out++ = char16_t(static_cast<unsigned char>(c));
    }
    void Tabs(int n)
    {
        if (n > 0)
            Fill(u'\t', std::size_t(n));
    }
    // Units put since the last Clear, which line widths are measured in.
    std::size_t Units() const { return Length(); }
    void Clear() { m_out = m_base; }
    void InsertWrap(std::size_t at, int indent);
};

// The writer's text already encoded, for an encoding without state in which every code below
// 0x80 is its own byte: markup goes in as bytes, texts are narrowed while they are ASCII and
// encoded from their first other unit on, exactly as the whole text would be encoded.
class ByteRun : public GrowingBlock<unsigned char>
{
public:
    explicit ByteRun(int encoding) : m_encoding(encoding), m_unitBytes(GetUnitBytes(encoding)) {}

    void Put(const char16_t* p, std::size_t n)
    {
        if (!n || !Room(n * m_unitBytes))
            return;
        m_units += n;
        const char16_t* const e = p + n;
        unsigned char* o = m_out;
        while (e - p >= 8) {
            unsigned high = 0;
            for (int k = 0; k < 8; ++k)
                high |= p[k];
            if (high >= 0x80)
                break;
            for (int k = 0; k < 8; ++k)
                o[k] = static_cast<unsigned char>(p[k]);
            p += 8;
            o += 8;
        }
        while (p < e && *p < 0x80)
            *o++ = static_cast<unsigned char>(*p++);
        if (p < e)
            o = EncodeRun(m_encoding, p, e, o);
        m_out = o;
    }
    void Put(const EWideString& s) { Put(s.GetString(), s.GetLength()); }
    void Markup(const char* text, std::size_t n)
    {
        if (n && Room(n)) {
            std::memcpy(m_out, text, n);
            m_out += n;
            m_units += n;
        }
    }
    void Markup(char c)
    {
        if (Room(1)) {
            *m_out++ = static_cast<unsigned char>(c);
            ++m_units;
        }
    }
    void Tabs(int n)
    {
        if (n > 0 && Room(std::size_t(n))) {
            std::memset(m_out, '\t', std::size_t(n));
            m_out += n;
            m_units += std::size_t(n);
        }
    }
    std::size_t Units() const { return m_units; }
    void Clear()
    {
        m_out = m_base;
        m_units = 0;
    }
    void InsertWrap(std::size_t at, int indent);

private:
    int m_encoding;
    unsigned m_unitBytes;
    std::size_t m_units = 0;  // UTF-16 units put since the last Clear
};

// The line break and indentation of a continued start tag: CR LF, indent tabs and a space,
// put at offset at of the run (in front of an attribute).
template <class T>
T* FillWrap(T* room, int indent)
{
    room[0] = T('\r');
    room[1] = T('\n');
    for (int i = 0; i < indent; ++i)
        room[2 + i] = T('\t');
    room[2 + indent] = T(' ');
    return room;
}

void UnitRun::InsertWrap(std::size_t at, int indent)
{
    const std::size_t n = std::size_t(indent > 0 ? indent : 0) + 3;
    if (char16_t* room = Open(at, n))
        FillWrap(room, indent > 0 ? indent : 0);
}

void ByteRun::InsertWrap(std::size_t at, int indent)
{
    const std::size_t n = std::size_t(indent > 0 ? indent : 0) + 3;
    if (unsigned char* room = Open(at, n)) {
        FillWrap(room, indent > 0 ? indent : 0);
        m_units += n;
    }
}

template <class Run>
void Decimal(Run& out, unsigned v)
{
    char buf[12];
    int i = 12;
    do {
        buf[--i] = char('0' + v % 10);
        v /= 10;
    } while (v);
    out.Markup(buf + i, std::size_t(12 - i));
}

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

// Whether none of the eight units at s needs escaping (written without branches, so that
// the compiler can test them side by side).
inline bool NoXmlEscape8(const char16_t* s)
{
    unsigned hit = 0;
    for (int k = 0; k < 8; ++k) {
        const unsigned c = s[k];
        hit |= unsigned(c <= 32) | unsigned(c == '"') | unsigned(c == '&') | unsigned(c == '<') | unsigned(c == '>');
    }
    return hit == 0;
}

// XML escaping (see EscapeXml) into a run.
template <class Run>
void EscapeXmlInto(const EWideString& text, int indent, Run& out)
{
    const char16_t* s = text.GetString();
    const std::uint32_t n = text.GetLength();
    std::uint32_t run = 0;
    for (std::uint32_t i = 0; i < n;) {
        if (n - i >= 8 && NoXmlEscape8(s + i)) {
            i += 8;
            continue;
        }
        const char16_t c = s[i++];
        if (!NeedsXmlEscape(c))
            continue;
        out.Put(s + run, i - 1 - run);
        run = i;
        switch (c) {
        case u'<': out.Markup("&lt;", 4); break;
        case u'>': out.Markup("&gt;", 4); break;
        case u'&': out.Markup("&amp;", 5); break;
        case u'"': out.Markup("&quot;", 6); break;
        default:
            out.Markup("&#", 2);
            Decimal(out, c);
            out.Markup(';');
            if (c == u'\n' && i < n && indent >= 0) {
                out.Markup("\r\n", 2);
                out.Tabs(indent);
            }
            break;
        }
    }
    out.Put(s + run, n - run);
}

// Escaped-format escaping (see EscapeText) into a run.
template <class Run>
void EscapeTextInto(const EWideString& text, Run& out)
{
    static const char hex[] = "0123456789ABCDEF";
    const char16_t* s = text.GetString();
    const std::uint32_t n = text.GetLength();
    std::uint32_t run = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const char16_t c = s[i];
        if (c >= 32 && c != u'"' && c != u'\'' && c != u'\\')
            continue;
        out.Put(s + run, i - run);
        run = i + 1;
        switch (c) {
        case u'"':
        case u'\'':
        case u'\\':
            out.Markup('\\');
            out.Markup(char(c));
            break;
        case u'\n': out.Markup("\\n", 2); break;
        case u'\r': out.Markup("\\r", 2); break;
        case u'\t': out.Markup("\\t", 2); break;
        default: {
            out.Markup("\\x", 2);
            const char16_t after = i + 1 < n ? s[i + 1] : 0;
            const bool hexAfter = (after >= u'0' && after <= u'9') || (after >= u'a' && after <= u'f') ||
                                  (after >= u'A' && after <= u'F');
            if (hexAfter)
                out.Markup('0');
            out.Markup(hex[c >> 4]);
            out.Markup(hex[c & 15]);
            break;
        }
        }
    }
    out.Put(s + run, n - run);
}

// The lines of a document, gathered in a run and written in pieces of about kRun elements,
// so that neither the encoder nor the file is called once per line. A run of units is
// encoded before it is written: encoding 4 is written as UTF-16 LE throughout, declaration
// and line ends included, so that the document is one encoding; every encoding is
// stateless across a line end (ISO-2022-JP is back in ASCII before the CR LF that ends
// each line), so the bytes are those of encoding line by line. A run of bytes is written as
// it is. A piece that could not be stored, encoded or written whole marks the writer as
// failed.
template <class Run>
class LineWriter
{
public:
    static constexpr std::size_t kRun = 32768;

    LineWriter(QSLFileObject& file, int encoding) : m_file(file), m_encoding(encoding), m_pending(encoding) {}
    // The gathered text, to which the writer appends its lines directly.
    Run& Text() { return m_pending; }
    // Called after each whole line: writes a piece once enough is gathered.
    void EndLine()
    {
        if (m_pending.Length() >= kRun)
            Flush();
    }
    // Encodes (when gathered as units) and writes what is gathered.
    void Flush()
    {
        if (m_pending.Length() == 0)
            return;
        if constexpr (std::is_same<Run, UnitRun>::value) {
            if (EncodeText(m_encoding, m_bytes, m_pending.Data(), std::uint32_t(m_pending.Length())) != eslErrSuccess) {
                m_failed = true;
            } else {
                const std::uint32_t n = m_bytes.GetLength();
                if (n && m_file.Write(m_bytes.GetString(), n) != n)
                    m_failed = true;
            }
        } else {
            const std::uint32_t n = std::uint32_t(m_pending.Length());
            if (m_file.Write(m_pending.Data(), n) != n)
                m_failed = true;
        }
        m_pending.Clear();
    }
    bool Failed() const { return m_failed || m_pending.Failed(); }

private:
    QSLFileObject& m_file;
    int m_encoding;
    Run m_pending;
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

namespace {
// The tree below and with root (see WriteDescription) through a run of Run; false when a
// frame of the stack could not be stored.
template <class Run>
bool WriteTree(EDescription* root, LineWriter<Run>& out, int indent, bool escaped)
{
    Run& line = out.Text();
    bool ok = true;  // every frame could be stored
    WriteFrame* stack = nullptr;
    std::uint32_t depth = 0, capacity = 0;

    EDescription* node = root;
    int nodeIndent = indent;
    for (;;) {
        // Write the node's own lines; push it when its children follow.
        bool push = false;
        int childIndent = nodeIndent;
        const EWideString& tag = node->GetTag();
        const int count = node->GetContentCount();
        if (tag.IsEmpty() && count == 0) {
            line.Tabs(nodeIndent);
            EscapeXmlInto(node->GetText(), nodeIndent, line);
            line.Markup("\r\n", 2);
        } else if (!tag.IsEmpty() && tag != u"!--") {
            // Line widths are counted in units from lineStart; offsets into the run from at.
            std::size_t lineStart = line.Units();
            childIndent = nodeIndent + 1;
            line.Tabs(nodeIndent);
            line.Markup('<');
            line.Put(tag);
            const std::uint32_t attributes = node->GetAttributeCount();
            for (std::uint32_t i = 0; i < attributes; ++i) {
                const EWideString& name = node->GetAttributeName(i);
                const EWideString* v = node->GetAttributeValue(i);
                // The attribute goes into the line first; when its escaped value makes the
                // line reach the wrap column, the line break is put in front of it.
                const std::size_t at = line.Length(), atUnits = line.Units();
                line.Markup(' ');
                line.Put(name);
                line.Markup("=\"", 2);
                const std::size_t valueAt = line.Units();
                if (v && escaped)
                    EscapeTextInto(*v, line);
                else if (v)
                    EscapeXmlInto(*v, -1, line);
                const std::size_t valueLength = line.Units() - valueAt;
                line.Markup('"');
                if (std::int64_t(atUnits - lineStart) + std::int64_t(valueLength) + name.GetLength() + 4 >=
                    80 - std::int64_t(nodeIndent)) {
                    line.InsertWrap(at, nodeIndent);
                    lineStart = atUnits + 2;
                }
            }
            EDescription* only = count == 1 ? node->GetContentAt(0) : nullptr;
            if (count == 0) {
                line.Markup("/>\r\n", 4);
            } else if (only && only->IsTextNode() && !HasLineBreak(only->GetText())) {
                line.Markup('>');
                EscapeXmlInto(only->GetText(), 0, line);
                line.Markup("</", 2);
                line.Put(tag);
                line.Markup(">\r\n", 3);
            } else {
                line.Markup(">\r\n", 3);
                push = true;
            }
        } else if (!tag.IsEmpty()) {
            line.Tabs(nodeIndent);
            line.Markup('<');
            line.Put(node->GetText());
            line.Markup("\r\n", 2);
            push = count != 0;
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
            if (f.next < f.node->GetContentCount()) {
                node = f.node->GetContentAt(f.next++);
                nodeIndent = f.childIndent;
                break;
            }
            if (!f.node->GetTag().IsEmpty()) {
                line.Tabs(f.indent);
                line.Markup("</", 2);
                line.Put(f.node->GetTag());
                line.Markup(">\r\n", 3);
                out.EndLine();
            }
            --depth;
        }
        if (!node)
            break;
    }
    kit::Free(stack);
    return ok;
}

template <class Run>
QSLStatus WriteDocument(EDescription* root, QSLFileObject& file, int indent, int format, int encoding)
{
    const std::uint64_t failures = kit::AllocationFailures();
    LineWriter<Run> out(file, encoding);
    if (format == EDescription::formatXmlDocument) {
        Run& line = out.Text();
        line.Markup("<?xml version=\"1.0\" encoding=\"", 30);
        if (encoding >= 0 && encoding <= 3) {
            const char* name = GetEncodingName(encoding);
            line.Markup(name, std::strlen(name));
        }
        line.Markup("\"?>\r\n", 5);
        format = EDescription::formatXml;
    }
    const bool ok = WriteTree(root, out, indent, format == EDescription::formatEscaped);
    out.Flush();
    if (!ok || out.Failed() || kit::AllocationFailures() != failures)
        return eslErrGeneral;
    return eslErrSuccess;
}
}  // namespace

// Every line is checked: the result is 0 only when every byte of the document reached the
// file. A short write, a line that could not be encoded, a stack that could not grow or a
// text that could not be assembled (the heap's failure count moved) gives 1. The encodings
// in which markup is its own bytes are gathered as bytes; the others as units, encoded a
// run at a time.
QSLStatus EDescription::WriteDescription(QSLFileObject& file, int indent, int format, int encoding)
{
    if (GetUnitBytes(encoding))
        return WriteDocument<ByteRun>(this, file, indent, format, encoding);
    return WriteDocument<UnitRun>(this, file, indent, format, encoding);
}
