// The version resource of a PE image (RT_VERSION): its tree of named nodes read with every
// length checked, one string value changed, and the tree written back.
#pragma once

#include <string>

namespace verblock {

// Layout of one node, all little-endian, each node starting on a 4-byte boundary of the
// block: u16 length (the node with its children), u16 value length (characters for a text
// value, bytes for a binary one), u16 type (1 text, 0 binary), the key as UTF-16 ending
// with a NUL, padding to 4, the value, padding to 4, then the children.
constexpr unsigned kHeaderBytes = 6;
constexpr unsigned kMaxDepth = 8;

// Sets the last word (after the last space) of the text value of every node named key to
// word; a value without a space is replaced whole. False when the block does not read
// (*out is then unchanged) or no node has that key.
bool SetStringWord(const std::string& block, const std::u16string& key, const std::u16string& word, std::string* out);

}  // namespace verblock
