// Reference: Ke et al. 2017 (LightGBM), Section 2.1, Algorithm 1: histogram-based split finding.
#include "tree/hist/hist.hpp"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <type_traits>
#include <utility>

#include "pool/pool.hpp"
#include "tree/hist/striped.hpp"

namespace kelvara::tree::hist {

namespace {

void zero(std::span<GradStats> cells) { std::fill(cells.begin(), cells.end(), GradStats{}); }

void serial(const data::GHistIndex& index, std::span<const std::uint32_t> rows, std::span<const GradPair> gpair,
            std::span<GradStats> hist) {
  zero(hist);
  walk::accumulate(index, rows, gpair, hist);
}

void parallel_tasks(std::size_t n, auto&& fn) {
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t i = r.begin(); i != r.end(); ++i) fn(i);
  });
}

}  // namespace

void CpuBackend::build(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                       std::span<const GradPair> gpair, std::span<GradStats> hist) const {
  if (stripes_apply(index, hist.size())) return striped_blocks(index, rows, gpair, hist, {}, pool::current_threads());
  const std::size_t n = rows.size();
  if (n < kSerialRows) return serial(index, rows, gpair, hist);
  const std::size_t threads = pool::current_threads();
  if (!walk::dense_columns(index)) return accumulate_blocks(index, rows, gpair, hist, threads);
  if (walk::consecutive(rows)) {
    if (threads < 2) return serial(index, rows, gpair, hist);
    return walk::by_features(index, rows, true, gpair, hist, threads);
  }
  if (index.n_rows > kFeatureBlockMaxRows) return accumulate_blocks(index, rows, gpair, hist, threads);
  if (threads < 2) return serial(index, rows, gpair, hist);
  walk::by_features(index, rows, false, gpair, hist, threads);
}

bool CpuBackend::sums_in_list_order(const data::GHistIndex& index) const {
  // The choices of build() that sum a cell block by block, for any list.
  if (stripes_apply(index, index.cuts.total_bins())) return false;
  if (index.n_rows < kSerialRows) return true;
  return walk::dense_columns(index) && index.n_rows <= kFeatureBlockMaxRows;
}

void CpuBackend::build_subtract(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                                std::span<const GradPair> gpair, std::span<GradStats> hist,
                                std::span<GradStats> parent) const {
  // A wide histogram takes the subtraction stripe by stripe, while in cache.
  if (parent.size() == hist.size() && stripes_apply(index, hist.size())) {
    return striped_blocks(index, rows, gpair, hist, parent, pool::current_threads(), kStripeCells, true);
  }
  HistogramBackend::build_subtract(index, rows, gpair, hist, parent);
}

