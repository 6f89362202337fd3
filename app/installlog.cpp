// EInstallLog: directory lookup by path prefix and duplicate-free file records, with an
// index of recorded names beside the tree so that a level stays n log n.
#include "app/installlog.h"

#include <cstring>

#include "file/streambuffer.h"

namespace {
const char16_t kPath[] = u"path";

char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c; }

bool EqualNoCase(const char16_t* a, std::uint32_t an, const char16_t* b, std::uint32_t bn)
{
    if (an != bn)
        return false;
    for (std::uint32_t i = 0; i < an; ++i)
        if (Fold(a[i]) != Fold(b[i]))
            return false;
    return true;
}

std::uint32_t HashNoCase(const char16_t* s, std::uint32_t n)
{
    std::uint32_t h = 2166136261u;
    for (std::uint32_t i = 0; i < n; ++i)
        h = (h ^ Fold(s[i])) * 16777619u;
    return h;
}

const EWideString& PathOf(const EDescription* node)
{
    static const EWideString empty;
    const EWideString* p = node->FindAttribute(kPath);
    return p ? *p : empty;
}

bool IsFileElement(const EDescription* node) { return node->GetTag() == u"file"; }
}  // namespace

// The file elements of one directory element by child position, hashed by path with ASCII
// case folded. It checks itself against the element before use (child count and last
// child) and is rebuilt when the children changed other than through AddFileRecord; it
// reaches the children only by position, so a stale index can never touch a freed node.
class EInstallLog::FileIndex
{
public:
    explicit FileIndex(EDescription* node) : m_node(node) {}
    ~FileIndex() { kit::Free(m_slots); }

    EDescription* Node() const { return m_node; }
    FileIndex* next = nullptr;

    bool InSync() const
    {
        int n = m_node->GetContentCount();
        return m_slots && std::uint32_t(n) == m_children && (n == 0 || m_node->GetContentAt(n - 1) == m_last);
    }
    bool Rebuild()
    {
        kit::Free(m_slots);
        m_slots = nullptr;
        m_used = 0;
        m_mask = 0;
        if (!Grow(64))
            return false;
        for (int i = 0, n = m_node->GetContentCount(); i < n; ++i) {
            EDescription* c = m_node->GetContentAt(i);
            if (IsFileElement(c) && !Contains(PathOf(c)) && !Insert(std::uint32_t(i)))
                return false;
        }
        Mark();
        return true;
    }
    bool Contains(const EWideString& name) const
    {
        std::uint32_t h = HashNoCase(name.GetString(), name.GetLength());
        for (std::uint32_t i = h & m_mask;; i = (i + 1) & m_mask) {
            const Slot& s = m_slots[i];
            if (!s.child)
                return false;
            EDescription* c = s.hash == h ? m_node->GetContentAt(int(s.child - 1)) : nullptr;
            if (c) {
                const EWideString& p = PathOf(c);
                if (EqualNoCase(p.GetString(), p.GetLength(), name.GetString(), name.GetLength()))
                    return true;
            }
        }
    }
    // Adds the file element at child index position.
    bool Insert(std::uint32_t position)
    {
        if ((m_used + 1) * 2 > m_mask + 1 && !Grow((m_mask + 1) * 2))
            return false;
        const EWideString& p = PathOf(m_node->GetContentAt(int(position)));
        std::uint32_t h = HashNoCase(p.GetString(), p.GetLength());
        std::uint32_t i = h & m_mask;
        while (m_slots[i].child)
            i = (i + 1) & m_mask;
        m_slots[i].child = position + 1;
        m_slots[i].hash = h;
        ++m_used;
        return true;
    }
    void Mark()
    {
        int n = m_node->GetContentCount();
        m_children = std::uint32_t(n);
        m_last = n ? m_node->GetContentAt(n - 1) : nullptr;
    }

private:
    struct Slot
    {
        std::uint32_t child;  // child index + 1; 0 marks a free slot
        std::uint32_t hash;
    };
    bool Grow(std::uint32_t size)
    {
        Slot* old = m_slots;
        std::uint32_t oldSize = old ? m_mask + 1 : 0;
        if (size > 0x10000000u)
            return false;
        Slot* slots = static_cast<Slot*>(kit::Allocate(std::size_t(size) * sizeof(Slot), QSL_HEAP_ZERO_INIT));
        if (!slots)
            return false;
        m_slots = slots;
        m_mask = size - 1;
        for (std::uint32_t k = 0; k < oldSize; ++k) {
            if (!old[k].child)
                continue;
            std::uint32_t i = old[k].hash & m_mask;
            while (m_slots[i].child)
                i = (i + 1) & m_mask;
            m_slots[i] = old[k];
        }
        kit::Free(old);
        return true;
    }

    EDescription* m_node;
    Slot* m_slots = nullptr;
    std::uint32_t m_mask = 0;
    std::uint32_t m_used = 0;
    std::uint32_t m_children = 0;
    EDescription* m_last = nullptr;
};

EInstallLog::~EInstallLog() { DropIndexes(); }

void EInstallLog::DropIndexes()
{
    while (m_indexes) {
        FileIndex* next = m_indexes->next;
        delete m_indexes;
        m_indexes = next;
    }
}

QSLStatus EInstallLog::WriteLog(QSLFileObject& file) { return WriteDescription(file, 0, formatXmlDocument, 1); }

