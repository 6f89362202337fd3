// Tree comparison and in-memory read/write of description trees for the XML and install
// log targets.
#pragma once

#include <vector>

#include "description/description.h"
#include "file/memoryfile.h"
#include "file/streambuffer.h"

namespace fuzz {

// Reads bytes as a description in format, with the default encoding.
inline QSLStatus ReadTree(EDescription& tree, const void* bytes, std::uint32_t n, int format, int encoding)
{
    EStreamBuffer buffer;
    if (n && !buffer.Write(bytes, n))
        return eslErrGeneral;
    return tree.ReadDescription(buffer, format, encoding);
}

// Tag, text, attributes and children equal, the whole subtree (explicit stack: trees can be
// deep).
inline bool SameTree(const EDescription& a, const EDescription& b)
{
    std::vector<std::pair<const EDescription*, const EDescription*>> work{{&a, &b}};
    while (!work.empty()) {
        const EDescription* x = work.back().first;
        const EDescription* y = work.back().second;
        work.pop_back();
        if (x->GetTag() != y->GetTag() || x->GetText() != y->GetText() ||
            x->GetAttributeCount() != y->GetAttributeCount() || x->GetContentCount() != y->GetContentCount())
            return false;
        for (std::uint32_t i = 0; i < x->GetAttributeCount(); ++i)
            if (x->GetAttributeName(i) != y->GetAttributeName(i) || *x->GetAttributeValue(i) != *y->GetAttributeValue(i))
                return false;
        for (int i = 0; i < x->GetContentCount(); ++i)
            work.push_back({x->GetContentAt(i), y->GetContentAt(i)});
    }
    return true;
}

}  // namespace fuzz
