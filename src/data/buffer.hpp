// Vectors for large buffers that are written in full right after they are
// sized: growing one leaves the new elements uninitialised, so the pages are
// first touched by the (parallel) writers instead of a serial zero fill.
// Buffers of 4 MiB and more are aligned to 2 MiB and offered to the kernel for
// huge pages: the histogram and partition walks read them at scattered rows,
// where 4 KiB pages cost a page walk per row.
#pragma once

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace kelvara::data {

inline constexpr std::size_t kHugePage = std::size_t{1} << 21;

// Asks for transparent huge pages over the whole 2 MiB pages of a fresh
// buffer: faulting in a large buffer page by page costs more than filling it.
// Only a hint; nothing depends on it being taken.
inline void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  static_assert(std::is_trivially_default_constructible_v<T>);
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  static constexpr std::size_t kHugeFrom = std::size_t{1} << 22;

  DefaultInitAllocator() = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (!huge(n)) return std::allocator<T>::allocate(n);
    const std::size_t bytes = rounded(n);
    void* p = ::operator new(bytes, std::align_val_t{kHugePage});
    advise_huge_pages(p, bytes);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (!huge(n)) return std::allocator<T>::deallocate(p, n);
    ::operator delete(p, rounded(n), std::align_val_t{kHugePage});
  }

  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }

 private:
  static bool huge(std::size_t n) { return n >= kHugeFrom / sizeof(T); }
  // Whole huge pages, so no other allocation shares the last one.
  static std::size_t rounded(std::size_t n) { return (n * sizeof(T) + kHugePage - 1) / kHugePage * kHugePage; }
};

template <class T>
using OverwriteVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace kelvara::data
