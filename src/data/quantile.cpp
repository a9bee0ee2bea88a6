#include "data/quantile.hpp"

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <optional>

#include "data/dmatrix.hpp"
#include "error/invariant.hpp"
#include "pool/pool.hpp"

namespace kelvara::data {

namespace {

// Below this many cells, cut building and transposition stay sequential.
constexpr std::uint64_t kParallelCells = 65536;
// Batch pairs up to this count are sorted by insertion.
constexpr std::size_t kInsertionPairs = 20;
constexpr std::uint64_t kTransposeChunk = 8;

bool large(std::uint64_t rows, std::uint64_t cols) {
  return cols != 0 && (rows > std::numeric_limits<std::uint64_t>::max() / cols || rows * cols >= kParallelCells);
}

// Feature values as contiguous columns: a feature-major copy of dense storage,
// or the non-missing cells of sparse storage in compressed-column form.
struct Columns {
  std::uint64_t n_rows = 0;
  bool dense = true;
  // Dense: the row-major cells, and a feature-major copy of the features
  // [first, first + width) only, made a group at a time (fill_group).
  std::span<const float> row_major;
  std::uint64_t n_cols = 0;
  std::uint64_t first = 0;
  OverwriteVector<float> by_feature;  // width x n_rows
  std::vector<std::uint64_t> col_ptr;
  std::vector<std::uint32_t> row_ids;
  std::vector<float> values;
};

// Compressed columns by a counting sort over the rows; within a column, rows ascend.
void fill_csc(const MatrixView& m, const CsrRows& csr, Columns& out) {
  const std::uint64_t nc = m.n_cols;
  out.col_ptr.assign(nc + 1, 0);
  for (std::size_t i = 0; i < csr.values.size(); ++i) {
    if (!m.is_missing(csr.values[i])) ++out.col_ptr[csr.indices[i] + 1];
  }
  for (std::uint64_t c = 0; c < nc; ++c) out.col_ptr[c + 1] += out.col_ptr[c];
  std::vector<std::uint64_t> cursor(out.col_ptr.begin(), out.col_ptr.end() - 1);
  out.row_ids.resize(out.col_ptr[nc]);
  out.values.resize(out.col_ptr[nc]);
  for (std::uint64_t r = 0; r < m.n_rows; ++r) {
    for (std::uint64_t i = csr.indptr[r]; i < csr.indptr[r + 1]; ++i) {
      const float v = csr.values[i];
      if (m.is_missing(v)) continue;
      const std::uint64_t at = cursor[csr.indices[i]]++;
      out.row_ids[at] = static_cast<std::uint32_t>(r);
      out.values[at] = v;
    }
  }
}

// Features copied feature-major at once: about this many bytes, rounded up to
// a whole number of features a thread (the group's cuts are built in
// parallel), so a dense matrix is rarely copied whole.
constexpr std::uint64_t kGroupBytes = std::uint64_t{32} << 20;

std::uint64_t group_width(std::uint64_t rows, std::uint64_t cols) {
  const std::uint64_t threads = std::max<std::size_t>(1, pool::current_threads());
  const std::uint64_t by_bytes =
      std::max<std::uint64_t>(1, kGroupBytes / std::max<std::uint64_t>(1, rows * sizeof(float)));
  const std::uint64_t width = (by_bytes + threads - 1) / threads * threads;
  return std::clamp<std::uint64_t>(width, 1, std::max<std::uint64_t>(cols, 1));
}

// The feature-major copy of dense features [first, end), over row blocks in
// parallel when large; each cell is copied as it is.
void fill_group(Columns& cols, std::uint64_t first, std::uint64_t end) {
  const std::uint64_t rows = cols.n_rows, nc = cols.n_cols, width = end - first;
  cols.first = first;
  // The first group is the widest: later groups reuse its buffer (a fresh one
  // while the old is still held would double the copy's peak).
  cols.by_feature.resize(width * rows);
  constexpr std::uint64_t kRowBlock = 16384;
  const auto block = [&](std::uint64_t r0, std::uint64_t r1) {
    for (std::uint64_t r = r0; r < r1; ++r) {
      const float* src = cols.row_major.data() + r * nc + first;
      for (std::uint64_t j = 0; j < width; ++j) cols.by_feature[j * rows + r] = src[j];
    }
  };
  const std::uint64_t blocks = pool::chunk_count(rows, kRowBlock);
  if (blocks < 2 || pool::current_threads() < 2 || !large(rows, width)) return block(0, rows);
  tbb::parallel_for(std::uint64_t{0}, blocks,
                    [&](std::uint64_t b) { block(b * kRowBlock, std::min(rows, (b + 1) * kRowBlock)); });
}

// Dense matrices are read in place (copied a group of features at a time when
// the cuts are built); sparse ones get their own compressed-column copy.
Columns columns_of(const DMatrix& m) {
  Columns cols;
  cols.n_rows = m.n_rows();
  if (const auto* dense = std::get_if<DenseStorage>(&m.storage())) {
    cols.row_major = dense->values;
    cols.n_cols = m.n_cols();
  } else {
    CscMatrix csc = m.to_csc();
    cols.dense = false;
    cols.col_ptr = std::move(csc.col_ptr);
    cols.row_ids = std::move(csc.row_ids);
    cols.values = std::move(csc.values);
  }
  return cols;
}

Columns columns_of(const MatrixView& m) {
  Columns cols;
  cols.n_rows = m.n_rows;
  if (const auto* dense = std::get_if<DenseRows>(&m.storage)) {
    cols.row_major = dense->values;
    cols.n_cols = m.n_cols;
  } else {
    cols.dense = false;
    fill_csc(m, std::get<CsrRows>(m.storage), cols);
  }
  return cols;
}

enum class WeightKind { Rows, Hessians, HessianBatch };

struct Weights {
  WeightKind kind = WeightKind::Rows;
  std::optional<std::span<const float>> rows;
  std::span<const float> hessians;

