// The object root: class records, kind tests and allocation in the kit heap.
#include "kit/object.h"

#include "kit/memory.h"

const QSLClassInfo QSLObject::classInfo = { "QSLObject", nullptr, nullptr };

QSLObject::~QSLObject() = default;

const QSLClassInfo* QSLObject::GetClassInfo() const { return &classInfo; }

const char* QSLObject::GetClassName() const { return GetClassInfo()->pszClassName; }

bool QSLObject::IsKindOf(const QSLClassInfo* pClass) const
{
    for (const QSLClassInfo* p = GetClassInfo(); p; p = p->pBaseClass)
        if (p == pClass)
            return true;
    return false;
}

QSLObject* QSLObject::DynamicCast(const QSLClassInfo* pClass)
{
    return IsKindOf(pClass) ? this : nullptr;
}

void* QSLObject::operator new(std::size_t n) noexcept { return kit::Allocate(n); }

void QSLObject::operator delete(void* p) noexcept { kit::Free(p); }

void* QSLObject::operator new[](std::size_t n) noexcept { return kit::Allocate(n); }

void QSLObject::operator delete[](void* p) noexcept { kit::Free(p); }
