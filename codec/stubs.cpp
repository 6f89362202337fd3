// Definition of the stream allocation words, bound to the C run time.
#include "codec/stubs.h"

#include <cstdlib>

extern "C" {
void* (*qsl_stub_malloc)(std::size_t) = std::malloc;
void* (*qsl_stub_relloc)(void*, std::size_t) = std::realloc;
void (*qsl_stub_free)(void*) = std::free;
}
