// The finiteness scan of dense input and the copy that follows it. Large
// inputs are scanned in parallel with a shared stop flag, so a bad value near
// the start of a huge matrix is reported without reading the rest.
#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "data/buffer.hpp"
#include "data/dense_scan.hpp"
#include "data/dmatrix.hpp"
#include "pool/pool.hpp"

namespace kelvara::data {
namespace {

constexpr std::uint32_t kAbsMask = 0x7fffffffu;
constexpr std::uint32_t kInfBits = 0x7f800000u;

// Branch-free so the compiler can vectorise the loop; the scan is bandwidth-bound.
bool chunk_ok(const float* p, std::size_t n, float missing) {
  std::uint32_t bad = 0;
  if (std::isnan(missing)) {
    for (std::size_t i = 0; i < n; ++i) bad |= (std::bit_cast<std::uint32_t>(p[i]) & kAbsMask) == kInfBits;
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const bool non_finite = (std::bit_cast<std::uint32_t>(p[i]) & kAbsMask) >= kInfBits;
      bad |= static_cast<std::uint32_t>(non_finite & (p[i] != missing));
    }
  }
  return bad == 0;
}

}  // namespace

bool scan_finite(std::span<const float> values, float missing, bool parallel) {
  const std::size_t n = values.size();
  const std::size_t chunks = pool::chunk_count(n, kScanChunk);
  const float* data = values.data();
  if (!parallel) {
    for (std::size_t c = 0; c < chunks; ++c) {
      const std::size_t begin = c * kScanChunk;
      if (!chunk_ok(data + begin, std::min(n, begin + kScanChunk) - begin, missing)) return false;
    }
    return true;
  }
  std::atomic<bool> stop{false};
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t c = r.begin(); c != r.end(); ++c) {
      if (stop.load(std::memory_order_relaxed)) return;
      const std::size_t begin = c * kScanChunk;
      if (!chunk_ok(data + begin, std::min(n, begin + kScanChunk) - begin, missing)) {
        stop.store(true, std::memory_order_relaxed);
        return;
      }
    }
  });
  return !stop.load(std::memory_order_relaxed);
}

bool use_parallel_scan(std::size_t n_values) { return n_values >= kParallelScanValues && pool::current_threads() >= 2; }

Result<bool> check_dense(std::span<const float> values, std::uint64_t n_rows, std::uint64_t n_cols, float missing) {
  if (n_rows == 0) return fail(error::EmptyDataset{"`data` has no rows"});
  if (n_cols == 0) return fail(error::EmptyDataset{"`data` has no columns"});
  KV_CHECK(check_column_count(n_cols));
  if (n_rows > std::numeric_limits<std::uint64_t>::max() / n_cols) {
    return fail(error::invalid_data("data", fmt::format("{} rows of {} columns exceed 2^64 values", n_rows, n_cols)));
  }
  const std::uint64_t expected = n_rows * n_cols;
  if (values.size() != expected) return fail(error::DimensionMismatch{"dense data length", expected, values.size()});
  const bool parallel = use_parallel_scan(values.size());
  if (!scan_finite(values, missing, parallel)) {
    return fail(error::invalid_data("data", "non-missing feature values must be finite"));
  }
  return parallel;
}

template <class Vec>
Vec copy_values(std::span<const float> values, bool parallel) {
  if (!parallel) return Vec(values.begin(), values.end());
  // An OverwriteVector is sized without a fill: the chunks' copies touch its
  // pages first, in parallel (on a fresh or virtual machine, faulting a large
  // buffer in on one thread takes longer than the copy itself).
  Vec out;
  out.reserve(values.size());
  advise_huge_pages(out.data(), values.size() * sizeof(float));
  out.resize(values.size());
  pool::for_chunks(values.size(), kScanChunk, 0, [&](std::size_t b, std::size_t e) {
    std::memcpy(out.data() + b, values.data() + b, (e - b) * sizeof(float));
  });
  return out;
}

template std::vector<float> copy_values<std::vector<float>>(std::span<const float>, bool);
template OverwriteVector<float> copy_values<OverwriteVector<float>>(std::span<const float>, bool);

}  // namespace kelvara::data
