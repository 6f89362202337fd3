// Root of every kit class: run-time class records, dynamic casts and kit-heap allocation.
#pragma once

#include <cstddef>
#include <cstdint>

// One static record per class; records are compared by address.
struct QSLClassInfo
{
    const char* pszClassName;
    const QSLClassInfo* pBaseClass;  // null for QSLObject
    const void* pReserved;           // always null
};

class QSLObject
{
public:
    static const QSLClassInfo classInfo;

    QSLObject() = default;
    virtual ~QSLObject();
    virtual const QSLClassInfo* GetClassInfo() const;
    virtual const char* GetClassName() const;
    virtual bool IsKindOf(const QSLClassInfo* pClass) const;
    virtual QSLObject* DynamicCast(const QSLClassInfo* pClass);

    // Kit objects live in the global kit heap. Allocation never throws: when memory runs
    // out, new yields null (no constructor runs) and the caller checks it.
    static void* operator new(std::size_t n) noexcept;
    static void operator delete(void* p) noexcept;
    static void* operator new[](std::size_t n) noexcept;
    static void operator delete[](void* p) noexcept;
};

// Declares the class record and its accessor inside a class body:
//   class ERawFile : public QSLFileObject { QSL_DECLARE_CLASS(ERawFile) ... };
#define QSL_DECLARE_CLASS(cls)                                          \
public:                                                                 \
    static const QSLClassInfo classInfo;                                \
    const QSLClassInfo* GetClassInfo() const override { return &classInfo; }

// Defines the record in one source file: QSL_IMPLEMENT_CLASS(ERawFile, QSLFileObject, "ERawFile")
#define QSL_IMPLEMENT_CLASS(cls, base, name) \
    const QSLClassInfo cls::classInfo = { name, &base::classInfo, nullptr };

// The object seen as class T, or null.
template <class T>
inline T* qsl_cast(QSLObject* p)
{
    return p ? static_cast<T*>(p->DynamicCast(&T::classInfo)) : nullptr;
}
