/*
 * Sorts floats in IEEE total order, choosing insertion sort for short inputs, std::sort for
 * mid-sized ones, the radix sort up to the 32-bit counter bound and std::stable_sort beyond it.
 */
#include "data/sort.hpp"

namespace kelvara::data {

void sort_values(std::vector<float>& values, SortScratch& scratch) {
  const std::size_t n = values.size();
  const auto less = [](float a, float b) { return ordered_key(a) < ordered_key(b); };
  if (n < 2) return;
  if (n <= 20) {
    insertion_sort(values.data(), values.data() + n, less);
  } else if (n < 2048) {
    std::sort(values.begin(), values.end(), less);
  } else if (n <= kRadixMaxLen) {
    // The radix path reuses scratch.buffer and scratch.counters, and its result always ends up in
    // values.
    radix_sort(values, scratch.buffer, scratch.counters, [](float v) { return ordered_key(v); });
  } else {
    std::stable_sort(values.begin(), values.end(), less);
  }
}

}  // namespace kelvara::data
