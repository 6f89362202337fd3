// The kit's byte fill and byte copy, with processor-dependent fast paths.
#pragma once

#include <cstddef>

extern "C" {
// Stores count copies of the low byte of value at destination.
void qslFillMemory(void* destination, int value, std::size_t count);
// Copies count bytes; the two ranges may overlap in either direction.
void qslMoveMemory(void* destination, const void* source, std::size_t count);
}
