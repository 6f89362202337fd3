// The description tree: tagged nodes with sorted attributes, text and ordered children,
// read from and written to XML or the kit's escaped text form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "file/fileobject.h"
#include "file/streambuffer.h"
#include "description/xmlscan.h"
#include "kit/array.h"
#include "kit/string.h"

// A wide string read token by token: a position and two character sets over the codes
// 0-127 (delimiters and single-character tokens).
class EStreamWideString : public EWideString
{
    QSL_DECLARE_CLASS(EStreamWideString)
public:
    enum TokenKind
    {
        tokenWord = xmlscan::tokenWord,
        tokenSymbol = xmlscan::tokenSymbol,    // a run of delimiters
        tokenSingle = xmlscan::tokenSingle,    // one single-character token
    };

    EStreamWideString();

    std::uint32_t GetPosition() const { return m_position; }
    void SetPosition(std::uint32_t pos) { m_position = pos < m_length ? pos : m_length; }
    bool IsEnd() const { return m_position >= m_length; }
    // The code at the position, 0 at the end.
    char16_t Peek() const { return m_position < m_length ? m_ptr[m_position] : char16_t(0); }
    // Advances over codes 0-32; true when the end was reached.
    bool SkipSpace()
    {
        while (m_position < m_length && m_ptr[m_position] <= 32)
            ++m_position;
        return m_position >= m_length;
    }
    bool IsDelimiter(char16_t c) const { return m_sets.IsDelimiter(c); }
    bool IsSingleToken(char16_t c) const { return m_sets.IsSingle(c); }

    // Reads one token at the position into token (empty at the end); returns its kind.
    virtual int NextToken(EWideString& token);
    // Advances to the next c without consuming it (or to the end).
    virtual void SkipTo(char16_t c);

    int GetToken(EWideString& token)
    {
        SkipSpace();
        return NextToken(token);
    }
    // Skips space, then takes every code above 32 up to the next code of 32 or less.
    void GetWord(EWideString& word);
    // Skips to c, takes the text up to it and consumes c when it was found.
    void GetUntil(char16_t c, EWideString& text);
    // Skips space; consumes and returns the next code when it is in set, else 0.
    char16_t Match(const char16_t* set);
    char16_t Match(char16_t c)
    {
        SkipSpace();
        if (m_position < m_length && m_ptr[m_position] == c) {
            ++m_position;
            return c;
        }
        return 0;
    }

protected:
    // A cursor over the text at the position, and its position taken back.
    xmlscan::Cursor<char16_t> Cursor() const
    {
        xmlscan::Cursor<char16_t> c(GetString(), m_length, m_sets);
        c.pos = m_position;
        return c;
    }
    // Reads one token with the given word rule (see xmlscan::Cursor::NextToken).
    int ReadToken(EWideString& token, bool xmlNames);

    std::uint32_t m_position = 0;
    xmlscan::CharSets m_sets = xmlscan::kDefaultSets;  // delimiters and single-character tokens
};

// The attributes of one node, sorted by name in UTF-16 code units, held in one array of
// name/value pairs. The reader puts a node's pairs and the texts of its tag and pairs in the
// arena of the tree it reads (the texts attached as foreign buffers), so an element costs
// the heap no request of its own; a later change copies what it changes.
class EDescriptionAttributes
{
public:
    struct Entry
    {
        EWideString name;
        EWideString value;
    };

    EDescriptionAttributes() = default;
    ~EDescriptionAttributes() { DeleteAll(); }
    EDescriptionAttributes(const EDescriptionAttributes&) = delete;
    EDescriptionAttributes& operator=(const EDescriptionAttributes&) = delete;

    std::uint32_t GetSize() const { return m_size; }
    const EWideString& GetTagAt(std::uint32_t i) const { return m_entries[i].name; }
    const EWideString* GetValueAt(std::uint32_t i) const { return i < m_size ? &m_entries[i].value : nullptr; }
    // Position of the first name not less than name; *found tells whether it is equal.
    std::uint32_t Search(const char16_t* name, bool* found) const;
    // Replaces the value of an equal name, or inserts a copy of name; value is taken over
    // either way. False when memory ran out: nothing changed.
    bool Set(const EWideString& name, EWideString&& value);
    void DeleteAll();
    // Uses count constructed entries, sorted and unique, that live in memory the caller
    // keeps (the reader's arena); they are destroyed here but never freed.
    void Adopt(Entry* entries, std::uint32_t count);

private:
    Entry* m_entries = nullptr;
    std::uint32_t m_size = 0;
    std::uint32_t m_capacity = 0;
    bool m_borrowed = false;
};

// The memory of the nodes and texts that one read creates: pieces carved from chunks taken
// from the kit heap, never given back one by one; the node that was read into frees it whole
// when it is destroyed or read into again, after everything that points into it.
class EDescriptionArena
{
public:
    // An empty arena, or null when memory ran out.
    static EDescriptionArena* New();
    static void Delete(EDescriptionArena* arena);

    // n bytes aligned for a node or an attribute array, or null when memory ran out.
    void* Take(std::size_t n)
    {
        const std::size_t need = (n + 7) & ~std::size_t(7);
        if (need >= n && std::size_t(m_end - m_next) >= need) {
            void* p = m_next;
            m_next += need;
            return p;
        }
        return TakeNewChunk(need >= n ? need : 0);
    }
    // Gives back the end of the piece taken last, from end on (end lies in that piece).
    void Trim(const void* end)
    {
        const std::size_t used = std::size_t(static_cast<const char*>(end) - m_chunkStart);
        m_next = m_chunkStart + ((used + 7) & ~std::size_t(7));
    }

private:
    EDescriptionArena() = default;
    void* TakeNewChunk(std::size_t need);

