// Kit arrays: pointer arrays, owning object arrays and tag-sorted arrays.
#pragma once

#include <cstdint>

#include "kit/object.h"
#include "kit/string.h"

// A growable array of pointers. Growing to n elements beyond the capacity reserves
// n - (n mod step) + step elements, the step being the growth step or, when that is 0,
// half the current count (at least 1). New slots are null.
class EPtrArray : public QSLObject
{
    QSL_DECLARE_CLASS(EPtrArray)
public:
    EPtrArray() = default;
    ~EPtrArray() override;
    EPtrArray(const EPtrArray&) = delete;
    EPtrArray& operator=(const EPtrArray&) = delete;

    std::uint32_t GetSize() const { return m_length; }
    std::uint32_t GetCapacity() const { return m_capacity; }
    void SetGrowStep(std::uint32_t step) { m_growStep = step; }
    void* GetAt(std::uint32_t i) const { return i < m_length ? m_ptr[i] : nullptr; }
    void* const* GetData() const { return m_ptr; }

    // Reserves room for n elements without changing the count.
    bool Reserve(std::uint32_t n);
    // Sets the count; new slots are null. Shrinking only forgets the pointers.
    bool SetSize(std::uint32_t n);
    // Replaces slot i (extending with nulls when i is beyond the end).
    virtual bool SetAt(std::uint32_t i, void* p);
    bool Add(void* p) { return InsertAt(m_length, p); }
    // Inserts before slot i; beyond the end first extends with nulls.
    bool InsertAt(std::uint32_t i, void* p);
    // Removes n slots from i, shifting the tail down; returns the first removed pointer.
    void* RemoveAt(std::uint32_t i, std::uint32_t n = 1);
    void RemoveAll();

protected:
    bool Grow(std::uint32_t n);

    void** m_ptr = nullptr;
    std::uint32_t m_length = 0;
    std::uint32_t m_capacity = 0;
    std::uint32_t m_growStep = 0;
};

// An array that owns its objects: replacing deletes the old element, destruction deletes
// every element from the last to the first.
class EPtrObjArray : public EPtrArray
{
    QSL_DECLARE_CLASS(EPtrObjArray)
public:
    EPtrObjArray() = default;
    ~EPtrObjArray() override;

    QSLObject* GetObjAt(std::uint32_t i) const { return static_cast<QSLObject*>(GetAt(i)); }
    bool SetAt(std::uint32_t i, void* p) override;
    // Deletes the n elements from i.
    void DeleteAt(std::uint32_t i, std::uint32_t n = 1);
    // Removes element i from the array without deleting it.
    QSLObject* DetachAt(std::uint32_t i) { return static_cast<QSLObject*>(RemoveAt(i)); }
    void DeleteAll();
};

class EObjArray : public EPtrObjArray
{
    QSL_DECLARE_CLASS(EObjArray)
};

// A tag held by value and an owned value.
template <class Tag, class Value>
class ETaggedElement : public QSLObject
{
public:
    ETaggedElement(const Tag& tag, Value* value) : m_tag(tag), m_value(value) {}
    ~ETaggedElement() override { delete m_value; }
    ETaggedElement(const ETaggedElement&) = delete;
    ETaggedElement& operator=(const ETaggedElement&) = delete;

    const Tag& GetTag() const { return m_tag; }
    Value* GetValue() const { return m_value; }
    // Replaces (and deletes) the value.
    void SetValue(Value* v)
    {
        if (v != m_value) {
            delete m_value;
            m_value = v;
        }
    }
    Value* DetachValue()
    {
        Value* v = m_value;
        m_value = nullptr;
        return v;
    }

    Tag m_tag;
    Value* m_value;
};

// Whether a copied tag came out whole: string tags compare lengths (a copy made while the
// heap had no memory is empty); other tags are copied without allocating.
template <class Tag>
inline auto kitTagIntact(const Tag& copy, const Tag& original, int) -> decltype(copy.GetLength() == original.GetLength())
{
    return copy.GetLength() == original.GetLength();
}
template <class Tag>
inline bool kitTagIntact(const Tag&, const Tag&, long)
{
    return true;
}

// Elements kept in ascending order of Tag::CompareTag (a negative, zero or positive int).
// Lookup is a binary search with midpoint (low + high) / 2.
template <class Tag, class Value>
class ETagSortArray : public EObjArray
{
public:
    typedef ETaggedElement<Tag, Value> Element;

    Element* GetElement(std::uint32_t i) const { return static_cast<Element*>(GetAt(i)); }
    const Tag& GetTagAt(std::uint32_t i) const { return GetElement(i)->GetTag(); }
    Value* GetValueAt(std::uint32_t i) const { return GetElement(i)->GetValue(); }

    // Position of the first element whose tag is not less than tag; *found tells whether
    // it compares equal.
    std::uint32_t SearchIndex(const Tag& tag, bool* found = nullptr) const
    {
        std::uint32_t low = 0, high = m_length;
        while (low < high) {
            std::uint32_t mid = low + (high - low) / 2;
            if (GetTagAt(mid).CompareTag(tag) < 0)
                low = mid + 1;
            else
                high = mid;
        }
        if (found)
            *found = low < m_length && GetTagAt(low).CompareTag(tag) == 0;
        return low;
    }
    // The value of an element whose tag equals tag, or null.
    Value* Find(const Tag& tag) const
    {
        std::uint32_t low = 0, high = m_length;
        while (low < high) {
            std::uint32_t mid = low + (high - low) / 2;
            int c = GetTagAt(mid).CompareTag(tag);
            if (c == 0)
                return GetValueAt(mid);
            if (c < 0)
                low = mid + 1;
            else
                high = mid;
        }
        return nullptr;
    }
    // Inserts at the search position: a new element goes before existing equal tags.
    // The array takes the value; on failure (memory) the value is deleted.
    bool Add(const Tag& tag, Value* value) { return Insert(SearchIndex(tag), tag, value); }
    // Appends without searching; the caller guarantees the order.
    bool AddLast(const Tag& tag, Value* value) { return Insert(m_length, tag, value); }
    // Replaces the value of an equal tag, or inserts; a null value is refused.
    bool SetTag(const Tag& tag, Value* value)
    {
        if (!value)
            return false;
        bool found = false;
        std::uint32_t i = SearchIndex(tag, &found);
        if (found) {
            GetElement(i)->SetValue(value);
            return true;
        }
        return Insert(i, tag, value);
    }

private:
    // An element whose tag copy came out short (the heap failed) is never stored.
    bool Insert(std::uint32_t i, const Tag& tag, Value* value)
    {
        Element* e = new Element(tag, value);
        if (!e) {
            delete value;
            return false;
        }
        if (!kitTagIntact(e->GetTag(), tag, 0) || !InsertAt(i, e)) {
            delete e;
            return false;
        }
        return true;
    }
};

// A wide-string tag ordered by exact UTF-16 code units.
class EWStrTag : public EWideString
{
public:
    using EWideString::EWideString;
    EWStrTag() = default;
    EWStrTag(const EWideString& s) : EWideString(s) {}
    int CompareTag(const EWStrTag& other) const { return Compare(other.GetString()); }
};

template <class Value>
class EWStrTagArray : public ETagSortArray<EWStrTag, Value>
{
};
