// Reading and rewriting a version resource's tree (see versionblock.h for its layout).
#include "archive/versionblock.h"

#include <cstdint>
#include <memory>
#include <vector>

#include "kit/bytes.h"

namespace verblock {

namespace {

struct Node
{
    std::uint16_t type = 0;
    std::u16string key;
    std::string value;  // the value's bytes as stored
    std::uint16_t valueLength = 0;
    std::vector<Node> children;
};

std::size_t Align4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// Reads the node at `at`, which must end by `end`.
bool ReadNode(kit::ByteCursor& in, std::size_t at, std::size_t end, unsigned depth, Node* node)
{
    if (depth > kMaxDepth || !in.Fits(at, kHeaderBytes) || at + kHeaderBytes > end)
        return false;
    const std::size_t length = in.U16At(at);
    node->valueLength = in.U16At(at + 2);
    node->type = in.U16At(at + 4);
    if (length < kHeaderBytes || at + length > end || node->type > 1)
        return false;
    const std::size_t nodeEnd = at + length;
    std::size_t p = at + kHeaderBytes;
    for (;;) {
        if (p + 2 > nodeEnd)
            return false;
        const char16_t c = char16_t(in.U16At(p));
        p += 2;
        if (!c)
            break;
        node->key += c;
    }
    p = Align4(p);
    std::size_t valueBytes = node->type == 1 ? std::size_t(node->valueLength) * 2 : node->valueLength;
    if (p > nodeEnd)
        p = nodeEnd;  // a node with neither value nor children may end before its padding
    if (valueBytes > nodeEnd - p) {
        // Some writers count a text value's bytes, not its characters: it runs to the node's end.
        if (node->type != 1 || node->valueLength > nodeEnd - p)
            return false;
        valueBytes = nodeEnd - p;
    }
    const std::uint8_t* v = in.BytesAt(p, valueBytes);
    if (!v && valueBytes)
        return false;
    node->value.assign(reinterpret_cast<const char*>(v), valueBytes);
    p = Align4(p + valueBytes);
    while (p < nodeEnd) {
        node->children.emplace_back();
        if (!ReadNode(in, p, nodeEnd, depth + 1, &node->children.back()))
            return false;
        p = Align4(p + in.U16At(p));
    }
    return in.Ok();
}

void Put16(std::string* out, std::uint16_t v)
{
    std::uint8_t b[2];
    kit::StoreLE16(b, v);
    out->append(reinterpret_cast<const char*>(b), 2);
}

bool WriteNode(const Node& n, std::string* out)
{
    const std::size_t start = out->size();
    Put16(out, 0);
    Put16(out, n.valueLength);
    Put16(out, n.type);
    for (char16_t c : n.key)
        Put16(out, std::uint16_t(c));
    Put16(out, 0);
    out->resize(start + Align4(out->size() - start), '\0');
    out->append(n.value);
    for (const Node& c : n.children) {
        out->resize(start + Align4(out->size() - start), '\0');
        if (!WriteNode(c, out))
            return false;
    }
    const std::size_t length = out->size() - start;
    if (length > 0xFFFF)
        return false;
    kit::StoreLE16(&(*out)[start], std::uint16_t(length));
    return true;
}

// The value's characters without the final NUL.
std::u16string Text(const Node& n)
{
    std::u16string s;
    for (std::size_t i = 0; i + 1 < n.value.size(); i += 2) {
        const char16_t c = char16_t(kit::LoadLE16(&n.value[i]));
        if (!c)
            break;
        s += c;
    }
    return s;
}

unsigned Set(Node& n, const std::u16string& key, const std::u16string& word)
{
    unsigned changed = 0;
    if (n.type == 1 && n.key == key && n.children.empty()) {
        std::u16string text = Text(n);
        const std::size_t space = text.find_last_of(u' ');
        text = space == std::u16string::npos ? word : text.substr(0, space + 1) + word;
        n.value.clear();
        for (char16_t c : text)
            Put16(&n.value, std::uint16_t(c));
        Put16(&n.value, 0);
        n.valueLength = std::uint16_t(text.size() + 1);
        ++changed;
    }
    for (Node& c : n.children)
        changed += Set(c, key, word);
    return changed;
}

}  // namespace

bool SetStringWord(const std::string& block, const std::u16string& key, const std::u16string& word, std::string* out)
{
    kit::ByteCursor in(block.data(), block.size());
    Node root;
    if (block.size() < kHeaderBytes || !ReadNode(in, 0, block.size(), 0, &root) || word.size() > 256)
        return false;
    if (Set(root, key, word) == 0)
        return false;
    std::string bytes;
    if (!WriteNode(root, &bytes))
        return false;
    out->swap(bytes);
    return true;
}

}  // namespace verblock
