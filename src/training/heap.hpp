// Handing the heap's free pages back to the system between training's set-up
// and its rounds. Binning frees its sketches and cut buffers before the first
// tree, but glibc keeps freed pages in the arenas of the threads that used
// them, where the rounds' allocations (made on other threads) rarely land: the
// resident set then holds both (Higgs-like data, 8 threads: 5 MB of a 177 MB
// peak).
#pragma once

#include <cstddef>  // defines __GLIBC__ on glibc
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelvara::training {

inline void release_free_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace kelvara::training