  float of(std::uint64_t row) const {
    if (kind == WeightKind::Rows) return rows ? (*rows)[row] : 1.0f;
    return rows ? hessians[row] * (*rows)[row] : hessians[row];
  }
};

// Calls fn(row, value) for every non-missing value of the feature in row order.
template <class Fn>
void for_each_value(const MatrixView& m, const Columns& cols, std::uint64_t f, Fn&& fn) {
  if (cols.dense) {
    if (f < cols.first || (f - cols.first) * cols.n_rows >= cols.by_feature.size()) {
      error::broken_invariant("a feature outside the copied group of columns");
    }
    const float* col = cols.by_feature.data() + (f - cols.first) * cols.n_rows;
    if (std::isnan(m.missing)) {
      for (std::uint64_t r = 0; r < cols.n_rows; ++r) {
        if (!std::isnan(col[r])) fn(r, col[r]);
      }
    } else {
      for (std::uint64_t r = 0; r < cols.n_rows; ++r) {
        if (col[r] != m.missing) fn(r, col[r]);
      }
    }
  } else {
    for (std::uint64_t i = cols.col_ptr[f]; i < cols.col_ptr[f + 1]; ++i) fn(cols.row_ids[i], cols.values[i]);
  }
}

std::uint64_t count_values(const MatrixView& m, const Columns& cols, std::uint64_t f) {
  if (!cols.dense) return cols.col_ptr[f + 1] - cols.col_ptr[f];
  std::uint64_t g = 0;
  for_each_value(m, cols, f, [&](std::uint64_t, float) { ++g; });
  return g;
}

void categorical_cuts(const MatrixView& m, const Columns& cols, std::uint64_t f, ColumnScratch& sc,
                      std::vector<float>& out) {
  auto& values = sc.values;
  values.clear();
  for_each_value(m, cols, f, [&](std::uint64_t, float v) { values.push_back(v); });
  if (values.empty()) {
    out.push_back(0.0f);
    return;
  }
  sort_values(values, sc.sort);
  out.push_back(values[0]);
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (values[i] != values[i - 1]) out.push_back(values[i]);
  }
}

// Stable sort of (value, weight) pairs in total order of the values.
void sort_pairs(ColumnScratch& sc) {
  auto& pairs = sc.pairs;
  const auto less = [](const WeightedValue& a, const WeightedValue& b) { return total_less(a.value, b.value); };
  if (pairs.size() <= kInsertionPairs) {
    insertion_sort(pairs.data(), pairs.data() + pairs.size(), less);
  } else if (pairs.size() <= kRadixMaxLen) {
    radix_sort(pairs, sc.pair_scratch, sc.pair_counters, [](const WeightedValue& p) { return ordered_key(p.value); });
  } else {
    std::stable_sort(pairs.begin(), pairs.end(), less);
  }
}

void numeric_cuts(const MatrixView& m, const Columns& cols, std::uint64_t f, std::uint64_t max_bin, const Weights& w,
                  ColumnScratch& sc, std::vector<float>& out) {
  const std::uint64_t g = count_values(m, cols, f);
  const bool unit = w.kind == WeightKind::Rows && !w.rows;
  WQSketch sketch(max_bin, limit_size(g, max_bin), unit, std::move(sc.sketch));
  if (w.kind == WeightKind::HessianBatch) {
    sc.pairs.clear();
    for_each_value(m, cols, f, [&](std::uint64_t r, float v) { sc.pairs.push_back({v, w.of(r)}); });
    sort_pairs(sc);
    sketch.push_sorted(sc.pairs);
  } else if (unit) {
    for_each_value(m, cols, f, [&](std::uint64_t, float v) { sketch.push(v, 1.0f); });
  } else {
    for_each_value(m, cols, f, [&](std::uint64_t r, float v) { sketch.push(v, w.of(r)); });
  }
  sketch.cut_values(out);
  sc.sketch = sketch.take_buffers();
}

void feature_cuts(const MatrixView& m, const Columns& cols, std::uint64_t f, std::uint64_t max_bin, const Weights& w,
                  ColumnScratch& sc, std::vector<float>& out) {
  if (m.categorical(f)) {
    categorical_cuts(m, cols, f, sc, out);
  } else {
    numeric_cuts(m, cols, f, max_bin, w, sc, out);
  }
}

// Each feature's cuts read its own values alone, so features are taken a
// group at a time (dense: the group's columns copied feature-major) and the
// cuts are appended in feature order.
Result<HistCuts> build_cuts(const MatrixView& m, Columns& cols, std::uint64_t max_bin, const Weights& w) {
  HistCuts cuts;
  cuts.n_features = m.n_cols;
  cuts.feature_types.assign(m.n_cols, 0);
  for (const std::uint32_t f : m.categorical_columns) cuts.feature_types[f] = 1;
  cuts.cut_ptrs.reserve(m.n_cols + 1);
  const std::uint64_t nf = m.n_cols;
  const std::uint64_t width = cols.dense ? group_width(m.n_rows, nf) : std::max<std::uint64_t>(nf, 1);
  const bool parallel = nf > 1 && large(m.n_rows, nf) && pool::current_threads() >= 2;
  ColumnScratch sc;
  std::vector<float> one;
  for (std::uint64_t f0 = 0; f0 < nf; f0 += width) {
    const std::uint64_t f1 = std::min(nf, f0 + width);
    if (cols.dense) fill_group(cols, f0, f1);
    if (parallel) {
      std::vector<std::vector<float>> per_feature(f1 - f0);
      tbb::parallel_for(tbb::blocked_range<std::uint64_t>(f0, f1, 1), [&](const tbb::blocked_range<std::uint64_t>& r) {
        ColumnScratch task_sc;
        for (std::uint64_t f = r.begin(); f != r.end(); ++f) {
          feature_cuts(m, cols, f, max_bin, w, task_sc, per_feature[f - f0]);
        }
      });
      for (const auto& v : per_feature) KV_CHECK(append_feature_cuts(cuts, v));
    } else {
      for (std::uint64_t f = f0; f < f1; ++f) {
        one.clear();
        feature_cuts(m, cols, f, max_bin, w, sc, one);
        KV_CHECK(append_feature_cuts(cuts, one));
      }
    }
  }
  cols.by_feature = {};
  return cuts;
}

}  // namespace