    struct Chunk;
    Chunk* m_chunks = nullptr;     // the newest first
    char* m_chunkStart = nullptr;  // of the newest chunk's room
    char* m_next = nullptr;
    char* m_end = nullptr;
    std::size_t m_grow = 0;  // room of the next chunk
};

class EDescription : public QSLObject
{
    QSL_DECLARE_CLASS(EDescription)
public:
    enum Format
    {
        formatXml = 0,
        formatEscaped = 1,
        formatXmlDocument = 2,
    };

    typedef EDescriptionAttributes EAttributeArray;

    // The stream the reader scans: words also run over '-', '.' and ':', and in the
    // escaped format a backslash hides the next code from a skip to a quote.
    class EStreamXMLString : public EStreamWideString
    {
        QSL_DECLARE_CLASS(EStreamXMLString)
    public:
        int NextToken(EWideString& token) override;
        void SkipTo(char16_t c) override;
        void SetEscaped(bool escaped) { m_escaped = escaped; }

    private:
        bool m_escaped = false;
    };

    EDescription() = default;
    // Destroys the whole subtree without recursion, whatever its depth.
    ~EDescription() override;
    // Nodes come from the kit heap, or from the arena of the tree being read; delete gives
    // heap memory back and leaves arena memory to its arena.
    static void* operator new(std::size_t n) noexcept;
    static void operator delete(void* p) noexcept;
    EDescription(const EDescription&) = delete;
    EDescription& operator=(const EDescription&) = delete;

    // A new node for the reader or a caller to fill; the reader's own nodes of this type come
    // from the arena of the tree it reads.
    virtual EDescription* CreateDescription();
    virtual int OnError(const char* pszMessage);
    virtual int OnWarning(const char* pszMessage);
    virtual int GetAttrInteger(const char16_t* pwszName, int nDefault);
    virtual int GetAttrHex(const char16_t* pwszName, int nDefault);
    virtual double GetAttrReal(const char16_t* pwszName, double rDefault);
    virtual EWideString GetAttrString(const char16_t* pwszName, const char16_t* pwszDefault);
    virtual void SetAttrInteger(const char16_t* pwszName, int nValue);
    virtual void SetAttrHex(const char16_t* pwszName, std::uint32_t nValue);
    virtual void SetAttrReal(const char16_t* pwszName, double rValue);
    virtual void SetAttrString(const char16_t* pwszName, const char16_t* pwszValue);

    EDescription* GetParent() const { return m_parent; }
    const EWideString& GetTag() const { return m_tag; }
    void SetTag(const char16_t* pwszTag) { m_tag = pwszTag; }
    const EWideString& GetText() const { return m_text; }
    void SetText(const char16_t* pwszText) { m_text = pwszText; }
    bool IsTextNode() const { return m_tag.IsEmpty() && m_children.GetSize() == 0; }

    int GetContentCount() const { return int(m_children.GetSize()); }
    EDescription* GetContentAt(int index) const
    {
        return index < 0 ? nullptr : static_cast<EDescription*>(m_children.GetAt(std::uint32_t(index)));
    }
    // The first child at or after start whose tag equals tag without regard to ASCII case
    // (a null tag finds the first child with an empty tag); *next receives its index + 1,
    // or -1 when there is none.
    EDescription* FindContent(int start, const char16_t* pwszTag, int* next = nullptr) const;
    // Adopts node as the last child. False when the children cannot grow: node is then
    // destroyed (it was handed over either way).
    bool AddContent(EDescription* node);
    // Destroys every child (and its subtree).
    void RemoveAllContents();

    std::uint32_t GetAttributeCount() const { return m_attributes.GetSize(); }
    const EWideString& GetAttributeName(std::uint32_t i) const { return m_attributes.GetTagAt(i); }
    const EWideString* GetAttributeValue(std::uint32_t i) const { return m_attributes.GetValueAt(i); }
    // The value of an attribute, or null when it is missing; no allocation.
    const EWideString* FindAttribute(const char16_t* pwszName) const;
    // Stores value (taken over) under name, replacing an existing value.
    void SetAttribute(const EWideString& name, EWideString* value);
    void RemoveAllAttributes() { m_attributes.DeleteAll(); }

    // Parses the buffer's bytes (the buffer is emptied) into this node: 0, 1 for a
    // structural error, or the status of an invalid encoding number.
    QSLStatus ReadDescription(EStreamBuffer& buffer, int format, int defaultEncoding);
    // Writes this node and its subtree as text at the file's position; 0, or 1 when any
    // part of it could not be written (a short write, or memory ran out).
    QSLStatus WriteDescription(QSLFileObject& file, int indent, int format, int encoding);

protected:
    EDescription* m_parent = nullptr;
    EWideString m_tag;
    EWideString m_text;
    EAttributeArray m_attributes;
    EObjArray m_children;
    // The arena of the subtree read into this node, freed after the subtree; and, only while
    // the reader asks this node for a child, the arena that CreateDescription takes it from.
    EDescriptionArena* m_arena = nullptr;
    EDescriptionArena* m_createIn = nullptr;

    template <class Unit>
    friend class EDescriptionParser;

private:
    // Frees the arena of the previous read (the subtree that used it is gone) and starts
    // an empty one; false when memory ran out.
    bool RenewArena();
};

// Texts of the writer, exposed for their own tests.
// XML escaping: markup characters as entities, codes 0-32 as decimal references; with
// indent >= 0 a line break and indent tabs follow a line feed that is not the last.
// Both return false when out could not hold all of it.
bool EscapeXml(const EWideString& text, int indent, EWideString& out);
// Escaped-format escaping of attribute values.
bool EscapeText(const EWideString& text, EWideString& out);
