// Float sorting in IEEE total order: the ordered key, the radix sort shared with
// the quantile sketch and the sort of a categorical column's values.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <vector>

namespace kelvara::data {

// A key whose unsigned order is the IEEE total order of the float:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
inline std::uint32_t ordered_key(float v) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

inline float from_ordered_key(std::uint32_t key) {
  return std::bit_cast<float>((key & 0x80000000u) ? (key & 0x7FFFFFFFu) : ~key);
}

inline bool total_less(float a, float b) { return ordered_key(a) < ordered_key(b); }

// Counters of the three radix digits (11, 11 and 10 bits).
inline constexpr std::size_t kRadixBuckets = 2048;
inline constexpr std::size_t kRadixCounters = 3 * kRadixBuckets;

// Element counts up to this bound fit the 32-bit radix counters.
inline constexpr std::uint64_t kRadixMaxLen = 0xFFFFFFFFull;

// Stable least-significant-digit radix sort on key(element); `scratch` and
// `counters` are reused buffers. A digit on which every element falls into one
// bucket is skipped. The sorted data always end in `data` (the vectors are
// swapped when the last pass wrote into `scratch`). Requires data.size() <= kRadixMaxLen.
template <class T, class KeyFn>
void radix_sort(std::vector<T>& data, std::vector<T>& scratch, std::vector<std::uint32_t>& counters, KeyFn key) {
  const std::size_t n = data.size();
  if (n < 2) return;
  counters.assign(kRadixCounters, 0);
  std::uint32_t* hist = counters.data();
  for (const T& x : data) {
    const std::uint32_t k = key(x);
    ++hist[k & 0x7FFu];
    ++hist[kRadixBuckets + ((k >> 11) & 0x7FFu)];
    ++hist[2 * kRadixBuckets + (k >> 22)];
  }
  scratch.resize(n);
  T* src = data.data();
  T* dst = scratch.data();
  bool swapped = false;
  constexpr std::array<unsigned, 3> shifts{0, 11, 22};
  constexpr std::array<std::uint32_t, 3> masks{0x7FFu, 0x7FFu, 0x3FFu};
  for (int d = 0; d < 3; ++d) {
    std::uint32_t* h = hist + d * kRadixBuckets;
    const unsigned shift = shifts[d];
    const std::uint32_t mask = masks[d];
    if (h[(key(src[0]) >> shift) & mask] == n) continue;
    std::uint32_t sum = 0;
    for (std::size_t b = 0; b <= mask; ++b) {
      const std::uint32_t c = h[b];
      h[b] = sum;
      sum += c;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const T& x = src[i];
      dst[h[(key(x) >> shift) & mask]++] = x;
    }
    std::swap(src, dst);
    swapped = !swapped;
  }
  if (swapped) data.swap(scratch);
}

// Insertion sort by a strict order; used for short runs where it beats everything.
template <class T, class Less>
void insertion_sort(T* first, T* last, Less less) {
  for (T* i = first + (first != last); i < last; ++i) {
    T x = *i;
    T* j = i;
    while (j > first && less(x, *(j - 1))) {
      *j = *(j - 1);
      --j;
    }
    *j = x;
  }
}

// Buffers reused by `sort_values` from call to call.
struct SortScratch {
  std::vector<float> buffer;
  std::vector<std::uint32_t> counters;
};

// Sorts the values in IEEE total order; every size path yields the same order.
void sort_values(std::vector<float>& values, SortScratch& scratch);

}  // namespace kelvara::data
