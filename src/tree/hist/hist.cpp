#include "tree/hist/hist.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "pool/pool.hpp"

namespace kelvara::tree::hist {

namespace {

void zero(std::span<GradStats> cells) { std::fill(cells.begin(), cells.end(), GradStats{}); }

void serial(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
            std::span<const GradPair> gpair, std::span<GradStats> hist) {
  zero(hist);
  walk::accumulate(index, rows, gpair, hist);
}

void parallel_tasks(std::size_t n, auto&& fn) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) fn(i);
  });
}

// One feature-block task's columns, cells and slice bounds.
template <class Id>
struct Task {
  const Id* col[4];
  GradStats* cells[4];
  std::uint32_t first[4];
  std::uint32_t len[4];
};

// Every row adds its pair to its bin of each of the W features. The task is
// copied to locals so the pointers stay in registers across the stores.
template <std::size_t W, class Id>
void feature_task(const Task<Id> t, std::span<const std::uint32_t> rows, bool consecutive,
                  std::span<const GradPair> gpair) {
  const auto add_row = [&](std::uint32_t r) {
    const GradPair g = gpair[r];
    [&]<std::size_t... K>(std::index_sequence<K...>) {
      (
          [&] {
            const std::uint32_t at = static_cast<std::uint32_t>(t.col[K][r]) - t.first[K];
            if (at >= t.len[K]) error::broken_invariant("feature-major bin id outside its feature's bins");
            t.cells[K][at].add(g);
          }(),
          ...);
    }(std::make_index_sequence<W>{});
  };
  if (consecutive) {
    const std::uint32_t s = rows[0];
    for (std::size_t i = 0; i < rows.size(); ++i) add_row(static_cast<std::uint32_t>(s + i));
  } else {
    for (const std::uint32_t r : rows) add_row(r);
  }
}

}  // namespace

void CpuBackend::build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const GradPair> gpair, std::span<GradStats> hist) const {
  const std::size_t n = rows.size();
  if (n < kSerialRows) return serial(index, rows, gpair, hist);
  const std::size_t threads = pool::current_threads();
  if (walk::dense_columns(index) == nullptr) return accumulate_blocks(index, rows, gpair, hist, threads);
  if (walk::consecutive(rows)) {
    if (threads < 2) return serial(index, rows, gpair, hist);
    return walk::by_features(index, rows, true, gpair, hist, threads);
  }
  if (index.n_rows > kFeatureBlockMaxRows) return accumulate_blocks(index, rows, gpair, hist, threads);
  if (threads < 2) return serial(index, rows, gpair, hist);
  walk::by_features(index, rows, false, gpair, hist, threads);
}

void accumulate_blocks(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const GradPair> gpair, std::span<GradStats> hist, std::size_t threads) {
  const std::size_t n = rows.size();
  if (n == 0) return serial(index, rows, gpair, hist);
  if (hist.size() != index.cuts.total_bins()) {
    error::broken_invariant("histogram length must equal the binned index's bin count");
  }
  // Blocks depend on n alone, so the per-cell sum over blocks does too.
  const std::size_t blocks = std::max<std::size_t>(1, n / kBlockRows);
  const std::size_t per_block = (n + blocks - 1) / blocks;
  const std::size_t partials = threads == 0 ? 1 : std::min(threads, blocks);
  std::vector<std::vector<GradStats>> partial(partials, std::vector<GradStats>(hist.size()));
  for (std::size_t wave = 0; wave * partials < blocks; ++wave) {
    const std::size_t first = wave * partials;
    const std::size_t count = std::min(partials, blocks - first);
    parallel_tasks(count, [&](std::size_t j) {
      const std::size_t b = (first + j) * per_block;
      const std::size_t e = std::min(n, b + per_block);
      std::span<GradStats> cells(partial[j]);
      if (wave > 0) zero(cells);
      walk::accumulate(index, rows.subspan(b, e - b), gpair, cells);
    });
    parallel_tasks(pool::chunk_count(hist.size(), kCombineCells), [&](std::size_t c) {
      const std::size_t b = c * kCombineCells;
      const std::size_t e = std::min(hist.size(), b + kCombineCells);
      std::size_t j = 0;
      if (wave == 0) {
        std::copy(partial[0].begin() + b, partial[0].begin() + e, hist.begin() + b);
        j = 1;
      }
      for (; j < count; ++j) {
        for (std::size_t i = b; i < e; ++i) hist[i] += partial[j][i];
      }
    });
  }
}

namespace walk {

void by_features(const data::GHistIndex& index, std::span<const std::uint32_t> rows, bool consecutive,
                 std::span<const GradPair> gpair, std::span<GradStats> hist, std::size_t threads) {
  const data::BinIds* columns = dense_columns(index);
  if (columns == nullptr) error::broken_invariant("feature blocks need a dense feature-major copy");
  if (hist.size() != index.cuts.total_bins()) {
    error::broken_invariant("histogram length must equal the binned index's bin count");
  }
  for (const std::uint32_t r : rows) {
    if (r >= gpair.size() || r >= index.n_rows) error::broken_invariant("row id beyond the gradients or the index");
  }
  const std::size_t n_features = index.n_features;
  const std::size_t per_task =
      std::clamp<std::size_t>((n_features + std::max<std::size_t>(threads, 1) - 1) / std::max<std::size_t>(threads, 1),
                              1, 4);
  const auto slices = feature_slices(index, hist, 1);
  const std::size_t n_rows = index.n_rows;
  detail::visit_ids(*columns, [&](auto copy) {
    using Id = typename decltype(copy)::value_type;
    parallel_tasks(pool::chunk_count(n_features, per_task), [&](std::size_t t) {
      const std::size_t fb = t * per_task;
      const std::size_t width = std::min(n_features, fb + per_task) - fb;
      if (width == 0 || width > 4) error::broken_invariant("callers pass one to four features");
      Task<Id> task{};
      for (std::size_t k = 0; k < width; ++k) {
        task.col[k] = copy.data() + (fb + k) * n_rows;
        task.cells[k] = slices[fb + k].cells.data();
        task.first[k] = slices[fb + k].first_bin;
        task.len[k] = static_cast<std::uint32_t>(slices[fb + k].cells.size());
        zero(slices[fb + k].cells);
      }
      switch (width) {
        case 1:
          return feature_task<1>(task, rows, consecutive, gpair);
        case 2:
          return feature_task<2>(task, rows, consecutive, gpair);
        case 3:
          return feature_task<3>(task, rows, consecutive, gpair);
        default:
          return feature_task<4>(task, rows, consecutive, gpair);
      }
    });
  });
}

}  // namespace walk

}  // namespace kelvara::tree::hist
