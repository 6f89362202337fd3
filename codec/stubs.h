// Allocation words through which the decoder streams take their buffers.
#pragma once

#include <cstddef>

extern "C" {
// Hold the C run time's malloc, realloc and free; the stream classes of the codec call them
// through these words so that the heap behind them can be exchanged.
extern void* (*qsl_stub_malloc)(std::size_t);
extern void* (*qsl_stub_relloc)(void*, std::size_t);
extern void (*qsl_stub_free)(void*);
}
