// Pieces of help and error texts that are built from tables rather than written out: word
// wrapping and lists.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace lumi {

// The words of text (split at spaces) in lines of at most width characters, each line ending
// in a newline; a word longer than width stands on a line of its own.
std::string Wrap(const std::string& text, std::size_t width = 80);
// The items joined with ", ", the last two with lastSeparator: "a", "a and b", "a, b and c".
std::string JoinList(const std::vector<std::string>& items, const char* lastSeparator = " and ");
// The names of the encode types pack can write (not those needing a base), raw first, as the
// table lists them.
std::vector<std::string> EncodeTypeNames();

}  // namespace lumi
