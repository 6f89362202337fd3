// The XML writer: one item per line, tab indentation, CR LF, start tags wrapped before
// column 80; walks the tree with an explicit stack so that depth never costs call stack.
#include <cstring>
#include <type_traits>

#include "description/description.h"
#include "description/textencoding.h"

namespace {
// The most units (or bytes) that one unit of a text becomes once escaped: "&quot;" in XML,
// "\x01F" and the like in the escaped format.
constexpr std::size_t kEscapedMost = 6;
// The room a run has beyond what a line asked for.
constexpr std::size_t kSlack = 8;

// A block of T that grows by reallocation, written through a pointer that the writer holds
// while it fills a line: Room makes room for n more elements past the end and returns the
// end (null once a request failed: the block is then marked as failed), SetEnd takes the
// pointer back. Lines are written through a local pointer so that the stores of their
// bytes cannot be taken for stores to the block's own fields.
template <class T>
class GrowingBlock
{
public:
    typedef T Unit;

    GrowingBlock() = default;
    ~GrowingBlock() { kit::Free(m_base); }
    GrowingBlock(const GrowingBlock&) = delete;
    GrowingBlock& operator=(const GrowingBlock&) = delete;

    // Room is always kSlack elements more than asked for (see Tabs).
    T* Room(std::size_t n)
    {
        return !m_failed && std::size_t(m_limit - m_out) >= n + kSlack ? m_out : Grow(n + kSlack);
    }
    void SetEnd(T* end) { m_out = end; }
    std::size_t Length() const { return std::size_t(m_out - m_base); }
    const T* Data() const { return m_base; }
    void Clear() { m_out = m_base; }
    bool Failed() const { return m_failed; }

private:
    T* Grow(std::size_t n)
    {
        const std::size_t used = Length();
        const std::size_t want = used + n + used / 2 + 256;
        if (m_failed || n > 0x7FFFFFFCu / sizeof(T) || want > 0x7FFFFFFCu / sizeof(T)) {
            m_failed = true;
            return nullptr;
        }
        void* p = kit::Reallocate(m_base, want * sizeof(T));
        if (!p) {
            m_failed = true;
            return nullptr;
        }
        m_base = static_cast<T*>(p);
        m_out = m_base + used;
        m_limit = m_base + want;
        return m_out;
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
    static constexpr std::size_t UnitBytes() { return 1; }
    // Puts the n units of p at o; *extra grows by the elements beyond one a unit (none).
    static char16_t* Text(char16_t* o, const char16_t* p, std::size_t n, std::size_t*)
    {
        if (n)
            std::memcpy(o, p, n * sizeof(char16_t));
        return o + n;
    }
};

// Puts four ASCII units as they are.
inline char16_t* Put4(char16_t* o, const char16_t* s)
{
    std::memcpy(o, s, 4 * sizeof(char16_t));
    return o + 4;
}

inline unsigned char* Put4(unsigned char* o, const char16_t* s)
{
    for (int k = 0; k < 4; ++k)
        o[k] = static_cast<unsigned char>(s[k]);
    return o + 4;
}

// The writer's text already encoded, for an encoding without state in which every code below
// 0x80 is its own byte: markup goes in as bytes, texts are narrowed while they are ASCII and
// encoded from their first other unit on, exactly as the whole text would be encoded.
class ByteRun : public GrowingBlock<unsigned char>
{
public:
    explicit ByteRun(int encoding) : m_encoding(encoding), m_unitBytes(GetUnitBytes(encoding)) {}
    std::size_t UnitBytes() const { return m_unitBytes; }
    unsigned char* Text(unsigned char* o, const char16_t* p, std::size_t n, std::size_t* extra) const
    {
        const int encoding = m_encoding;
        const char16_t* const e = p + n;
        while (e - p >= 4) {
            std::uint64_t x;
            std::memcpy(&x, p, 8);
            if (x & 0xFF80FF80FF80FF80ull)
                break;
            o = Put4(o, p);
            p += 4;
        }
        while (p < e && *p < 0x80)
            *o++ = static_cast<unsigned char>(*p++);
        if (p < e) {
            unsigned char* const from = o;
            o = EncodeRun(encoding, p, e, o);
            *extra += std::size_t(o - from) - std::size_t(e - p);
        }
        return o;
    }

private:
    int m_encoding;
    std::size_t m_unitBytes;
};

// Markup: ASCII, one element a character.
template <class T, std::size_t N>
inline T* Ascii(T* o, const char (&text)[N])
{
    if constexpr (std::is_same<T, unsigned char>::value) {
        std::memcpy(o, text, N - 1);
    } else {
        for (std::size_t i = 0; i + 1 < N; ++i)
            o[i] = T(static_cast<unsigned char>(text[i]));
    }
    return o + (N - 1);
}

// Puts n tabs at the end of what is written: up to eight as one store of eight, which the
// slack of the run's room holds.
template <class T>
inline T* Tabs(T* o, int n)
{
    if (n <= 0)
        return o;
    if (n <= int(kSlack)) {
        for (std::size_t k = 0; k < kSlack; ++k)
            o[k] = T('\t');
        return o + n;
    }
    for (int i = 0; i < n; ++i)
        *o++ = T('\t');
    return o;
}

// Whether tag is "!--" (up to its first zero, as the kit compares texts).
inline bool IsCommentTag(const EWideString& tag)
{
    const char16_t* t = tag.GetString();
    return t[0] == u'!' && t[1] == u'-' && t[2] == u'-' && t[3] == 0;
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
constexpr bool NeedsXmlEscape(char16_t c) { return c < 64 && (kXmlEscaped >> c & 1); }

// The ASCII codes that XML escaping keeps as they are.
struct PlainTable
{
    unsigned char plain[128];
};

constexpr PlainTable MakePlainTable()
{
    PlainTable t{};
    for (unsigned c = 0; c < 128; ++c)
        t.plain[c] = !NeedsXmlEscape(char16_t(c));
    return t;
}

constexpr PlainTable kPlain = MakePlainTable();

// Whether the four units at s are all in 0x27-0x7F but for '<' and '>' (which covers the
// letters, digits and most punctuation of names and paths), tested side by side in one
// word: kept as they are.
inline bool Plain4(const char16_t* s)
{
    constexpr std::uint64_t kLanes = 0x0001000100010001ull;
    constexpr std::uint64_t kTop = 0x8000 * kLanes;
    std::uint64_t x;
    std::memcpy(&x, s, 8);
    if (x & 0xFF80 * kLanes)
        return false;  // not all ASCII
    // Below 0x8000 in every unit, adding 0x8000 - v sets bit 15 of a unit exactly when the
    // unit is at least v; adding 0x7FFF sets it exactly when the unit is not zero.
    const std::uint64_t atLeast = (x + (0x8000 - 0x27) * kLanes) & kTop;
    const std::uint64_t notAngle = (((x & 0xFFFD * kLanes) ^ 0x3C * kLanes) + 0x7FFF * kLanes) & kTop;
    return (atLeast & notAngle) == kTop;
}

// XML escaping (see EscapeXml) of text at o, which has room for kEscapedMost elements a
// unit; *extra grows by the elements beyond one a unit that encoding took. ASCII is copied
// as it is scanned (the texts of a log are short: a unit at a time), any other run of units
// is encoded whole. A line feed that is followed
// by more text, with indent >= 0, is followed by a line break and indent tabs, for which
// room is made as they come: null when it could not be.
template <class Run>
inline __attribute__((always_inline)) typename Run::Unit* EscapeXmlAt(Run& run, typename Run::Unit* o,
                                                                      const EWideString& text, int indent,
                                                                      std::size_t* extra)
{
    typedef typename Run::Unit T;
    const char16_t* s = text.GetString();
    const std::uint32_t n = text.GetLength();
    std::uint32_t i = 0;
    for (;;) {
        while (n - i >= 4 && Plain4(s + i)) {
            o = Put4(o, s + i);
            i += 4;
        }
        if (i >= n)
            break;
        // The word that held something else: its units one by one.
        const std::uint32_t stop = n - i > 4 ? i + 4 : n;
        while (i < stop) {
            const char16_t c = s[i];
            if (c < 128 && kPlain.plain[c]) {
                *o++ = T(c);
                ++i;
                continue;
            }
            if (c >= 128) {
                std::uint32_t j = i + 1;
                while (j < n && s[j] >= 128)
                    ++j;
                o = run.Text(o, s + i, j - i, extra);
                i = j;
                continue;
            }
            ++i;
            switch (c) {
            case u'<': o = Ascii(o, "&lt;"); break;
            case u'>': o = Ascii(o, "&gt;"); break;
            case u'&': o = Ascii(o, "&amp;"); break;
            case u'"': o = Ascii(o, "&quot;"); break;
            default:
                // codes 0-32, one or two digits
                o = Ascii(o, "&#");
                if (c >= 10)
                    *o++ = T('0' + c / 10);
                *o++ = T('0' + c % 10);
                *o++ = T(';');
                if (c == u'\n' && i < n && indent >= 0) {
                    run.SetEnd(o);
                    o = run.Room(std::size_t(indent) + 2 + std::size_t(n - i) * kEscapedMost);
                    if (!o)
                        return nullptr;
                    o = Ascii(o, "\r\n");
                    o = Tabs(o, indent);
                }
                break;
            }
        }
    }
    return o;
}

// Escaped-format escaping (see EscapeText) of text at o, which has room for kEscapedMost
// elements a unit.
template <class Run>
typename Run::Unit* EscapeTextAt(const Run& run, typename Run::Unit* o, const EWideString& text, std::size_t* extra)
{
    typedef typename Run::Unit T;
    static const char hex[] = "0123456789ABCDEF";
    const char16_t* s = text.GetString();
    const std::uint32_t n = text.GetLength();
    std::uint32_t from = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const char16_t c = s[i];
        if (c >= 32 && c != u'"' && c != u'\'' && c != u'\\')
            continue;
        o = run.Text(o, s + from, i - from, extra);
        from = i + 1;
        switch (c) {
        case u'"':
        case u'\'':
        case u'\\':
            *o++ = T('\\');
            *o++ = T(c);
            break;
        case u'\n': o = Ascii(o, "\\n"); break;
        case u'\r': o = Ascii(o, "\\r"); break;
        case u'\t': o = Ascii(o, "\\t"); break;
        default: {
            o = Ascii(o, "\\x");
            const char16_t after = i + 1 < n ? s[i + 1] : 0;
            const bool hexAfter = (after >= u'0' && after <= u'9') || (after >= u'a' && after <= u'f') ||
                                  (after >= u'A' && after <= u'F');
            if (hexAfter)
                *o++ = T('0');
            *o++ = T(hex[c >> 4]);
            *o++ = T(hex[c & 15]);
            break;
        }
        }
    }
    return run.Text(o, s + from, n - from, extra);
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

// How many siblings ahead of the one being written the writer asks for memory, and the
// lines it asks for.
constexpr int kAhead = 3;
inline void Prefetch(const void* p)
{
#if defined(__GNUC__)
    const char* c = static_cast<const char*>(p);
    for (int i = 0; i < 5; ++i)
        __builtin_prefetch(c + 64 * i);
#else
    (void)p;
#endif
}

// Takes the end o back into the run and makes room for n more elements: the end, or null.
template <class Run>
inline typename Run::Unit* More(Run& run, typename Run::Unit* o, std::uint64_t n)
{
    run.SetEnd(o);
    return n > 0x7FFFFFF0u / sizeof(typename Run::Unit) ? nullptr : run.Room(std::size_t(n));
}

// The start tag of an element with its attributes, and the rest of its element when that
// fits on the line (no children, or one text without a line break); *open tells that its
// children follow. Room is made a piece at a time (the tag, each attribute with the line
// break that may go in front of it, the end). Returns the end, or null when room could not
// be made.
template <class Run>
typename Run::Unit* StartTagAt(Run& run, const EDescription* node, int indent, bool escaped, bool* open)
{
    typedef typename Run::Unit T;
    const int tabs = indent > 0 ? indent : 0;
    const std::uint64_t unit = run.UnitBytes();
    const EWideString& tag = node->GetTag();
    std::size_t extra = 0;
    T* o = More(run, run.Room(0), std::uint64_t(tabs) + 1 + unit * tag.GetLength());
    if (!o)
        return nullptr;
    o = Tabs(o, tabs);
    *o++ = T('<');
    o = run.Text(o, tag.GetString(), tag.GetLength(), &extra);
    // The line's width in units so far (the wrap column counts units, not bytes).
    std::int64_t width = std::int64_t(tabs) + 1 + tag.GetLength();
    const std::uint32_t attributes = node->GetAttributeCount();
    for (std::uint32_t i = 0; i < attributes; ++i) {
        const EWideString& name = node->GetAttributeName(i);
        const EWideString* v = node->GetAttributeValue(i);
        o = More(
            run, o,
            std::uint64_t(tabs) + 7 + unit * name.GetLength() + (v ? kEscapedMost * std::uint64_t(v->GetLength()) : 0));
        if (!o)
            return nullptr;
        // The attribute goes into the line first; when its escaped value makes the line
        // reach the wrap column, the line break is put in front of it.
        T* const at = o;
        extra = 0;
        *o++ = T(' ');
        o = run.Text(o, name.GetString(), name.GetLength(), &extra);
        o = Ascii(o, "=\"");
        if (v && escaped)
            o = EscapeTextAt(run, o, *v, &extra);
        else if (v)
            o = EscapeXmlAt(run, o, *v, -1, &extra);
        *o++ = T('"');
        const std::int64_t units = std::int64_t(o - at) - std::int64_t(extra);  // ' ' name '="' value '"'
        if (width + units >= 80 - std::int64_t(indent)) {
            const std::size_t wrap = std::size_t(tabs) + 3;
            std::memmove(at + wrap, at, std::size_t(o - at) * sizeof(T));
            at[0] = T('\r');
            at[1] = T('\n');
            for (int k = 0; k < tabs; ++k)
                at[2 + k] = T('\t');
            at[2 + tabs] = T(' ');
            o += wrap;
            width = std::int64_t(tabs) + 1 + units;
        } else {
            width += units;
        }
    }
    const int count = node->GetContentCount();
    const EDescription* only = count == 1 ? node->GetContentAt(0) : nullptr;
    *open = false;
    if (count == 0) {
        if (!(o = More(run, o, 4)))
            return nullptr;
        o = Ascii(o, "/>\r\n");
    } else if (only && only->IsTextNode() && !HasLineBreak(only->GetText())) {
        if (!(o = More(run, o, 6 + unit * tag.GetLength() + kEscapedMost * std::uint64_t(only->GetText().GetLength()))))
            return nullptr;
        *o++ = T('>');
        o = EscapeXmlAt(run, o, only->GetText(), 0, &extra);
        o = Ascii(o, "</");
        o = run.Text(o, tag.GetString(), tag.GetLength(), &extra);
        o = Ascii(o, ">\r\n");
    } else {
        if (!(o = More(run, o, 3)))
            return nullptr;
        o = Ascii(o, ">\r\n");
        *open = true;
    }
    return o;
}

// The tree below and with root (see WriteDescription) through a run of Run; false when
// room for a line or a frame of the stack could not be made.
template <class Run>
bool WriteTree(EDescription* root, LineWriter<Run>& out, int indent, bool escaped)
{
    typedef typename Run::Unit T;
    Run& run = out.Text();
    bool ok = true;
    WriteFrame* stack = nullptr;
    std::uint32_t depth = 0, capacity = 0;
    const std::size_t unit = run.UnitBytes();

    EDescription* node = root;
    int nodeIndent = indent;
    while (ok) {
        // Write the node's own lines; push it when its children follow.
        bool push = false;
        int childIndent = nodeIndent;
        const EWideString& tag = node->GetTag();
        const int count = node->GetContentCount();
        const std::size_t tabs = nodeIndent > 0 ? std::size_t(nodeIndent) : 0;
        T* o = nullptr;
        std::size_t extra = 0;
        if (tag.IsEmpty() && count == 0) {
            const std::uint64_t room = tabs + 2 + kEscapedMost * std::uint64_t(node->GetText().GetLength());
            o = room > 0x7FFFFFF0u / sizeof(T) ? nullptr : run.Room(std::size_t(room));
            if (o) {
                o = Tabs(o, int(tabs));
                o = EscapeXmlAt(run, o, node->GetText(), nodeIndent, &extra);
            }
            if (o)
                o = Ascii(o, "\r\n");
        } else if (!tag.IsEmpty() && !IsCommentTag(tag)) {
            childIndent = nodeIndent + 1;
            o = StartTagAt(run, node, nodeIndent, escaped, &push);
        } else if (!tag.IsEmpty()) {
            const std::uint64_t room = tabs + 3 + unit * std::uint64_t(node->GetText().GetLength());
            o = room > 0x7FFFFFF0u / sizeof(T) ? nullptr : run.Room(std::size_t(room));
            if (o) {
                o = Tabs(o, int(tabs));
                *o++ = T('<');
                o = run.Text(o, node->GetText().GetString(), node->GetText().GetLength(), &extra);
                o = Ascii(o, "\r\n");
            }
            push = count != 0;
        } else {
            push = true;  // a root with children writes nothing of its own
        }
        if (o) {
            run.SetEnd(o);
            out.EndLine();
        } else if (!push || !tag.IsEmpty() || count == 0) {
            ok = false;
            break;
        }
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
                // A read tree keeps each element's attributes and texts after its node:
                // the memory of a sibling a few ahead is asked for now.
                if (f.next + kAhead < f.node->GetContentCount())
                    Prefetch(f.node->GetContentAt(f.next + kAhead));
                break;
            }
            const EWideString& closing = f.node->GetTag();
            if (!closing.IsEmpty()) {
                const int closeTabs = f.indent > 0 ? f.indent : 0;
                T* c = run.Room(std::size_t(closeTabs) + 5 + unit * closing.GetLength());
                if (!c) {
                    ok = false;
                    break;
                }
                c = Tabs(c, closeTabs);
                c = Ascii(c, "</");
                c = run.Text(c, closing.GetString(), closing.GetLength(), &extra);
                c = Ascii(c, ">\r\n");
                run.SetEnd(c);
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
    typedef typename Run::Unit T;
    const std::uint64_t failures = kit::AllocationFailures();
    LineWriter<Run> out(file, encoding);
    bool ok = true;
    if (format == EDescription::formatXmlDocument) {
        Run& run = out.Text();
        const char* name = encoding >= 0 && encoding <= 3 ? GetEncodingName(encoding) : "";
        const std::size_t length = std::strlen(name);
        T* o = run.Room(40 + length);
        if (o) {
            o = Ascii(o, "<?xml version=\"1.0\" encoding=\"");
            for (std::size_t i = 0; i < length; ++i)
                *o++ = T(static_cast<unsigned char>(name[i]));
            o = Ascii(o, "\"?>\r\n");
            run.SetEnd(o);
        }
        ok = o != nullptr;
        format = EDescription::formatXml;
    }
    ok = ok && WriteTree(root, out, indent, format == EDescription::formatEscaped);
    out.Flush();
    if (!ok || out.Failed() || kit::AllocationFailures() != failures)
        return eslErrGeneral;
    return eslErrSuccess;
}

// The escaping of one text into a string, through a run of units.
template <class Escape>
bool EscapeInto(const EWideString& text, std::size_t room, EWideString& out, Escape escape)
{
    UnitRun run;
    char16_t* o = std::uint64_t(text.GetLength()) * kEscapedMost + 8 > 0x7FFFFFF0u / sizeof(char16_t) ? nullptr
                                                                                                      : run.Room(room);
    if (o)
        o = escape(run, o);
    if (!o)
        return false;
    run.SetEnd(o);
    return out.Append(run.Data(), std::uint32_t(run.Length())) && !run.Failed();
}
}  // namespace

bool EscapeXml(const EWideString& text, int indent, EWideString& out)
{
    return EscapeInto(text, std::size_t(text.GetLength()) * kEscapedMost + 8, out, [&](UnitRun& run, char16_t* o) {
        std::size_t extra = 0;
        return EscapeXmlAt(run, o, text, indent, &extra);
    });
}

bool EscapeText(const EWideString& text, EWideString& out)
{
    return EscapeInto(text, std::size_t(text.GetLength()) * kEscapedMost + 8, out, [&](UnitRun& run, char16_t* o) {
        std::size_t extra = 0;
        return EscapeTextAt(run, o, text, &extra);
    });
}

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
