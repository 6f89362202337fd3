// Conversion between narrow text in the system's ANSI code page (932) and UTF-16.
#pragma once

#include <cstdint>

namespace plat {

// Converts n bytes (n < 0: up to and including the terminating zero) to UTF-16.
// With dst null only measures. Returns the number of units written or needed, 0 on failure.
// Bytes that do not form a character become U+30FB, as the system does for code page 932.
int AnsiToWide(const char* src, int n, char16_t* dst, int cap);

// Converts n units (n < 0: up to and including the terminating zero) to the ANSI code page.
// With dst null only measures. A character that the code page cannot express becomes '?'
// and sets *lossy when lossy is given.
int WideToAnsi(const char16_t* src, int n, char* dst, int cap, bool* lossy = nullptr);

}  // namespace plat
