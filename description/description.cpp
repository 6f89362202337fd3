// EDescription: tree building, non-recursive destruction and the typed attribute accessors.
#include "description/description.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

QSL_IMPLEMENT_CLASS(EDescription, QSLObject, "EDescription")

namespace {
int HexDigit(char16_t c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// Integer text: codes up to 32 skipped in front, one sign, then a run of hexadecimal digits
// whose radix the character after the run chooses (h/H 16, o/O 8, anything else 10); every
// digit of the run must be valid in that radix. 32-bit, wrapping.
bool ParseInteger(const char16_t* s, std::uint32_t n, std::int32_t* out)
{
    std::uint32_t i = 0;
    while (i < n && s[i] <= 32)
        ++i;
    bool negative = false;
    if (i < n && (s[i] == u'+' || s[i] == u'-'))
        negative = s[i++] == u'-';
    std::uint32_t begin = i;
    while (i < n && HexDigit(s[i]) >= 0)
        ++i;
    if (i == begin)
        return false;
    char16_t next = i < n ? s[i] : 0;
    unsigned radix = (next == u'h' || next == u'H') ? 16 : (next == u'o' || next == u'O') ? 8 : 10;
    std::uint32_t v = 0;
    for (std::uint32_t k = begin; k < i; ++k) {
        unsigned d = unsigned(HexDigit(s[k]));
        if (d >= radix)
            return false;
        v = v * radix + d;
    }
    *out = std::int32_t(negative ? 0u - v : v);
    return true;
}

// Real text: a decimal number with one '.', fraction digits and an optional exponent (the
// form SetAttrReal writes), or an integer in the notation above.
bool ParseReal(const char16_t* s, std::uint32_t n, double* out)
{
    std::uint32_t i = 0;
    while (i < n && s[i] <= 32)
        ++i;
    char buf[512];
    std::uint32_t len = 0, digits = 0, k = i;
    if (k < n && (s[k] == u'+' || s[k] == u'-'))
        buf[len++] = char(s[k++]);
    std::uint32_t run = k;
    while (run < n && HexDigit(s[run]) >= 0)
        ++run;
    if (run < n && (s[run] == u'h' || s[run] == u'H' || s[run] == u'o' || s[run] == u'O')) {
        std::int32_t v;
        if (!ParseInteger(s, n, &v))
            return false;
        *out = v;
        return true;
    }
    for (; k < n && s[k] >= u'0' && s[k] <= u'9' && len < 300; ++k, ++digits)
        buf[len++] = char(s[k]);
    if (k < n && s[k] == u'.') {
        buf[len++] = '.';
        for (++k; k < n && s[k] >= u'0' && s[k] <= u'9' && len < 400; ++k, ++digits)
            buf[len++] = char(s[k]);
    }
    if (digits == 0) {
        std::int32_t v;
        if (!ParseInteger(s, n, &v))
            return false;
        *out = v;
        return true;
    }
    if (k < n && (s[k] == u'e' || s[k] == u'E')) {
        std::uint32_t e = k + 1;
        if (e < n && (s[e] == u'+' || s[e] == u'-'))
            ++e;
        if (e < n && s[e] >= u'0' && s[e] <= u'9') {
            buf[len++] = 'e';
            for (++k; k < n && len < 500 && ((s[k] >= u'0' && s[k] <= u'9') || s[k] == u'+' || s[k] == u'-'); ++k)
                buf[len++] = char(s[k]);
        }
    }
    buf[len] = 0;
    *out = std::strtod(buf, nullptr);
    return true;
}
}  // namespace

std::uint32_t EDescriptionAttributes::Search(const char16_t* name, bool* found) const
{
    std::uint32_t low = 0, high = m_size;
    while (low < high) {
        std::uint32_t mid = low + (high - low) / 2;
        if (m_entries[mid].name.Compare(name) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    *found = low < m_size && m_entries[low].name.Compare(name) == 0;
    return low;
}

bool EDescriptionAttributes::Set(const EWideString& name, EWideString&& value)
{
    bool found = false;
    const std::uint32_t at = Search(name.GetString(), &found);
    if (found) {
        m_entries[at].value = static_cast<EWideString&&>(value);
        return true;
    }
    EWideString copy(name);
    if (copy.GetLength() != name.GetLength())
        return false;
    if (m_size == m_capacity) {
        const std::uint32_t cap = m_capacity < 4 ? 4 : m_capacity * 2;
        if (cap <= m_capacity || cap > 0x7FFFFFFFu / sizeof(Entry))
            return false;
        Entry* grown = static_cast<Entry*>(kit::Allocate(std::size_t(cap) * sizeof(Entry)));
        if (!grown)
            return false;
        for (std::uint32_t i = 0; i < m_size; ++i) {
            ::new (&grown[i].name) EWideString(static_cast<EGenString<char16_t>&&>(m_entries[i].name));
            ::new (&grown[i].value) EWideString(static_cast<EGenString<char16_t>&&>(m_entries[i].value));
            m_entries[i].~Entry();
        }
        if (!m_borrowed)
            kit::Free(m_entries);
        m_entries = grown;
        m_capacity = cap;
        m_borrowed = false;
    }
    // Open slot at by moving the tail up one, last first.
    for (std::uint32_t i = m_size; i > at; --i) {
        ::new (&m_entries[i].name) EWideString(static_cast<EGenString<char16_t>&&>(m_entries[i - 1].name));
        ::new (&m_entries[i].value) EWideString(static_cast<EGenString<char16_t>&&>(m_entries[i - 1].value));
        m_entries[i - 1].~Entry();
    }
    ::new (&m_entries[at].name) EWideString(static_cast<EGenString<char16_t>&&>(copy));
    ::new (&m_entries[at].value) EWideString(static_cast<EGenString<char16_t>&&>(value));
    ++m_size;
    return true;
}

void EDescriptionAttributes::DeleteAll()
{
    for (std::uint32_t i = m_size; i-- > 0;)
        m_entries[i].~Entry();
    if (!m_borrowed)
        kit::Free(m_entries);
    m_entries = nullptr;
    m_size = m_capacity = 0;
    m_borrowed = false;
}

void EDescriptionAttributes::Adopt(Entry* entries, std::uint32_t count)
{
    DeleteAll();
    m_entries = entries;
    m_size = m_capacity = count;
    m_borrowed = true;
}

// Chunks begin with their link; the first chunk holds the arena itself after it. Chunks
// grow from kFirstChunk to kLargestChunk, so that a small document takes little and a
// large one few requests; a piece larger than that gets a chunk of its own size.
struct EDescriptionArena::Chunk
{
    Chunk* next;
    std::uint64_t pad;  // the room after it starts aligned for pointers and 64-bit words
};

namespace {
constexpr std::size_t kFirstChunk = 2048;
constexpr std::size_t kLargestChunk = 512 * 1024;
constexpr std::size_t kArenaHead = (sizeof(EDescriptionArena) + 15) & ~std::size_t(15);
}  // namespace

EDescriptionArena* EDescriptionArena::New()
{
    void* p = kit::Allocate(sizeof(Chunk) + kFirstChunk);
    if (!p)
        return nullptr;
    Chunk* c = static_cast<Chunk*>(p);
    c->next = nullptr;
    EDescriptionArena* arena = ::new (c + 1) EDescriptionArena;
    arena->m_chunks = c;
    arena->m_chunkStart = reinterpret_cast<char*>(c + 1) + kArenaHead;
    arena->m_next = arena->m_chunkStart;
    arena->m_end = reinterpret_cast<char*>(c + 1) + kFirstChunk;
    arena->m_grow = kFirstChunk * 2;
    return arena;
}

void EDescriptionArena::Delete(EDescriptionArena* arena)
{
    if (!arena)
        return;
    Chunk* c = arena->m_chunks;
    arena->~EDescriptionArena();
    while (c) {
        Chunk* next = c->next;
        kit::Free(c);
        c = next;
    }
}

void* EDescriptionArena::TakeNewChunk(std::size_t need)
{
    if (need == 0 || need > 0xFFFFFFF0u - sizeof(Chunk))
        return nullptr;
    const std::size_t room = need > m_grow ? need : m_grow;
    void* p = kit::Allocate(sizeof(Chunk) + room);
    if (!p)
        return nullptr;
    Chunk* c = static_cast<Chunk*>(p);
    c->next = m_chunks;
    m_chunks = c;
    m_chunkStart = reinterpret_cast<char*>(c + 1);
    m_next = m_chunkStart + need;
    m_end = m_chunkStart + room;
    if (m_grow < kLargestChunk)
        m_grow *= 2;
    return m_chunkStart;
}

// Every node is preceded by one word that tells where its memory came from.
namespace {
constexpr std::size_t kNodeHead = 8;
constexpr std::uint64_t kFromHeap = 0x48454150u;
constexpr std::uint64_t kFromArena = 0x4152454Eu;
}  // namespace

void* EDescription::operator new(std::size_t n) noexcept
{
    void* p = kit::Allocate(n + kNodeHead);
    if (!p)
        return nullptr;
    *static_cast<std::uint64_t*>(p) = kFromHeap;
    return static_cast<char*>(p) + kNodeHead;
}

void EDescription::operator delete(void* p) noexcept
{
    if (!p)
        return;
    char* head = static_cast<char*>(p) - kNodeHead;
    if (*reinterpret_cast<std::uint64_t*>(head) == kFromHeap)
        kit::Free(head);
}

// The arena is freed after the children and the attributes that live in it; the tag and
// texts that may still point into a parent's arena are never read again.
EDescription::~EDescription()
{
    RemoveAllContents();
    m_attributes.DeleteAll();
    EDescriptionArena::Delete(m_arena);
}

// Deep trees are taken apart without recursion and without allocating: go down the last
// children to a leaf, detach and delete it (with the leaves before it), and climb back
// through the parent links set on the way down. Each node handed to delete has no children left, so no destructor
// recurses, and a heap that has run out of memory cannot make this leak.
void EDescription::RemoveAllContents()
{
    EDescription* node = this;
    for (;;) {
        // The childless children at the end go first, all at once: a leaf's destructor has
        // nothing below it to take apart.
        const std::uint32_t count = node->m_children.GetSize();
        std::uint32_t n = count;
        while (n) {
            EDescription* last = static_cast<EDescription*>(node->m_children.GetAt(n - 1));
            if (last->m_children.GetSize() != 0)
                break;
            delete last;
            --n;
        }
        if (n != count)
            node->m_children.RemoveAt(n, count - n);
        if (n) {
            EDescription* last = static_cast<EDescription*>(node->m_children.GetAt(n - 1));
            last->m_parent = node;
            node = last;
            continue;
        }
        if (node == this)
            break;
        EDescription* parent = node->m_parent;
        parent->m_children.RemoveAt(parent->m_children.GetSize() - 1);
        delete node;
        node = parent;
    }
    m_children.RemoveAll();
}

EDescription* EDescription::CreateDescription()
{
    if (!m_createIn)
        return new EDescription;
    void* p = m_createIn->Take(kNodeHead + sizeof(EDescription));
    if (!p)
        return nullptr;
    *static_cast<std::uint64_t*>(p) = kFromArena;
    return ::new (static_cast<char*>(p) + kNodeHead) EDescription;
}

int EDescription::OnError(const char*) { return 0; }

int EDescription::OnWarning(const char*) { return 0; }

EDescription* EDescription::FindContent(int start, const char16_t* pwszTag, int* next) const
{
    std::uint32_t n = m_children.GetSize();
    for (std::uint32_t i = start < 0 ? 0 : std::uint32_t(start); i < n; ++i) {
        EDescription* c = static_cast<EDescription*>(m_children.GetAt(i));
        bool hit = pwszTag ? c->m_tag.CompareNoCase(pwszTag) == 0 : c->m_tag.IsEmpty();
        if (hit) {
            if (next)
                *next = int(i + 1);
            return c;
        }
    }
    if (next)
        *next = -1;
    return nullptr;
}

bool EDescription::AddContent(EDescription* node)
{
    if (!node)
        return false;
    node->m_parent = this;
    if (m_children.Add(node))
        return true;
    delete node;
    return false;
}

const EWideString* EDescription::FindAttribute(const char16_t* pwszName) const
{
    bool found = false;
    const std::uint32_t at = m_attributes.Search(pwszName ? pwszName : u"", &found);
    return found ? m_attributes.GetValueAt(at) : nullptr;
}

void EDescription::SetAttribute(const EWideString& name, EWideString* value)
{
    if (!value)
        return;
    m_attributes.Set(name, static_cast<EWideString&&>(*value));
    delete value;
}

int EDescription::GetAttrInteger(const char16_t* pwszName, int nDefault)
{
    const EWideString* v = FindAttribute(pwszName);
    std::int32_t n;
    if (!v || !ParseInteger(v->GetString(), v->GetLength(), &n))
        return nDefault;
    return n;
}

int EDescription::GetAttrHex(const char16_t* pwszName, int nDefault)
{
    const EWideString* v = FindAttribute(pwszName);
    if (!v)
        return nDefault;
    const char16_t* s = v->GetString();
    std::uint32_t n = v->GetLength(), i = 0, value = 0;
    bool any = false;
    while (i < n && s[i] <= 32)
        ++i;
    for (int d; i < n && (d = HexDigit(s[i])) >= 0; ++i) {
        value = value << 4 | std::uint32_t(d);
        any = true;
    }
    return int(any ? value : 0x80000000u);
}

double EDescription::GetAttrReal(const char16_t* pwszName, double rDefault)
{
    const EWideString* v = FindAttribute(pwszName);
    double d;
    if (!v || !ParseReal(v->GetString(), v->GetLength(), &d))
        return rDefault;
    return d;
}

EWideString EDescription::GetAttrString(const char16_t* pwszName, const char16_t* pwszDefault)
{
    const EWideString* v = FindAttribute(pwszName);
    if (v)
        return *v;
    return EWideString(pwszDefault ? pwszDefault : u"");
}

void EDescription::SetAttrInteger(const char16_t* pwszName, int nValue)
{
    char buf[16];
    if (nValue >= -32768 && nValue <= 32768) {
        std::snprintf(buf, sizeof buf, "%d", nValue);
    } else {
        std::snprintf(buf, sizeof buf, "%08X", unsigned(nValue));
        if (buf[0] >= 'A') {
            std::snprintf(buf, sizeof buf, "0%08XH", unsigned(nValue));
        } else {
            buf[8] = 'H';
            buf[9] = 0;
        }
    }
    EWideString w;
    for (const char* p = buf; *p; ++p)
        w.Append(char16_t(*p));
    SetAttrString(pwszName, w);
}

void EDescription::SetAttrHex(const char16_t* pwszName, std::uint32_t nValue)
{
    EWideString w;
    w.SetHex(nValue);
    SetAttrString(pwszName, w);
}

// The shortest of 15 or 17 significant digits that reads back to the same value.
void EDescription::SetAttrReal(const char16_t* pwszName, double rValue)
{
    char buf[40];
    if (std::isnan(rValue) || std::isinf(rValue)) {
        std::snprintf(buf, sizeof buf, "0");
    } else {
        std::snprintf(buf, sizeof buf, "%.15g", rValue);
        if (std::strtod(buf, nullptr) != rValue)
            std::snprintf(buf, sizeof buf, "%.17g", rValue);
    }
    EWideString w;
    for (const char* p = buf; *p; ++p)
        w.Append(char16_t(*p));
    SetAttrString(pwszName, w);
}

// Out of memory, the attribute is left as it was rather than stored with a short name or
// value.
void EDescription::SetAttrString(const char16_t* pwszName, const char16_t* pwszValue)
{
    const char16_t* text = pwszValue ? pwszValue : u"";
    EWideString* value = new EWideString(text);
    if (!value)
        return;
    if (value->GetLength() != kitStrLen(text)) {
        delete value;
        return;
    }
    SetAttribute(EWideString(pwszName), value);
}
