// Sanitizer support of the kit heaps: poisoned headers and free memory in sanitized builds.
//
// With LUMI_SANITIZE the heap poisons block headers and free payloads through the
// AddressSanitizer interface, so that overflows and use after release inside kit objects
// are still reported. The heap's own code reads headers and therefore runs without
// address checks (HEAP_INTERNAL). Its segments come from mmap, which the leak checker
// does not scan; they are registered as root regions so that C-runtime memory referenced
// only from kit objects is not reported as leaked.
#pragma once

#include <cstddef>

#if defined(LUMI_SANITIZE) && !defined(_WIN32)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#define HEAP_INTERNAL __attribute__((no_sanitize("address")))
namespace kit {
namespace heap {
inline void Poison(const void* p, std::size_t n) { __asan_poison_memory_region(p, n); }
inline void Unpoison(const void* p, std::size_t n) { __asan_unpoison_memory_region(p, n); }
inline void RegisterRoot(const void* p, std::size_t n) { __lsan_register_root_region(p, n); }
inline void UnregisterRoot(const void* p, std::size_t n) { __lsan_unregister_root_region(p, n); }
}  // namespace heap
}  // namespace kit
#else
#define HEAP_INTERNAL
namespace kit {
namespace heap {
inline void Poison(const void*, std::size_t) {}
inline void Unpoison(const void*, std::size_t) {}
inline void RegisterRoot(const void*, std::size_t) {}
inline void UnregisterRoot(const void*, std::size_t) {}
}  // namespace heap
}  // namespace kit
#endif