Status append_feature_cuts(HistCuts& cuts, std::span<const float> feature_cuts, std::uint64_t max_total) {
  const std::uint64_t total = cuts.cut_values.size() + feature_cuts.size();
  if (total > max_total) {
    return fail(error::invalid_data(
        "data", fmt::format("the features need more than {} histogram bins in total; lower max_bin or the "
                            "number of categories",
                            max_total)));
  }
  cuts.cut_values.insert(cuts.cut_values.end(), feature_cuts.begin(), feature_cuts.end());
  cuts.cut_ptrs.push_back(static_cast<std::uint32_t>(total));
  return {};
}

namespace {

Weights row_weights(const MatrixView& m) {
  return Weights{.kind = WeightKind::Rows, .rows = m.weights, .hessians = {}};
}

Result<Weights> hessian_weights(const MatrixView& m, std::span<const float> hessians, bool batch) {
  if (hessians.size() != m.n_rows) {
    return fail(error::DimensionMismatch{"gradient pairs", m.n_rows, hessians.size()});
  }
  return Weights{
      .kind = batch ? WeightKind::HessianBatch : WeightKind::Hessians, .rows = m.weights, .hessians = hessians};
}

}  // namespace

Result<HistCuts> HistCuts::from_dmatrix(const DMatrix& m, std::uint64_t max_bin) {
  const MatrixView view = MatrixView::of(m);
  Columns cols = columns_of(m);
  return build_cuts(view, cols, max_bin, row_weights(view));
}