namespace {

// Row blocks over a dense feature-major copy. Each task owns a run of feature
// groups (four features each, the last one to four) and walks the blocks in
// order: per block and group it sums the block's rows into a scratch of the
// group's cells, from zero, then sets (first block) or adds the scratch into the
// histogram. Each cell so gets the block sums in block order, as the
// partial-histogram waves give them, without partial histograms or waves.
template <class Id>
void blocks_by_columns(const walk::ColumnCopy<Id>& copy, const data::GHistIndex& index,
                       std::span<const std::uint32_t> rows, std::span<const GradPair> gpair, std::span<GradStats> hist,
                       std::size_t threads, std::size_t blocks, std::size_t per_block) {
  const std::size_t n = rows.size();
  const std::uint64_t nf = index.n_features;
  const auto& offsets = index.cuts.cut_ptrs;
  const std::size_t groups = (nf + 3) / 4;
  const std::size_t tasks = std::clamp<std::size_t>(threads, 1, std::max<std::size_t>(groups, 1));
  const auto task = [&](std::size_t t) {
    const std::size_t g0 = t * groups / tasks, g1 = (t + 1) * groups / tasks;
    const std::uint32_t lo = offsets[4 * g0], hi = offsets[std::min<std::uint64_t>(nf, 4 * g1)];
    // The block's sums of a group's cells. Byte columns address their cells
    // from a feature's first bin, so the scratch covers the task's cells only
    // (from `lo`); global ids need it indexed by global bin like the
    // histogram. (A histogram-long scratch per task was allocated and zeroed
    // on every build.)
    auto shifted = copy;
    if constexpr (walk::ColumnCopy<Id>::kBytes) shifted.cells_from = lo;
    std::vector<GradStats> scratch(walk::ColumnCopy<Id>::kBytes ? hi - lo : hist.size());
    // The running block sums of the task's cells, kept in its own pages and
    // copied over at the end, as in walk::by_features: adding each block into
    // the histogram's few pages beside the other tasks' ran slower.
    std::vector<GradStats> sums(kGuardCells + (hi - lo) + kGuardCells);
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::size_t begin = b * per_block, end = std::min(n, begin + per_block);
      const walk::detail::RowList list{rows.data() + begin, end - begin};
      for (std::size_t g = g0; g < g1; ++g) {
        const std::uint64_t fb = 4 * g, fe = std::min<std::uint64_t>(nf, fb + 4);
        const std::uint32_t base = offsets[fb], len = offsets[fe] - base;
        GradStats* part = scratch.data() + (base - shifted.cells_from);
        std::fill_n(part, len, GradStats{});
        walk::detail::column_passes(shifted, index.n_rows, fb, fe, list, gpair.data(), scratch.data());
        GradStats* out = sums.data() + kGuardCells + (base - lo);
        if (b == 0) {
          std::copy_n(part, len, out);
        } else {
          for (std::uint32_t i = 0; i < len; ++i) out[i] += part[i];
        }
      }
    }
    std::copy_n(sums.begin() + kGuardCells, hi - lo, hist.begin() + lo);
  };
  if (tasks == 1) return task(0);
  parallel_tasks(tasks, task);
}

}  // namespace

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
  const walk::DenseColumns columns = walk::dense_columns(index);
  if (columns && walk::dense_list(rows, index.n_rows)) {
    walk::check_rows(rows, gpair.size(), index.n_rows);
    return walk::detail::visit_columns(columns, [&](const auto& copy) {
      blocks_by_columns(copy, index, rows, gpair, hist, threads, blocks, per_block);
    });
  }
  // One partial histogram per thread, reused wave after wave. Each cell gets
  // the block sums in block order whatever the wave size; wider waves (4 MB of
  // partials) waited on fewer joins but ran no faster once the pool's workers
  // started promptly, and held 5 MB more at Higgs's peak on 8 threads.
  const std::size_t partials = threads < 2 ? 1 : std::min(blocks, threads);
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
  const DenseColumns columns = dense_columns(index);
  if (!columns) error::broken_invariant("feature blocks need a dense feature-major copy");
  if (hist.size() != index.cuts.total_bins()) {
    error::broken_invariant("histogram length must equal the binned index's bin count");
  }
  if (consecutive) {
    const std::uint64_t end = static_cast<std::uint64_t>(rows[0]) + rows.size();
    if (end > gpair.size() || end > index.n_rows) error::broken_invariant("row id beyond the gradients or the index");
  } else {
    check_rows(rows, gpair.size(), index.n_rows);
  }
  const std::size_t n_features = index.n_features;
  const std::size_t per_task = std::clamp<std::size_t>(
      (n_features + std::max<std::size_t>(threads, 1) - 1) / std::max<std::size_t>(threads, 1), 1, 4);
  const auto slices = feature_slices(index, hist, 1);
  const auto& offsets = index.cuts.cut_ptrs;
  detail::visit_columns(columns, [&](const auto& copy) {
    parallel_tasks(pool::chunk_count(n_features, per_task), [&](std::size_t t) {
      const std::size_t fb = t * per_task;
      const std::size_t fe = std::min(n_features, fb + per_task);
      if (fe == fb || fe - fb > 4) error::broken_invariant("callers pass one to four features");
      if constexpr (std::remove_cvref_t<decltype(copy)>::kBytes) {
        // A task's few features own only a few pages of the histogram, next to
        // the pages of the tasks beside it; written there at random, the
        // cores' prefetchers pull each other's lines back and forth (the build
        // ran at half speed on 8 threads). The task sums into cells of its
        // own, a page of guard on either side, and copies them over once.
        const std::uint32_t lo = offsets[fb], len = offsets[fe] - lo;
        std::vector<GradStats> own(kGuardCells + len + kGuardCells);
        auto shifted = copy;
        // Unsigned: below a guard's width this wraps, and base() wraps back.
        shifted.cells_from = lo - static_cast<std::uint32_t>(kGuardCells);
        detail::column_passes(shifted, index.n_rows, fb, fe, rows, consecutive, gpair.data(), own.data());
        std::copy_n(own.begin() + kGuardCells, len, hist.begin() + lo);
      } else {
        for (std::size_t f = fb; f < fe; ++f) zero(slices[f].cells);
        detail::column_passes(copy, index.n_rows, fb, fe, rows, consecutive, gpair.data(), hist.data());
      }
    });
  });
}

}  // namespace walk

}  // namespace kelvara::tree::hist
