// The generated JIS tables shared by the kit's text encodings (see tools/gen_jis_tables.py).
#pragma once

#include <cstdint>

namespace jis {

// JIS code -> UTF-16, indexed by the code's high byte, then its low byte; 0 = no character.
// Absent rows point to a row of zeros, so every code may be looked up directly.
extern const char16_t* const g_decodeRows[256];
// UTF-16 unit -> JIS code (0x80-0xFF a single byte, above 0xFF row and cell); 0 = none.
extern const std::uint16_t* const g_encodeRows[256];

inline char16_t Decode(unsigned code) { return g_decodeRows[(code >> 8) & 0xFF][code & 0xFF]; }
inline std::uint16_t Encode(char16_t unit) { return g_encodeRows[unit >> 8][unit & 0xFF]; }

}  // namespace jis