Result<HistCuts> HistCuts::from_dmatrix_hessians(const DMatrix& m, std::uint64_t max_bin,
                                                 std::span<const float> hessians, bool batch) {
  const MatrixView view = MatrixView::of(m);
  const Weights w = KV_TRY(hessian_weights(view, hessians, batch));
  Columns cols = columns_of(m);
  return build_cuts(view, cols, max_bin, w);
}

Result<HistCuts> HistCuts::from_view(const MatrixView& m, std::uint64_t max_bin) {
  Columns cols = columns_of(m);
  return build_cuts(m, cols, max_bin, row_weights(m));
}

Result<HistCuts> HistCuts::from_view_hessians(const MatrixView& m, std::uint64_t max_bin,
                                              std::span<const float> hessians, bool batch) {
  const Weights w = KV_TRY(hessian_weights(m, hessians, batch));
  Columns cols = columns_of(m);
  return build_cuts(m, cols, max_bin, w);
}

std::uint32_t HistCuts::bin_of(std::uint64_t feature, float x) const {
  const std::uint32_t begin = cut_ptrs[feature];
  const std::uint32_t n = cut_ptrs[feature + 1] - begin;
  if (n == 0) return begin;
  const float* c = cut_values.data() + begin;
  if (categorical(feature)) {
    const float* it = std::lower_bound(c, c + n, x);
    // An unseen category falls into the feature's first bin.
    return (it != c + n && *it == x) ? begin + static_cast<std::uint32_t>(it - c) : begin;
  }
  const auto k = static_cast<std::uint32_t>(std::upper_bound(c, c + n, x) - c);
  return begin + std::min(k, n - 1);
}

template <class T>
OverwriteVector<T> transpose_dense(std::span<const T> values, std::uint64_t rows, std::uint64_t cols) {
  OverwriteVector<T> out(rows * cols);
  // A task takes the 8-column chunks of one cache line of a row together, so
  // every input line is read once, over a block of rows; each chunk's output is
  // the same either way.
  constexpr std::uint64_t kGroup = std::max<std::uint64_t>(kTransposeChunk, 64 / sizeof(T));
  constexpr std::uint64_t kRowBlock = 16384;
  const auto tile = [&](std::uint64_t c0, std::uint64_t c1, std::uint64_t r0, std::uint64_t r1) {
    const std::uint64_t width = c1 - c0;
    T* dst = out.data() + c0 * rows;
    for (std::uint64_t r = r0; r < r1; ++r) {
      const T* src = values.data() + r * cols + c0;
      for (std::uint64_t j = 0; j < width; ++j) dst[j * rows + r] = src[j];
    }
  };
  const std::uint64_t groups = pool::chunk_count(cols, kGroup);
  const bool parallel =
      pool::chunk_count(cols, kTransposeChunk) > 1 && pool::current_threads() >= 2 && large(rows, cols);
  if (!parallel) {
    for (std::uint64_t k = 0; k < groups; ++k) tile(k * kGroup, std::min(cols, (k + 1) * kGroup), 0, rows);
    return out;
  }
  const std::uint64_t row_blocks = pool::chunk_count(rows, kRowBlock);
  tbb::parallel_for(std::uint64_t{0}, groups * row_blocks, [&](std::uint64_t t) {
    const std::uint64_t k = t / row_blocks, b = t % row_blocks;
    tile(k * kGroup, std::min(cols, (k + 1) * kGroup), b * kRowBlock, std::min(rows, (b + 1) * kRowBlock));
  });
  return out;
}

template OverwriteVector<float> transpose_dense(std::span<const float>, std::uint64_t, std::uint64_t);
template OverwriteVector<std::uint16_t> transpose_dense(std::span<const std::uint16_t>, std::uint64_t, std::uint64_t);
template OverwriteVector<std::uint32_t> transpose_dense(std::span<const std::uint32_t>, std::uint64_t, std::uint64_t);

}  // namespace kelvara::data
