// The replaced global allocation functions behind AllocationProbe. They
// allocate with malloc (and aligned_alloc) and free with free, so sanitizers
// see matching pairs.
#include "alloc_failure.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// While false, `allocate` neither counts nor fails, so allocations made outside a probe's lifetime
// go straight to malloc.
std::atomic<bool> counting{false};
std::atomic<std::int64_t> allocations{0};
// -1 matches no count, since counting restarts at 0 and only goes up.
std::atomic<std::int64_t> fail_at{-1};
std::atomic<bool> fired{false};

void* allocate(std::size_t size, std::size_t alignment) {
  if (counting.load(std::memory_order_relaxed)) {
    // fetch_add returns the value before the increment, so the first allocation after the probe
    // starts is number 0, and each allocation on any thread gets its own number, letting only one
    // of them match `fail_at`. The one made to fail is counted too.
    const std::int64_t n = allocations.fetch_add(1, std::memory_order_relaxed);
    if (n == fail_at.load(std::memory_order_relaxed)) {
      fired.store(true, std::memory_order_relaxed);
      throw std::bad_alloc();
    }
  }
  // malloc(0) may return null, which the check below would take as failure; one byte gives a real
  // pointer.
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment: size 100 at alignment 64
    // becomes 128.
    p = std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  }
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// Alignment 0 always takes the malloc branch.
void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
// The non-throwing forms too, so that no pair mixes this allocator with another.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, 0);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return allocate(size, static_cast<std::size_t>(a));
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t& t) noexcept {
  return operator new(size, a, t);
}
// Every form frees with free, which releases memory from both malloc and aligned_alloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace kelvara::testing {

AllocationProbe::AllocationProbe() : AllocationProbe(-1) {}

// The counter, flag and target are reset before counting is switched on, so no allocation is
// counted or failed against the previous probe's state.
AllocationProbe::AllocationProbe(std::int64_t at) {
  allocations.store(0);
  fired.store(false);
  fail_at.store(at);
  counting.store(true);
}

AllocationProbe::~AllocationProbe() {
  counting.store(false);
  fail_at.store(-1);
}

// Includes the allocation that was made to throw.
std::int64_t AllocationProbe::count() const { return allocations.load(); }
bool AllocationProbe::failed() const { return fired.load(); }

}  // namespace kelvara::testing
