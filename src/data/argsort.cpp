#include "data/argsort.hpp"

#include <algorithm>
#include <cstdint>

#include "pool/pool.hpp"

namespace kelvara::data {
namespace {

constexpr std::size_t kParallelFrom = 32768;
// Below this many items a comparison sort is as fast as the radix passes.
constexpr std::size_t kRadixFrom = 4096;
// Radix passes: 8-bit digits (four passes cover 32 bits), counted and
// scattered in fixed chunks so that the pool's thread count cannot matter.
constexpr unsigned kDigitBits = 8;
constexpr std::size_t kBuckets = std::size_t{1} << kDigitBits;
constexpr std::size_t kChunk = std::size_t{1} << 16;

// A function object, so that the sorts inline the comparison.
constexpr auto before = [](const KeyedPosition& a, const KeyedPosition& b) { return a.key > b.key; };

// Descending keys as ascending unsigned digits.
inline std::uint32_t digit(const KeyedPosition& item, unsigned shift) {
  const std::uint32_t ascending = ~(static_cast<std::uint32_t>(item.key) ^ 0x80000000u);
  return (ascending >> shift) & static_cast<std::uint32_t>(kBuckets - 1);
}

// Least-significant-digit radix sort: every pass is stable, so equal keys keep
// their input order and the result equals the stable comparison sort. Each pass
// counts digits per chunk, turns the counts into write offsets in (digit, chunk)
// order and scatters each chunk to its offsets; chunks run in parallel from
// kParallelFrom items on a pool of several threads.
void radix_sort_keyed_desc(std::vector<KeyedPosition>& items) {
  const std::size_t n = items.size();
  const std::size_t chunks = pool::chunk_count(n, kChunk);
  const std::size_t threshold = pool::current_threads() > 1 ? kParallelFrom : SIZE_MAX;
  std::vector<KeyedPosition> scratch(n);
  std::vector<std::size_t> offsets(chunks * kBuckets);
  auto* src = &items;
  auto* dst = &scratch;
  for (unsigned shift = 0; shift < 32; shift += kDigitBits) {
    pool::for_chunks(n, kChunk, threshold, [&](std::size_t b, std::size_t e) {
      std::size_t* count = offsets.data() + (b / kChunk) * kBuckets;
      std::fill(count, count + kBuckets, std::size_t{0});
      for (std::size_t i = b; i < e; ++i) ++count[digit((*src)[i], shift)];
    });
    std::size_t next = 0;
    bool one_bucket = false;
    for (std::size_t d = 0; d < kBuckets && !one_bucket; ++d) {
      const std::size_t start = next;
      for (std::size_t c = 0; c < chunks; ++c) {
        const std::size_t k = offsets[c * kBuckets + d];
        offsets[c * kBuckets + d] = next;
        next += k;
      }
      one_bucket = next - start == n;  // this digit is the same everywhere: nothing moves
    }
    if (one_bucket) continue;
    pool::for_chunks(n, kChunk, threshold, [&](std::size_t b, std::size_t e) {
      std::size_t* offset = offsets.data() + (b / kChunk) * kBuckets;
      for (std::size_t i = b; i < e; ++i) (*dst)[offset[digit((*src)[i], shift)]++] = (*src)[i];
    });
    std::swap(src, dst);
  }
  if (src != &items) items.swap(*src);
}

}  // namespace

void sort_keyed_desc_sequential(std::vector<KeyedPosition>& items) {
  std::stable_sort(items.begin(), items.end(), before);
}

void sort_keyed_desc(std::vector<KeyedPosition>& items) {
  if (items.size() < kRadixFrom) {
    sort_keyed_desc_sequential(items);
    return;
  }
  radix_sort_keyed_desc(items);
}

std::vector<std::size_t> argsort_desc_top(std::span<const float> values, std::size_t k) {
  const std::size_t n = values.size();
  if (k >= n / 2) {
    auto order = argsort_desc(values);
    order.resize(std::min(k, n));
    return order;
  }
  std::vector<KeyedPosition> items(n);
  for (std::size_t i = 0; i < n; ++i) items[i] = {descending_key(values[i]), i};
  // Key, then position: a total order whose first k items are those of the stable sort.
  std::partial_sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(k), items.end(),
                    [](const KeyedPosition& a, const KeyedPosition& b) {
                      return a.key != b.key ? a.key > b.key : a.position < b.position;
                    });
  std::vector<std::size_t> order(k);
  for (std::size_t i = 0; i < k; ++i) order[i] = items[i].position;
  return order;
}

std::vector<std::size_t> argsort_desc(std::span<const float> values) {
  return argsort_desc_by(values.size(), [values](std::size_t i) { return values[i]; });
}

}  // namespace kelvara::data
