#include "tree/builder/histogram/row_pass.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "error/invariant.hpp"
#include "tree/builder/histogram/one_feature.hpp"
#include "tree/builder/leaves.hpp"
#include "tree/builder/partition.hpp"
#include "tree/hist/walk.hpp"

namespace kelvara::tree::builder::histogram::row_pass {
namespace {

using tree::hist::walk::ColumnCopy;

// The columns of a dense copy as one pass reads them: feature f's id of row r
// is ids[f][r], its cell cells + base[f] + ids[f][r].
template <class Id>
struct Columns {
  std::vector<const Id*> ids;
  std::vector<std::uint32_t> base;
  // What a feature's id counts from (its first global bin for global ids).
  std::vector<std::uint32_t> local_from;

  Columns(const ColumnCopy<Id>& copy, const data::GHistIndex& index) {
    ids.reserve(index.n_features);
    for (std::uint64_t f = 0; f < index.n_features; ++f) {
      ids.push_back(copy.ids.data() + f * index.n_rows);
      base.push_back(copy.base(f));
      local_from.push_back(ColumnCopy<Id>::kBytes ? 0 : index.cuts.cut_ptrs[f]);
    }
  }
  // The same columns less feature `skip`.
  Columns without(std::size_t skip) const {
    Columns out = *this;
    out.ids.erase(out.ids.begin() + static_cast<std::ptrdiff_t>(skip));
    out.base.erase(out.base.begin() + static_cast<std::ptrdiff_t>(skip));
    out.local_from.erase(out.local_from.begin() + static_cast<std::ptrdiff_t>(skip));
    return out;
  }
};

void check_row(std::uint32_t r, std::uint64_t n) {
  if (r >= n) error::broken_invariant("row id beyond the gradients or the index");
}

// A pair widened to its two sums' lanes; a lane adds exactly as the scalar
// field does (GradStats::add).
typedef double f64x2 __attribute__((vector_size(16)));
[[gnu::always_inline]] inline f64x2 widen(const GradPair& p) {
  return f64x2{static_cast<double>(p.grad), static_cast<double>(p.hess)};
}
[[gnu::always_inline]] inline void add_cell(GradStats* cell, f64x2 v) {
  static_assert(sizeof(GradStats) == sizeof(f64x2));
  f64x2 c;
  std::memcpy(&c, cell, sizeof c);
  c += v;
  std::memcpy(cell, &c, sizeof c);
}

// Every row's pair into its cells of K features (0: any count), in list
// order: cells_of(r) gives the row's histogram, on_row(v) sees its pair.
template <std::size_t K, class Id, class Cells, class Row>
void rows_into(const Columns<Id>& c, std::span<const std::uint32_t> rows, std::uint64_t n, const GradPair* pairs,
               Cells&& cells_of, Row&& on_row) {
  const std::size_t k = K == 0 ? c.ids.size() : K;
  const Id* ids[2] = {};
  std::uint32_t base[2] = {};
  for (std::size_t f = 0; f < K; ++f) {
    ids[f] = c.ids[f];
    base[f] = c.base[f];
  }
  for (const std::uint32_t r : rows) {
    check_row(r, n);
    const f64x2 v = widen(pairs[r]);
    GradStats* cells = cells_of(r);
    on_row(v);
    if constexpr (K == 0) {
      for (std::size_t f = 0; f < k; ++f) add_cell(cells + c.base[f] + c.ids[f][r], v);
    } else {
      for (std::size_t f = 0; f < K; ++f) add_cell(cells + base[f] + ids[f][r], v);
    }
  }
}

template <class Id, class Cells, class Row>
void each_row(const Columns<Id>& c, std::span<const std::uint32_t> rows, std::uint64_t n, const GradPair* pairs,
              Cells&& cells_of, Row&& on_row) {
  if (c.ids.size() == 1) return rows_into<1>(c, rows, n, pairs, cells_of, on_row);
  if (c.ids.size() == 2) return rows_into<2>(c, rows, n, pairs, cells_of, on_row);
  rows_into<0>(c, rows, n, pairs, cells_of, on_row);
}

template <class Id>
Columns<Id> columns_of(const ColumnCopy<Id>& copy, const data::GHistIndex& index) {
  return Columns<Id>(copy, index);
}

}  // namespace

bool applies(const data::GHistIndex& index, const tree::hist::HistogramBackend& backend) {
  return static_cast<bool>(tree::hist::walk::dense_columns(index)) && backend.sums_in_list_order(index);
}

GradStats root(const tree::hist::HistogramBackend& backend, const data::GHistIndex& index,
               std::span<const std::uint32_t> rows, std::span<const GradPair> gpair, std::span<GradStats> hist) {
  if (hist.size() != index.cuts.total_bins()) {
    error::broken_invariant("histogram length must equal the binned index's bin count");
  }
  const tree::hist::walk::DenseColumns columns = tree::hist::walk::dense_columns(index);
  if (!columns) {
    backend.build(index, rows, gpair, hist);
    return sum_rows(gpair, rows);
  }
  const std::uint64_t n = std::min<std::uint64_t>(gpair.size(), index.n_rows);
  return tree::hist::walk::detail::visit_columns(columns, [&](const auto& copy) {
    const auto c = columns_of(copy, index);
    f64x2 sums = {0.0, 0.0};
    each_row(c, rows, n, gpair.data(), [&](std::uint32_t) { return hist.data(); }, [&](f64x2 v) { sums += v; });
    return GradStats{sums[0], sums[1]};
  });
}

Children children(const data::GHistIndex& index, std::span<const std::uint32_t> rows, std::span<const GradPair> gpair,
                  std::uint32_t feature, const SplitCondition& condition, std::vector<GradStats> parent,
                  std::vector<GradStats> first, std::vector<GradStats> second) {
  const std::size_t cells = index.cuts.total_bins();
  if (parent.size() != cells || first.size() != cells || second.size() != cells || feature >= index.n_features) {
    error::broken_invariant("a split's histograms must cover the index's bins");
  }
  const tree::hist::walk::DenseColumns columns = tree::hist::walk::dense_columns(index);
  if (!columns) error::broken_invariant("an unrouted split needs a dense feature-major copy");
  const std::vector<std::uint8_t> goes_left = left_bins(index.cuts, feature, condition);
  const std::uint64_t n = std::min<std::uint64_t>(gpair.size(), index.n_rows);
  // The split feature's own cells need no pass where they are finite: each
  // child's are the parent's on its side (one_feature.hpp).
  const std::uint32_t lo = index.cuts.cut_ptrs[feature], hi = index.cuts.cut_ptrs[feature + 1];
  const bool slice = one_feature::finite(std::span<const GradStats>(parent).subspan(lo, hi - lo), GradStats{});
  const std::size_t n_left = tree::hist::walk::detail::visit_columns(columns, [&](const auto& copy) {
    const auto all = columns_of(copy, index);
    const auto c = slice ? all.without(feature) : all;
    const auto* split = all.ids[feature];
    const std::uint32_t from = all.local_from[feature];
    // Each row's side by its bin of the split feature; the left cells are
    // `first`, the right ones `second`.
    GradStats* const sides[2] = {second.data(), first.data()};
    std::size_t lefts = 0;
    each_row(
        c, rows, n, gpair.data(),
        [&](std::uint32_t r) {
          const std::uint8_t left = goes_left[split[r] - from];
          lefts += left;
          return sides[left];
        },
        [](f64x2) {});
    return lefts;
  });
  // As a routed split: the smaller child built, the larger the parent minus it
  // (the left one when they are as large).
  const bool right_smaller = rows.size() - n_left < n_left;
  std::vector<GradStats>& small = right_smaller ? second : first;
  for (std::size_t i = 0; i < cells; ++i) {
    if (!slice || i < lo || i >= hi) parent[i] -= small[i];
  }
  if (slice) {
    // The split feature's bins of the smaller side move to it; the larger
    // keeps its own (p - p = +0.0 and p - 0 = p, as the subtraction gives).
    for (std::uint32_t b = lo; b < hi; ++b) {
      if ((goes_left[b - lo] != 0) == right_smaller) continue;
      small[b] = parent[b];
      parent[b] = GradStats{};
    }
  }
  if (right_smaller) return {std::move(parent), std::move(second), std::move(first)};
  return {std::move(first), std::move(parent), std::move(second)};
}

}  // namespace kelvara::tree::builder::histogram::row_pass
