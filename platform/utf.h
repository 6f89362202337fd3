// UTF-8 <-> UTF-16 for host text (command lines, host file names), on every system.
#pragma once

#include <string>

namespace plat {

// Surrogate pairs become one four-byte sequence.
std::string Utf16ToUtf8(const std::u16string& w);
// Strict: true when s is well-formed UTF-8 (shortest forms, no surrogates, at most U+10FFFF).
bool IsUtf8(const std::string& s);
// Lenient: a malformed sequence never stops the conversion.
std::u16string Utf8ToUtf16(const std::string& s);

}  // namespace plat
