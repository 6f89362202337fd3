// Build settings of the entry ciphers; the archive writer and reader must agree on every one.
#pragma once

#include <cstdint>

namespace codec {

// BSHF: the password used when an entry is opened with none, and the byte that extends a
// short password before the key bytes are derived from it.
constexpr char kBshfDefaultPassword[] = "Q";
constexpr std::uint8_t kBshfExtensionByte = 0x1B;

// Crypt32 key schedule: starting multiplier of the key fold, then the multiplier's step and
// increment applied after each pass over the password.
constexpr std::uint8_t kCrypt32StartMultiplier = 0x6D;
constexpr std::uint8_t kCrypt32MultiplierStep = 0xA5;
constexpr std::uint8_t kCrypt32MultiplierIncrement = 0x3B;

}  // namespace codec
