// The lenient XML reader: declaration scan, then one pass over the text with an explicit
// stack of open elements, so that nesting depth costs heap, never call stack. Shift_JIS and
// UTF-8 texts are scanned as they are, each name, value and text decoded as it is stored;
// the other encodings are decoded whole first.
#include <cstring>
#include <new>
#include <type_traits>

#include "description/asciirun.h"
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

int DigitValue(unsigned c)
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
template <class Unit>
bool ReadNumber(const Unit* s, std::uint32_t n, std::uint32_t& pos, std::uint32_t* value)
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
    const unsigned after = run < n ? unsigned(s[run]) : 0u;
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
        const unsigned letter = end < n ? unsigned(s[end]) : 0u;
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
// Decoded in place (the text never grows: every reference is longer than its code, and
// each part is read before anything is written over it); returns the new length.
std::uint32_t DecodeXmlValue(char16_t* s, std::uint32_t n)
{
    std::uint32_t i = 0, o = 0;
    while (i < n) {
        const std::uint32_t b = i;
        while (i < n && s[i] != u'&')
            ++i;
        if (o != b)
            std::memmove(s + o, s + b, (i - b) * sizeof(char16_t));
        o += i - b;
        if (i >= n)
            break;
        const char16_t c = s[i];
        std::uint32_t semi = i + 1;
        while (semi < n && s[semi] != u';')
            ++semi;
        if (semi >= n) {
            s[o++] = c;
            ++i;
            continue;
        }
        std::uint32_t from = i + 1, e = semi;
        while (from < e && s[from] <= 32)
            ++from;
        while (e > from && s[e - 1] <= 32)
            --e;
        if (from < e && s[from] == u'#') {
            std::uint32_t v = 0;
            for (std::uint32_t k = from + 1; k < e && s[k] >= u'0' && s[k] <= u'9'; ++k)
                v = v * 10 + unsigned(s[k] - u'0');
            s[o++] = char16_t(v);
            i = semi + 1;
            continue;
        }
        const int entity = FindEntity(s + from, e - from);
        if (entity >= 0) {
            s[o++] = kEntityChars[entity];
            i = semi + 1;
        } else {
            s[o++] = c;
            ++i;
        }
    }
    return o;
}

// Attribute value in the escaped format: C-like backslash escapes, decoded in place (every
// escape is longer than its code); returns the new length.
std::uint32_t DecodeEscapedValue(char16_t* s, std::uint32_t n)
{
    std::uint32_t i = 0, o = 0;
    while (i < n) {
        const std::uint32_t b = i;
        while (i < n && s[i] != u'\\')
            ++i;
        if (o != b)
            std::memmove(s + o, s + b, (i - b) * sizeof(char16_t));
        o += i - b;
        if (i >= n)
            break;
        ++i;  // the backslash
        if (i >= n)
            break;
        const char16_t e = s[i++];
        switch (e) {
        case u'n': s[o++] = u'\n'; break;
        case u'r': s[o++] = u'\r'; break;
        case u't': s[o++] = u'\t'; break;
        case u'v': s[o++] = u'\v'; break;
        case u'b': s[o++] = u'\b'; break;
        case u'a': s[o++] = u'\a'; break;
        case u'f': s[o++] = u'\f'; break;
        case u'?':
        case u'\\':
        case u'"':
        case u'\'': s[o++] = e; break;
        case u'x': {
            unsigned v = 0;
            for (int k = 0; k < 3 && i < n && DigitValue(s[i]) >= 0; ++k)
                v = v * 16 + unsigned(DigitValue(s[i++]));
            s[o++] = char16_t(v);
            break;
        }
        default:
            if (e >= u'0' && e <= u'7') {
                unsigned v = unsigned(e - u'0');
                for (int k = 1; k < 3 && i < n && s[i] >= u'0' && s[i] <= u'7'; ++k)
                    v = v * 8 + unsigned(s[i++] - u'0');
                s[o++] = char16_t(v);
            } else {
                s[o++] = e;  // unknown escape: only the backslash goes
            }
            break;
        }
    }
    return o;
}

