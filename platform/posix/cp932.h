// Code page 932 from tables built into the program, for systems without iconv's CP932 module
// (a statically linked lumipatch): the same mapping as glibc's converter, character by character.
#pragma once

#include <cstddef>

namespace plat {
namespace cp932 {

// Decodes the character at s (n > 0 bytes left): sets *unit and returns the bytes it takes
// (1 or 2), or returns 0 when the byte at s starts no character.
std::size_t DecodeChar(const unsigned char* s, std::size_t n, char16_t* unit);

// Encodes one UTF-16 unit into out: returns 1 or 2 bytes, 0 when the code page has no form.
std::size_t EncodeUnit(char16_t unit, unsigned char out[2]);

// plat::AnsiToWide and plat::WideToAnsi over these tables (same contract; the built-in path
// of those functions, callable on its own to compare it with iconv's).
int AnsiToWideBuiltin(const char* src, int n, char16_t* dst, int cap);
int WideToAnsiBuiltin(const char16_t* src, int n, char* dst, int cap, bool* lossy = nullptr);

}  // namespace cp932
}  // namespace plat