// Depth-first over directory elements in document order; a directory whose path is a
// prefix of the target (ASCII case ignored) is searched for the rest, after one '\'.
// Explicit stack: an empty path is a prefix of everything, so nesting can be deep. The
// first levels live on the call stack, so that a search of a usual log never allocates.
EDescription* EInstallLog::FindDirectory(const char16_t* pwszPath)
{
    EDescription* setup = FindContent(0, u"setup");
    if (!setup)
        return nullptr;
    const char16_t* target = pwszPath ? pwszPath : u"";
    const std::uint32_t targetLength = kitStrLen(target);
    struct Frame
    {
        EDescription* node;
        std::uint32_t offset;  // where this level's target starts
        int next;
    };
    Frame local[32];
    Frame* stack = local;
    std::uint32_t depth = 0, capacity = 32;
    EDescription* found = nullptr;
    auto push = [&](EDescription* node, std::uint32_t offset) {
        if (depth == capacity) {
            std::uint32_t cap = capacity * 2;
            void* p = kit::Reallocate(stack == local ? nullptr : stack, std::size_t(cap) * sizeof(Frame));
            if (!p) {
                m_problem = Problem::OutOfMemory;
                return false;
            }
            if (stack == local)
                std::memcpy(p, local, sizeof local);
            stack = static_cast<Frame*>(p);
            capacity = cap;
        }
        stack[depth++] = Frame{node, offset, 0};
        return true;
    };
    push(setup, 0);
    while (depth && !found) {
        Frame& f = stack[depth - 1];
        if (f.next >= f.node->GetContentCount()) {
            --depth;
            continue;
        }
        EDescription* child = f.node->GetContentAt(f.next++);
        if (child->GetTag() != u"directory")
            continue;
        const EWideString& p = PathOf(child);
        const char16_t* rest = target + f.offset;
        std::uint32_t restLength = targetLength - f.offset;
        if (EqualNoCase(p.GetString(), p.GetLength(), rest, restLength)) {
            found = child;
            break;
        }
        if (p.GetLength() <= restLength && EqualNoCase(p.GetString(), p.GetLength(), rest, p.GetLength())) {
            std::uint32_t offset = f.offset + p.GetLength();
            if (offset < targetLength && target[offset] == u'\\')
                ++offset;
            if (!push(child, offset))
                break;
        }
    }
    if (stack != local)
        kit::Free(stack);
    return found;
}

EInstallLog::FileIndex* EInstallLog::IndexFor(EDescription* node)
{
    for (FileIndex* i = m_indexes; i; i = i->next)
        if (i->Node() == node)
            return i;
    FileIndex* i = new FileIndex(node);
    if (!i)
        return nullptr;
    i->next = m_indexes;
    m_indexes = i;
    return i;
}

bool EInstallLog::AddFileRecord(EDescription* node, const char16_t* pwszName)
{
    if (!node)
        return false;
    const char16_t* text = pwszName ? pwszName : u"";
    EWideString name(text);
    if (name.GetLength() != kitStrLen(text))
        return false;  // no memory for the name
    FileIndex* index = IndexFor(node);
    bool indexed = index && (index->InSync() || index->Rebuild());
    if (indexed) {
        if (index->Contains(name))
            return true;
    } else {
        // Without memory for the index, the plain scan of the children.
        for (int i = 0, n = node->GetContentCount(); i < n; ++i) {
            EDescription* c = node->GetContentAt(i);
            const EWideString& p = PathOf(c);
            if (IsFileElement(c) && EqualNoCase(p.GetString(), p.GetLength(), name.GetString(), name.GetLength()))
                return true;
        }
    }
    // The element is complete before it joins the tree: a tag or path that came out short
    // (memory ran out) must never be written to the log.
    EDescription* file = new EDescription;
    if (!file)
        return false;
    file->SetTag(u"file");
    file->SetAttrString(kPath, name);
    const EWideString* stored = file->FindAttribute(kPath);
    const int count = node->GetContentCount();
    if (!IsFileElement(file) || !stored || stored->GetLength() != name.GetLength()) {
        delete file;
        return false;
    }
    node->AddContent(file);  // deletes the node when the child list cannot grow
    if (node->GetContentCount() != count + 1)
        return false;
    // An index that cannot take the record is left out of step and rebuilt next time.
    if (indexed && index->Insert(std::uint32_t(node->GetContentCount() - 1)))
        index->Mark();
    return true;
}

int EInstallLog::RemoveFileRecord(EDescription* node, const char16_t* pwszName)
{
    if (!node)
        return 0;
    const char16_t* name = pwszName ? pwszName : u"";
    const std::uint32_t length = kitStrLen(name);
    int removed = 0;
    for (int i = node->GetContentCount(); i-- > 0;) {
        EDescription* c = node->GetContentAt(i);
        const EWideString& p = PathOf(c);
        if (IsFileElement(c) && EqualNoCase(p.GetString(), p.GetLength(), name, length)) {
            node->DeleteContentAt(i);
            ++removed;
        }
    }
    // The indexes know children only by position: the next record rebuilds them.
    if (removed)
        DropIndexes();
    return removed;
}

EDescription* EInstallLog::AddDirectoryRecord(EDescription* node, const char16_t* pwszPath)
{
    if (!node)
        return nullptr;
    const char16_t* text = pwszPath ? pwszPath : u"";
    EWideString path(text);
    if (path.GetLength() != kitStrLen(text))
        return nullptr;
    // Complete before it joins the tree, as a file element is.
    EDescription* dir = new EDescription;
    if (!dir)
        return nullptr;
    dir->SetTag(u"directory");
    dir->SetAttrString(kPath, path);
    const EWideString* stored = dir->FindAttribute(kPath);
    if (dir->GetTag() != u"directory" || !stored || stored->GetLength() != path.GetLength()) {
        delete dir;
        return nullptr;
    }
    const int count = node->GetContentCount();
    node->AddContent(dir);
    return node->GetContentCount() == count + 1 ? dir : nullptr;
}
