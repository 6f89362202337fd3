// Conversion between narrow text in the system's ANSI code page (932) and UTF-16 or UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// Converts n bytes (n < 0: up to and including the terminating zero) to UTF-16.
// With dst null only measures. Returns the number of units written or needed, 0 on failure.
// Bytes that do not form a character become U+30FB, as the system does for code page 932.
int AnsiToWide(const char* src, int n, char16_t* dst, int cap);

// Converts n units (n < 0: up to and including the terminating zero) to the ANSI code page.
// With dst null only measures. A character that the code page cannot express becomes '?'
// and sets *lossy when lossy is given.
int WideToAnsi(const char16_t* src, int n, char* dst, int cap, bool* lossy = nullptr);

// The same between narrow text and UTF-8 (host paths, the terminal), through UTF-16: n bytes
// of narrow text as UTF-8, empty when they cannot be converted; UTF-8 as narrow text, a
// character without a code page 932 form becoming '?' and setting *lossy when given.
// ASCII text, the same in all three, is taken as it is.
std::string AnsiToUtf8(const char* s, std::size_t n);
inline std::string AnsiToUtf8(const std::string& s) { return AnsiToUtf8(s.data(), s.size()); }
std::string Utf8ToAnsi(const std::string& s, bool* lossy = nullptr);

// Narrow text up to its terminating zero as UTF-16; empty for null, or when it cannot be
// converted.
std::u16string AnsiToUtf16(const char* text);

}  // namespace plat