// The encoding named by an XML declaration's pseudo-attributes, or the default; -1 when
// the declaration could not be copied (out of memory).
int ScanDeclaration(const char* bytes, std::uint32_t n, int encoding)
{
    EString narrow(bytes, n);
    EDescription::EStreamXMLString decl;
    static_cast<EWideString&>(decl) = EWideString(narrow);
    if (narrow.GetLength() != n || (n && decl.IsEmpty()))
        return -1;
    EWideString name, value;
    while (!decl.IsEnd()) {
        decl.SkipSpace();
        const std::uint32_t at = decl.GetPosition();
        decl.NextToken(name);
        if (name.GetLength() != decl.GetPosition() - at)
            return -1;
        decl.SkipSpace();
        if (decl.Peek() != u'=')
            break;
        decl.SetPosition(decl.GetPosition() + 1);
        decl.SkipSpace();
        std::uint32_t begin = decl.GetPosition(), end;
        if (decl.Peek() == u'"') {
            decl.SetPosition(++begin);
            decl.SkipTo(u'"');
            end = decl.GetPosition();
            if (!decl.IsEnd())
                decl.SetPosition(end + 1);
        } else {
            end = begin;
            while (end < decl.GetLength() && decl.GetString()[end] > 32)
                ++end;
            decl.SetPosition(end);
        }
        if (!value.Assign(decl.GetString() + begin, end - begin) && end != begin)
            return -1;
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

// One attribute of the start tag being read: its name and decoded value, stored in the
// arena already.
struct PendingAttribute
{
    const char16_t* name;
    std::uint32_t nameLength;
    std::uint32_t valueLength;
    const char16_t* value;
};

// Code-unit order of two names (which, being words, hold no zero).
int CompareSlices(const char16_t* a, std::uint32_t na, const char16_t* b, std::uint32_t nb)
{
    const std::uint32_t n = na < nb ? na : nb;
    for (std::uint32_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    return na == nb ? 0 : (na < nb ? -1 : 1);
}

// Parses a text of Unit (see xmlscan::Cursor): char16_t for a decoded text, unsigned char
// for Shift_JIS or UTF-8 bytes, which are decoded in runs as they are stored.
template <class Unit>
class EDescriptionParser
{
    static constexpr bool kWide = std::is_same<Unit, char16_t>::value;

public:
    EDescriptionParser(xmlscan::Cursor<Unit>& cursor, EDescriptionArena& arena, bool escaped, int encoding)
        : m_s(cursor), m_arena(arena), m_escaped(escaped), m_encoding(encoding)
    {
        for (NameSlot& slot : m_names)
            slot.length = kNameMost + 1;
        for (ShortName& slot : m_shortNames)
            slot.length = 9;
    }
    ~EDescriptionParser()
    {
        kit::Free(m_stack);
        kit::Free(m_pending);
        kit::Free(m_order);
    }
    QSLStatus Run(EDescription* root);

private:
    // Appends the codes of [p, p + n) (whole characters) to out; false when out could not
    // hold them.
    bool Widen(const Unit* p, std::uint32_t n, EWideString& out)
    {
        if constexpr (kWide) {
            return out.Append(p, n);
        } else {
            if (n == 0)
                return true;
            const std::uint32_t len = out.GetLength(), need = len + n;  // a unit per byte at most
            if (need < len || need > 0x3FFFFFFEu / sizeof(char16_t) - 1)
                return false;
            // An empty string gets just the room the bytes can need, a growing one half as
            // much again.
            if (need > out.GetCapacity() && !out.Reserve(len ? need + need / 2 + 1 : need))
                return false;
            char16_t* const base = out.GetBuffer(need);
            char16_t* o = base + len;
            const Unit* const e = p + n;
            // Names and most values are short and ASCII: widened here without a call.
            if (n <= 32)
                while (p < e && *p < 0x80)
                    *o++ = char16_t(*p++);
            if (p < e)
                o = DecodeRun(m_encoding, p, e, o);
            out.SetLength(std::uint32_t(o - base));
            return true;
        }
    }
    // Decodes [p, p + n) (whole characters of Src: Unit, or char16_t) into a piece of the
    // arena, followed by a zero; the units and *length their count, or null when memory ran
    // out.
    template <class Src>
    char16_t* Store(const Src* p, std::uint32_t n, std::uint32_t* length)
    {
        if (n > 0x3FFFFFFEu / sizeof(char16_t) - 1)
            return nullptr;
        char16_t* const d = static_cast<char16_t*>(m_arena.Take((std::size_t(n) + 1) * sizeof(char16_t)));
        if (!d)
            return nullptr;
        char16_t* o = d;
        if constexpr (std::is_same<Src, char16_t>::value) {
            if (n)
                std::memcpy(d, p, n * sizeof(char16_t));
            o = d + n;
        } else {
            const Src* const e = p + n;
            // Names and most values are short and ASCII: widened here without a call.
            if (n <= 32) {
                while (e - p >= 8) {
                    std::uint64_t w;
                    std::memcpy(&w, p, 8);
                    if (w & 0x8080808080808080u)
                        break;
                    for (int k = 0; k < 8; ++k)
                        o[k] = char16_t(p[k]);
                    p += 8;
                    o += 8;
                }
                while (p < e && *p < 0x80)
                    *o++ = char16_t(*p++);
            } else {
                WidenAsciiRun(p, e, o);
            }
            if (p < e)
                o = DecodeRun(m_encoding, p, e, o);
        }
        *o = 0;
        m_arena.Trim(o + 1);
        *length = std::uint32_t(o - d);
        return d;
    }
    // A tag or attribute name [p, p + n): stored like any text, but a name that one of the
    // recent ones had in the same units gets the text stored for it then (so that the
    // elements of a tree share their few names).
    const char16_t* StoreName(const Unit* p, std::uint32_t n, std::uint32_t* length)
    {
        if constexpr (!kWide) {
            // A name of up to eight bytes with eight bytes of text from it on is its own key.
            if (n <= 8 && std::uint32_t(p - m_s.s) + 8 <= m_s.n) {
                std::uint64_t key;
                std::memcpy(&key, p, 8);
                if (n < 8)
                    key &= (std::uint64_t(1) << (8 * n)) - 1;
                ShortName& slot = m_shortNames[(key * 0x9E3779B97F4A7C15ull) >> 58];
                if (slot.length == n && slot.key == key) {
                    *length = slot.textLength;
                    return slot.text;
                }
                char16_t* d = Store(p, n, length);
                if (d) {
                    slot.key = key;
                    slot.length = n;
                    slot.text = d;
                    slot.textLength = *length;
                }
                return d;
            }
        }
        if (n > kNameMost)
            return Store(p, n, length);
        std::uint32_t h = n;
        for (std::uint32_t k = 0; k < n; ++k)
            h = h * 31 + p[k];
        NameSlot& slot = m_names[(h ^ h >> 6) % kNameSlots];
        bool same = slot.length == n;
        for (std::uint32_t k = 0; same && k < n; ++k)
            same = slot.raw[k] == p[k];
        if (same) {
            *length = slot.textLength;
            return slot.text;
        }
        char16_t* d = Store(p, n, length);
        if (d) {
            slot.length = n;
            std::memcpy(slot.raw, p, n * sizeof(Unit));
            slot.text = d;
            slot.textLength = *length;
        }
        return d;
    }
    // The same attached to a string of the tree; false when memory ran out.
    template <class Src>
    bool StoreInto(const Src* p, std::uint32_t n, EWideString& to)
    {
        std::uint32_t length = 0;
        char16_t* d = Store(p, n, &length);
        if (!d)
            return false;
        to.AttachForeign(d, length);
        return true;
    }
    // A new child of parent: from the arena unless parent's type makes its own nodes.
    EDescription* Create(EDescription* parent)
    {
        // closed on every way out, should a node type's own CreateDescription throw
        struct Window
        {
            EDescription* node;
            ~Window() { node->m_createIn = nullptr; }
        } window{parent};
        parent->m_createIn = &m_arena;
        return parent->CreateDescription();
    }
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
        if (!Materialize() || !Widen(m_s.s + begin, length, m_text))
            m_outOfMemory = true;
    }
    EWideString& Text()
    {
        if (!Materialize())
            m_outOfMemory = true;
        return m_text;
    }
    bool Materialize()
    {
        if (m_runLength) {
            if (!Widen(m_s.s + m_runBegin, m_runLength, m_text))
                return false;
            m_runLength = 0;
        }
        return true;
    }
    // Appends the pending character data to node as a text node; false when memory ran out.
    bool FlushText(EDescription* node)
    {
        if (m_text.IsEmpty() && m_runLength == 0)
            return true;
        EDescription* t = Create(node);
        if (!t)
            return false;
        bool ok;
        if (m_text.IsEmpty()) {
            ok = StoreInto(m_s.s + m_runBegin, m_runLength, t->m_text);
            m_runLength = 0;
        } else {
            ok = Materialize() && StoreInto(m_text.GetString(), m_text.GetLength(), t->m_text);
            m_text.SetLength(0);
        }
        if (!ok) {
            delete t;
            return false;
        }
        return node->AddContent(t);
    }
    // Skips space and reads a token; a token shorter than the text it consumed could not be
    // stored, which ends the read.
    int Token(EWideString& token)
    {
        std::uint32_t begin = 0, end = 0;
        const int kind = ScanToken(&begin, &end);
        TokenText(begin, end, token);
        return kind;
    }
    // The same in two steps: the token's place, then (where it is wanted) its text.
    int ScanToken(std::uint32_t* begin, std::uint32_t* end)
    {
        m_s.SkipSpace();
        return m_s.NextToken(begin, end, true);
    }
    void TokenText(std::uint32_t begin, std::uint32_t end, EWideString& token)
    {
        token.SetLength(0);
        if (!Widen(m_s.s + begin, end - begin, token))
            m_outOfMemory = true;
    }
    // Reads an attribute's value after '=' (quoted up to the closing quote, which is
    // consumed, else a word) and stores it decoded in the arena: *value and *length; false
    // when it could not be stored.
    bool ReadValue(const char16_t** value, std::uint32_t* length)
    {
        std::uint32_t begin, end;
        if (m_s.Match(u'"')) {
            begin = m_s.pos;
            m_s.SkipTo(u'"', m_escaped);
            end = m_s.pos;
            if (!m_s.IsEnd())
                m_s.pos = end + 1;
        } else {
            m_s.SkipSpace();
            begin = m_s.pos;
            end = m_s.pos = m_s.ScanAbove32(begin);
        }
        const Unit* raw = m_s.s + begin;
        const std::uint32_t n = end - begin;
        char16_t* d = Store(raw, n, length);
        if (!d)
            return false;
        *value = d;
        // Only a value with the character that starts a reference or an escape is decoded
        // further (in the bytes a lead's following byte may look like it: then the units
        // hold none and nothing changes).
        const char16_t mark = m_escaped ? u'\\' : u'&';
        bool marked;
        if constexpr (kWide) {
            marked = false;
            for (std::uint32_t i = 0; i < *length && !marked; ++i)
                marked = d[i] == mark;
        } else {
            marked = n && std::memchr(raw, int(mark), n);
        }
        if (marked) {
            *length = m_escaped ? DecodeEscapedValue(d, *length) : DecodeXmlValue(d, *length);
            d[*length] = 0;
        }
        return true;
    }
    // Records an attribute.
    bool AddPending(const PendingAttribute& attribute)
    {
        if (m_pendingCount == m_pendingCapacity) {
            const std::size_t cap = m_pendingCapacity ? std::size_t(m_pendingCapacity) * 2 : 16;
            if (cap > 0x0FFFFFFFu)
                return false;
            void* p = kit::Reallocate(m_pending, cap * sizeof(PendingAttribute));
            if (!p)
                return false;
            m_pending = static_cast<PendingAttribute*>(p);
            void* q = kit::Reallocate(m_order, cap * sizeof(std::uint32_t));
            if (!q)
                return false;
            m_order = static_cast<std::uint32_t*>(q);
            m_pendingCapacity = std::uint32_t(cap);
        }
        m_pending[m_pendingCount++] = attribute;
        return true;
    }
    bool BuildElement(EDescription* child);
    void Reference(ParseFrame& f);
    // Handles the markup after '<'; false when the open element ended with a non-zero status.
    // Each construct has its own handler, called at its first character with the same
    // arguments and returns.
    bool Markup(std::uint32_t frame, QSLStatus* result, bool* popped);
    bool EndTag(std::uint32_t frame, QSLStatus* result, bool* popped);
    bool Comment(std::uint32_t frame, QSLStatus* result, bool* popped);
    bool StartTag(std::uint32_t frame, QSLStatus* result, bool* popped);
    // The attributes of start tag `child` and the tag's end.
    bool Attributes(std::uint32_t frame, EDescription* child, QSLStatus* result, bool* popped);
    // Steps over the rest of markup that leaves nothing in the tree (a processing
    // instruction, a declaration): up to its '>' and over it.
    void PassMarkup()
    {
        m_s.SkipTo(u'>', m_escaped);
        if (!m_s.IsEnd())
            ++m_s.pos;
    }
    // An error in the markup: the message goes to the open element `frame`, which then
    // ends with a failure; with skipRest the read resumes after the markup's '>'. The
    // message is given whole, or in parts (texts, and names that are narrowed).
    void MarkupError(std::uint32_t frame, bool skipRest, const char* message)
    {
        m_stack[frame].node->OnError(message);
        if (skipRest) {
            m_s.SkipTo(u'>', m_escaped);
            m_s.Match(u'>');
        }
        m_stack[frame].status = eslErrGeneral;
    }
    template <class... Parts>
    void MarkupError(std::uint32_t frame, bool skipRest, const Parts&... parts)
    {
        EString message;
        (AppendPart(message, parts), ...);
        MarkupError(frame, skipRest, message.GetString());
    }
    static void AppendPart(EString& message, const char* text) { message += text; }
    static void AppendPart(EString& message, const EWideString& name) { message += Narrow(name); }
    // A node or the stack of open elements could not be stored: the read fails at once.
    bool OutOfMemory(EDescription* node, QSLStatus* result, bool* popped)
    {
        node->OnError("メモリが不足しています。");
        m_outOfMemory = true;
        *popped = true;
        *result = eslErrGeneral;
        return false;
    }

    xmlscan::Cursor<Unit>& m_s;
    EDescriptionArena& m_arena;  // of the tree being read: its nodes and texts
    bool m_escaped;
    int m_encoding;  // of a byte text
    ParseFrame* m_stack = nullptr;
    std::uint32_t m_depth = 0;
    std::uint32_t m_capacity = 0;
    EWideString m_text;
    std::uint32_t m_runBegin = 0;
    std::uint32_t m_runLength = 0;
    EWideString m_token;
    // The start tag being read: a name that is not a word (for its message), and the
    // attributes.
    EWideString m_tagName;
    PendingAttribute* m_pending = nullptr;
    // The recent names, by their units (see StoreName).
    static constexpr std::uint32_t kNameMost = 16;
    static constexpr std::uint32_t kNameSlots = 64;
    struct NameSlot
    {
        std::uint32_t length;  // kNameMost + 1 while the slot is empty
        std::uint32_t textLength;
        const char16_t* text;
        Unit raw[kNameMost];
    };
    NameSlot m_names[kNameSlots];
    // The recent names of a byte text of up to eight bytes, by their bytes as one word.
    struct ShortName
    {
        std::uint64_t key;
        std::uint32_t length;  // 9 while the slot is empty
        std::uint32_t textLength;
        const char16_t* text;
    };
    ShortName m_shortNames[64];
    std::uint32_t* m_order = nullptr;  // pending attributes sorted by name, one per name
    std::uint32_t m_pendingCount = 0;
    std::uint32_t m_pendingCapacity = 0;
    // A piece of text or a node could not be stored: the read fails, whatever else it found.
    bool m_outOfMemory = false;
};

// Gives the element its attributes, sorted by name, in an array of the arena. A name given
// twice keeps its last value. False when memory ran out (the read fails).
template <class Unit>
bool EDescriptionParser<Unit>::BuildElement(EDescription* child)
{
    std::uint32_t unique = 0;
    for (std::uint32_t k = 0; k < m_pendingCount; ++k) {
        const PendingAttribute& a = m_pending[k];
        std::uint32_t low = 0, high = unique;
        int c = 1;
        // Attributes mostly come sorted: the greatest name so far is looked at first.
        bool search = unique != 0;
        if (search) {
            const PendingAttribute& last = m_pending[m_order[unique - 1]];
            c = CompareSlices(last.name, last.nameLength, a.name, a.nameLength);
            if (c < 0)
                low = unique;
            else if (c == 0)
                low = unique - 1;
            search = c > 0;
        }
        while (search && low < high) {
            const std::uint32_t mid = low + (high - low) / 2;
            const PendingAttribute& b = m_pending[m_order[mid]];
            c = CompareSlices(b.name, b.nameLength, a.name, a.nameLength);
            if (c == 0) {
                low = mid;
                break;
            }
            if (c < 0)
                low = mid + 1;
            else
                high = mid;
        }
        if (c == 0 && low < unique) {
            m_order[low] = k;
            continue;
        }
        std::memmove(m_order + low + 1, m_order + low, (unique - low) * sizeof(std::uint32_t));
        m_order[low] = k;
        ++unique;
    }
    if (unique == 0)
        return true;
    typedef EDescriptionAttributes::Entry Entry;
    const std::uint64_t bytes = std::uint64_t(unique) * sizeof(Entry);
    void* block = bytes > 0xFFFFFFF0u ? nullptr : m_arena.Take(std::size_t(bytes));
    if (!block)
        return false;
    Entry* entries = static_cast<Entry*>(block);
    for (std::uint32_t i = 0; i < unique; ++i) {
        const PendingAttribute& a = m_pending[m_order[i]];
        Entry* e = ::new (&entries[i]) Entry;
        e->name.AttachForeign(a.name, a.nameLength);
        e->value.AttachForeign(a.value, a.valueLength);
    }
    child->m_attributes.Adopt(entries, unique);
    return true;
}

template <class Unit>
void EDescriptionParser<Unit>::Reference(ParseFrame& f)
{
    EDescription* node = f.node;
    m_s.SkipSpace();
    if (m_s.Peek() == u'#') {
        ++m_s.pos;
        std::uint32_t pos = m_s.pos, value = 0;
        if (!ReadNumber(m_s.s, m_s.n, pos, &value)) {
            node->OnWarning("&#xxx; 構文で文字コードの指定が不正です。\n");
            if (!Text().Append(u"&#", 2))
                m_outOfMemory = true;
        } else {
            m_s.pos = pos;
            if (!Text().Append(char16_t(value)))
                m_outOfMemory = true;
            if (!m_s.Match(u';'))
                node->OnWarning("&#xxx; 構文がセミコロンで閉じられていません。\n");
        }
    } else {
        Token(m_token);
        if (m_outOfMemory)
            return;
        int entity = FindEntity(m_token.GetString(), m_token.GetLength());
        if (entity >= 0) {
            if (!m_s.Match(u';'))
                node->OnWarning("特殊文字の終端はセミコロンで終わらなければなりません。\n");
            if (!Text().Append(kEntityChars[entity]))
                m_outOfMemory = true;
        } else {
            node->OnWarning("& 記号は &amp; と記述しなければなりません。\n");
            if (!Text().Append(u'&') || !m_text.Append(m_token))
                m_outOfMemory = true;
        }
    }
    f.space = true;
}

template <class Unit>
bool EDescriptionParser<Unit>::Markup(std::uint32_t frame, QSLStatus* result, bool* popped)
{
    *popped = false;
    m_s.SkipSpace();
    switch (m_s.Peek()) {
    case u'/': return EndTag(frame, result, popped);
    case u'?': PassMarkup(); return true;
    case u'!': return Comment(frame, result, popped);
    default: return StartTag(frame, result, popped);
    }
}

template <class Unit>
bool EDescriptionParser<Unit>::EndTag(std::uint32_t frame, QSLStatus* result, bool* popped)
{
    EDescription* node = m_stack[frame].node;
    ++m_s.pos;
    Token(m_token);
    if (m_outOfMemory)
        return OutOfMemory(node, result, popped);
    if (node->m_tag.CompareNoCase(m_token.GetString()) != 0) {
        MarkupError(frame, true, "</", m_token, "> に対応するタグがありません。");
        return true;
    }
    if (!FlushText(node))
        return OutOfMemory(node, result, popped);
    if (!m_s.Match(u'>'))
        MarkupError(frame, false, "</", m_token, "> の閉じ括弧がありません。");
    *popped = true;
    *result = m_stack[frame].status;
    return *result == 0;
}

// "<!": a comment, kept in the tree as a node, or a declaration, passed over.
template <class Unit>
bool EDescriptionParser<Unit>::Comment(std::uint32_t frame, QSLStatus* result, bool* popped)
{
    EDescription* node = m_stack[frame].node;
    const std::uint32_t bang = m_s.pos;
    const Unit* s = m_s.s;
    const std::uint32_t n = m_s.n;
    std::uint32_t pos = bang + 1;
    if (!(pos + 1 < n && s[pos] == u'-' && s[pos + 1] == u'-')) {
        m_s.pos = pos;
        PassMarkup();
        return true;
    }
    pos += 2;
    unsigned dashes = 0;
    bool closed = false;
    while (pos < n && !closed) {
        const unsigned d = s[pos];
        pos = m_s.Next(pos);
        closed = d == u'>' && dashes >= 2;
        dashes = d == u'-' ? dashes + 1 : 0;
    }
    m_s.pos = pos;
    if (!closed) {
        // Kept, it would be written back without its end and hide what follows it on the
        // next read.
        MarkupError(frame, false, "<!-- に対応する --> がありません。");
        return true;
    }
    if (!FlushText(node))
        return OutOfMemory(node, result, popped);
    EDescription* comment = Create(node);
    if (!comment || !StoreInto(u"!--", 3, comment->m_tag) || !StoreInto(s + bang, pos - bang, comment->m_text)) {
        delete comment;
        return OutOfMemory(node, result, popped);
    }
    if (!node->AddContent(comment))
        return OutOfMemory(node, result, popped);
    return true;
}

// A start tag: the element with its tag, then its attributes, which are gathered first and
// given to the element (BuildElement) at whichever point the tag ends.
template <class Unit>
bool EDescriptionParser<Unit>::StartTag(std::uint32_t frame, QSLStatus* result, bool* popped)
{
    EDescription* node = m_stack[frame].node;
    EDescription* child = Create(node);
    if (!child)
        return OutOfMemory(node, result, popped);
    child->m_parent = node;
    std::uint32_t begin = 0, end = 0;
    const int kind = ScanToken(&begin, &end);
    if (kind != EStreamWideString::tokenWord) {
        TokenText(begin, end, m_tagName);
        if (m_outOfMemory) {
            delete child;
            return OutOfMemory(node, result, popped);
        }
        // A tag name must be a word: a run of delimiters (or nothing, at the end of the
        // text) would be written back as a different tag. "<>" is passed over.
        const bool empty = m_tagName.GetLength() == 1 && m_tagName.GetAt(0) == u'>';
        if (!empty)
            MarkupError(frame, true, "<", m_tagName, "> のタグ名が不正です。");
        delete child;
        return true;
    }
    std::uint32_t tagLength = 0;
    const char16_t* tag = StoreName(m_s.s + begin, end - begin, &tagLength);
    if (tag)
        child->m_tag.AttachForeign(tag, tagLength);
    if (!tag || !FlushText(node)) {
        delete child;
        return OutOfMemory(node, result, popped);
    }
    if (!node->AddContent(child))
        return OutOfMemory(node, result, popped);
    return Attributes(frame, child, result, popped);
}

template <class Unit>
bool EDescriptionParser<Unit>::Attributes(std::uint32_t frame, EDescription* child, QSLStatus* result, bool* popped)
{
    EDescription* node = m_stack[frame].node;
    m_pendingCount = 0;
    for (;;) {
        if (m_s.SkipSpace()) {
            // the element ends with the text, without contents
            if (!BuildElement(child))
                return OutOfMemory(node, result, popped);
            return true;
        }
        const unsigned c = m_s.Peek();
        if (c == u'>') {
            ++m_s.pos;
            if (!BuildElement(child) || !Push(child))
                return OutOfMemory(node, result, popped);
            return true;
        }
        if (c == u'/') {
            ++m_s.pos;
            if (!BuildElement(child))
                return OutOfMemory(node, result, popped);
            if (!m_s.Match(u'>'))
                MarkupError(frame, false, "書式中に不正な / 記号を見つけました。");
            return true;
        }
        std::uint32_t begin = 0, end = 0;
        const int attrKind = ScanToken(&begin, &end);
        if (attrKind != EStreamWideString::tokenWord) {
            TokenText(begin, end, m_token);
            if (m_outOfMemory)
                return OutOfMemory(node, result, popped);
            MarkupError(frame, true, "<", child->m_tag, "> タグに不正なタグ属性 '", m_token, "' が指定されています。");
            if (!BuildElement(child) || !Push(child))
                return OutOfMemory(node, result, popped);
            return true;
        }
        PendingAttribute a;
        a.name = StoreName(m_s.s + begin, end - begin, &a.nameLength);
        if (!a.name)
            return OutOfMemory(node, result, popped);
        // Without a value the attribute's value is empty: the zero after its name.
        a.value = a.name + a.nameLength;
        a.valueLength = 0;
        if (m_s.Match(u'=') && !ReadValue(&a.value, &a.valueLength))
            return OutOfMemory(node, result, popped);
        if (!AddPending(a))
            return OutOfMemory(node, result, popped);
    }
}

template <class Unit>
QSLStatus EDescriptionParser<Unit>::Run(EDescription* root)
{
    if (!Push(root))
        return eslErrGeneral;
    for (;;) {
        std::uint32_t top = m_depth - 1;
        ParseFrame* f = &m_stack[top];
        const Unit* s = m_s.s;
        const std::uint32_t n = m_s.n;
        std::uint32_t pos = m_s.pos;
        // Character data up to the next markup, a run at a time.
        while (pos < n) {
            const unsigned c = s[pos];
            if (c > 32 || ((c == u' ' || c == u'\t') && f->space)) {
                if (c == u'<' || c == u'&')
                    break;
                std::uint32_t b = pos;
                while (pos < n && (s[pos] >= 32 || s[pos] == u'\t') && s[pos] != u'<' && s[pos] != u'&')
                    pos = m_s.Next(pos);
                AppendRun(b, pos - b);
                f->space = true;
            } else {
                if (c != u' ' && c != u'\t')
                    f->space = false;
                ++pos;
            }
        }
        m_s.pos = pos;
        if (m_outOfMemory)
            return eslErrGeneral;
        if (pos >= n) {
            if (!FlushText(f->node))
                return eslErrGeneral;
            QSLStatus status = f->status;
            --m_depth;
            if (m_depth == 0 || status != 0)
                return status;
            continue;
        }
        m_s.pos = pos + 1;
        if (s[pos] == u'&') {
            Reference(*f);
            if (m_outOfMemory)
                return eslErrGeneral;
            continue;
        }
        // Pending character data is flushed by Markup only before a node is added or the
        // element ends: markup that leaves nothing in the tree (a processing instruction, a
        // declaration, "<>") does not split the text, which is written back as one.
        QSLStatus result = 0;
        bool popped = false;
        bool go = Markup(top, &result, &popped);
        if (m_outOfMemory)
            return eslErrGeneral;
        if (popped) {
            if (!go)
                return result;
            --m_depth;
            if (m_depth == 0)
                return result;
        }
    }
}

// Once the node's children and attributes are gone, nothing points into its arena: a new
// read starts a new one.
bool EDescription::RenewArena()
{
    EDescriptionArena::Delete(m_arena);
    m_arena = EDescriptionArena::New();
    return m_arena != nullptr;
}

QSLStatus EDescription::ReadDescription(EStreamBuffer& buffer, int format, int defaultEncoding)
{
    std::uint32_t n = 0;
    const char* bytes = static_cast<const char*>(buffer.GetBuffer(0, &n));
    if (!bytes && buffer.GetTotal() != 0) {
        buffer.Clear();
        return eslErrGeneral;  // the text could not be made contiguous
    }
    int encoding = defaultEncoding;
    if ((format == formatXml || format == formatXmlDocument) && n >= 5 && std::memcmp(bytes, "<?xml", 5) == 0) {
        for (std::uint32_t i = 5; i + 1 < n; ++i) {
            if (bytes[i] == '?' && bytes[i + 1] == '>') {
                encoding = ScanDeclaration(bytes + 5, i - 5, encoding);
                if (encoding < 0) {
                    buffer.Clear();
                    return eslErrGeneral;
                }
                break;
            }
        }
        format = formatXml;
    } else if (format == formatXmlDocument) {
        format = formatEscaped;
    }
    const bool escaped = format == formatEscaped;
    const unsigned char* lengths = GetLeadLengths(encoding);
    if (lengths && FindNarrowMultibyte(encoding, bytes, n) == n) {
        // Every character of two or more bytes stands for a code of 0x80 or more, so the
        // markup can be read in the bytes themselves.
        RemoveAllAttributes();
        RemoveAllContents();
        if (!RenewArena()) {
            buffer.Clear();
            return eslErrGeneral;
        }
        QSLStatus status;
        {
            const unsigned char* text = reinterpret_cast<const unsigned char*>(bytes);
            xmlscan::Cursor<unsigned char> cursor(text, n, xmlscan::kDefaultSets, lengths);
            EDescriptionParser<unsigned char> parser(cursor, *m_arena, escaped, encoding);
            status = parser.Run(this);
        }
        buffer.Clear();
        return status;
    }
    EStreamXMLString stream;
    QSLStatus status = DecodeText(encoding, bytes, n, stream);
    buffer.Clear();
    if (status != eslErrSuccess)
        return status;
    RemoveAllAttributes();
    RemoveAllContents();
    if (!RenewArena())
        return eslErrGeneral;
    stream.SetEscaped(escaped);
    xmlscan::Cursor<char16_t> cursor(stream.GetString(), stream.GetLength(), xmlscan::kDefaultSets);
    EDescriptionParser<char16_t> parser(cursor, *m_arena, escaped, encoding);
    return parser.Run(this);
}
