/*
 * Sorts keyed positions by descending key, stably. Small inputs, or a pool with at most one
 * thread, take one std::stable_sort. Larger inputs sort fixed runs in parallel, then merge
 * neighbouring runs pairwise in rounds that swap between the vector and a scratch buffer. Both
 * paths give the same order. argsort_desc forwards its values to argsort_desc_by through an
 * index-to-value lambda.
 */
#include "metric/argsort.hpp"

#include <algorithm>

#include "pool/pool.hpp"

namespace kelvara::metric {
namespace {

// Inputs below this size stay on the sequential path, where the parallel split would cost more
// than it saves.
constexpr std::size_t kParallelFrom = 32768;
constexpr std::size_t kRun = 2000;

// A strictly greater key comes first; equal keys come before neither, so the stable algorithms
// keep their input order.
bool before(const KeyedPosition& a, const KeyedPosition& b) { return a.key > b.key; }

}  // namespace

void sort_keyed_desc_sequential(std::vector<KeyedPosition>& items) {
  std::stable_sort(items.begin(), items.end(), before);
}

void sort_keyed_desc(std::vector<KeyedPosition>& items) {
  const std::size_t n = items.size();
  if (n < kParallelFrom || pool::current_threads() <= 1) {
    sort_keyed_desc_sequential(items);
    return;
  }
  // Stable runs, then stable pairwise merges (std::merge prefers the left run on
  // ties), so the order equals the sequential stable sort.
  pool::for_chunks(n, kRun, 0, [&](std::size_t b, std::size_t e) {
    std::stable_sort(items.begin() + b, items.begin() + e, before);
  });
  std::vector<KeyedPosition> scratch(n);
  auto* src = &items;
  auto* dst = &scratch;
  // Each round doubles the sorted width. For n = 5000 the runs are 0-2000, 2000-4000 and
  // 4000-5000. At width 2000, p = 1 has lo = 4000 and mid = hi = 5000, so the tail is only copied.
  // At width 4000, 0-4000 merges with 4000-5000. Width 8000 ends the loop.
  for (std::size_t width = kRun; width < n; width *= 2) {
    const std::size_t pairs = pool::chunk_count(n, 2 * width);
    pool::for_chunks(pairs, 1, 0, [&](std::size_t p, std::size_t) {
      const std::size_t lo = p * 2 * width;
      const std::size_t mid = std::min(n, lo + width);
      const std::size_t hi = std::min(n, lo + 2 * width);
      std::merge(src->begin() + lo, src->begin() + mid, src->begin() + mid, src->begin() + hi, dst->begin() + lo,
                 before);
    });
    // The merged output is the next round's input, so after the loop src points at the fully
    // sorted data.
    std::swap(src, dst);
  }
  // An odd number of rounds leaves the result in scratch; swapping the vectors moves it back
  // without an element copy.
  if (src != &items) items.swap(*src);
}

std::vector<std::size_t> argsort_desc(std::span<const float> values) {
  return argsort_desc_by(values.size(), [values](std::size_t i) { return values[i]; });
}

}  // namespace kelvara::metric
