// KLZ's model: the facts of the packet code (states, contexts, probability layout, distance
// slots) shared by the decoder in klz.cpp and the encoder in klz_encoder.cpp.
#pragma once

#include <cstdint>

#include "codec/klz.h"

namespace codec {
namespace klz {

constexpr int kProbBits = 11;
constexpr std::uint16_t kProbInit = 1u << (kProbBits - 1);
constexpr int kMoveBits = 5;
constexpr std::uint32_t kTop = 1u << 24;

constexpr int kStates = 12;
constexpr int kPosStates = 4;    // context of the low two bits of the position
constexpr int kLitContexts = 8;  // context of the previous byte's top three bits
constexpr std::uint32_t kMinLen = 2;
constexpr std::uint32_t kMaxLen = 273;
constexpr int kLenStates = 4;
constexpr int kEndSlotTree = 14;  // slots below take their footer bits through a model
constexpr int kAlignBits = 4;
constexpr std::uint32_t kFullDistances = 128;  // distances below the first slot of direct bits

// State after a packet: below 7 the last packet was a literal.
inline int AfterLiteral(int s) { return s < 4 ? 0 : s < 10 ? s - 3 : s - 6; }
inline int AfterMatch(int s) { return s < 7 ? 7 : 10; }
inline int AfterRep(int s) { return s < 7 ? 8 : 11; }
inline int AfterShortRep(int s) { return s < 7 ? 9 : 11; }

// Length context of a new match's distance slot.
inline std::uint32_t LenState(std::uint32_t len) { return len - kMinLen < kLenStates ? len - kMinLen : kLenStates - 1; }

struct LenModel
{
    std::uint16_t choice, choice2;
    std::uint16_t low[kPosStates][8], mid[kPosStates][8], high[256];
};

inline std::uint32_t SlotOf(std::uint32_t dist0)
{
    if (dist0 < 4)
        return dist0;
    int top = 31;
    while (!(dist0 >> top))
        --top;
    return static_cast<std::uint32_t>(top * 2) + ((dist0 >> (top - 1)) & 1);
}

}  // namespace klz

struct KlzDecoder::Model
{
    std::uint16_t isMatch[klz::kStates][klz::kPosStates];
    std::uint16_t isRep[klz::kStates], isRep0[klz::kStates], isRep1[klz::kStates], isRep2[klz::kStates];
    std::uint16_t isRep0Long[klz::kStates][klz::kPosStates];
    std::uint16_t lit[klz::kLitContexts][0x300];
    std::uint16_t slot[klz::kLenStates][64];
    std::uint16_t footers[klz::kEndSlotTree][32];
    std::uint16_t align[1 << klz::kAlignBits];
    klz::LenModel len, repLen;
    std::uint32_t rep[4];
    int state;

    void Reset()
    {
        std::uint16_t* p = &isMatch[0][0];
        std::uint16_t* end = reinterpret_cast<std::uint16_t*>(&rep[0]);
        for (; p < end; ++p)
            *p = klz::kProbInit;
        rep[0] = rep[1] = rep[2] = rep[3] = 0;
        state = 0;
    }
};

}  // namespace codec
