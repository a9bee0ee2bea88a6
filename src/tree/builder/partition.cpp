// Idea: a stable partition of a node's row list, as the row sets of histogram tree growing (LightGBM).
#include "tree/builder/partition.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "error/invariant.hpp"
#include "pool/pool.hpp"
#include "tree/hist/walk.hpp"
#include "tree/regtree.hpp"

namespace kelvara::tree::builder {

namespace {

// Rows routed per run without a branch on the side: every row is written to
// both runs and only its side's end advances, since a split leaves the side of
// the next row unpredictable.
inline constexpr std::size_t kRouteRun = 1024;
// How many rows ahead a row's cell is fetched.
inline constexpr std::size_t kRoutePrefetch = 32;

// Lists allocated at the chunk's length, each run of rows appended to them.
// Row ids are checked against the index in the same pass.
// `cell_of(r)` is the address goes_left(r) reads first: it is fetched a few
// rows ahead, as the rows of a deep node are far apart in the index.
template <class GoesLeft, class CellOf>
RowLists route(std::span<const std::uint32_t> rows, std::uint64_t n_rows, GoesLeft&& goes_left, CellOf&& cell_of) {
  RowLists out;
  out.first.reserve(rows.size());
  out.second.reserve(rows.size());
  std::array<std::uint32_t, kRouteRun> left, right;
  for (std::size_t b = 0; b < rows.size(); b += kRouteRun) {
    const std::size_t e = std::min(rows.size(), b + kRouteRun);
    std::size_t nl = 0, nr = 0;
    for (std::size_t i = b; i < e; ++i) {
      if (i + kRoutePrefetch < rows.size() && rows[i + kRoutePrefetch] < n_rows) {
        __builtin_prefetch(cell_of(rows[i + kRoutePrefetch]), 0, 3);
      }
      const std::uint32_t r = rows[i];
      if (r >= n_rows) error::broken_invariant("row id beyond the binned index");
      const bool to_left = goes_left(r);
      left[nl] = r;
      right[nr] = r;
      nl += to_left;
      nr += !to_left;
    }
    out.first.insert(out.first.end(), left.begin(), left.begin() + nl);
    out.second.insert(out.second.end(), right.begin(), right.begin() + nr);
  }
  return out;
}

// Chunks of 16384 rows routed in parallel and joined in chunk order, so both
// lists keep the parent's order whatever the thread count.
template <class Router>
RowLists chunked(std::span<const std::uint32_t> rows, Router&& router) {
  if (rows.size() < kPartitionParallelRows || pool::current_threads() < 2) return router(rows);
  auto parts = pool::map_chunks<RowLists>(rows.size(), kPartitionChunk, 0, [&](std::size_t b, std::size_t e) {
    return router(rows.subspan(b, e - b));
  });
  // Each chunk's rows go to their own stretch of the joined lists, in
  // parallel: a serial join copied every row of the node once more on one
  // thread, the largest serial step of a level on a large pool.
  std::vector<std::size_t> left_at(parts.size() + 1, 0), right_at(parts.size() + 1, 0);
  for (std::size_t c = 0; c < parts.size(); ++c) {
    left_at[c + 1] = left_at[c] + parts[c].first.size();
    right_at[c + 1] = right_at[c] + parts[c].second.size();
  }
  RowLists out;
  out.first.resize(left_at.back());
  out.second.resize(right_at.back());
  pool::for_chunks(parts.size(), 1, 2, [&](std::size_t b, std::size_t e) {
    for (std::size_t c = b; c < e; ++c) {
      std::copy(parts[c].first.begin(), parts[c].first.end(), out.first.begin() + left_at[c]);
      std::copy(parts[c].second.begin(), parts[c].second.end(), out.second.begin() + right_at[c]);
    }
  });
  return out;
}

void check_rows(const data::GHistIndex& index, std::span<const std::uint32_t> rows) {
  for (const std::uint32_t r : rows) {
    if (r >= index.n_rows) error::broken_invariant("row id beyond the binned index");
  }
}

template <class F>
decltype(auto) visit_ids(const data::BinIds& b, F&& f) {
  return hist::walk::detail::visit_ids(b, std::forward<F>(f));
}

// Column f of a feature-major copy, indexed by row id.
template <class T>
std::span<const T> column_of(std::span<const T> copy, std::uint64_t f, std::uint64_t n_rows) {
  return copy.subspan(f * n_rows, n_rows);
}

}  // namespace

// Per-chunk routers over a feature-major column; `in_left(bin)` decides a
// present bin, `missing` marks an absent cell of a sparse copy.
template <class T, class InLeft>
RowLists route_column(std::span<const std::uint32_t> chunk, std::span<const T> column, InLeft&& in_left) {
  // Copies, not references: the router's stores would otherwise make the
  // compiler reload the column and the rule's bounds on every row.
  const T* const data = column.data();
  return route(
      chunk, column.size(), [data, in_left](std::uint32_t r) { return in_left(static_cast<std::uint32_t>(data[r])); },
      [data](std::uint32_t r) { return data + r; });
}

// Per-chunk router over row-wise ids: the first of a row's ids inside
// [lo, hi) is its bin for the feature; none means missing.
template <class T, class InLeft>
RowLists partition_by_bin(std::span<const std::uint32_t> chunk, const data::GHistIndex& index, std::span<const T> ids,
                          std::uint32_t feature, std::uint32_t lo, std::uint32_t hi, bool default_left,
                          InLeft&& in_left) {
  if (index.dense) {
    const auto cell = [&](std::uint32_t r) {
      return ids.data() + static_cast<std::uint64_t>(r) * index.n_features + feature;
    };
    return route(
        chunk, index.n_rows, [&](std::uint32_t r) { return in_left(static_cast<std::uint32_t>(*cell(r))); }, cell);
  }
  if (index.ascending_rows) {
    // Ascending ids: the first id at or above `lo` is the row's only candidate
    // (a bisection over a long sparse row instead of a scan of all of it).
    return route(
        chunk, index.n_rows,
        [&](std::uint32_t r) {
          const std::uint64_t b = index.row_ptr[r], e = index.row_ptr[r + 1];
          if (b > e || e > ids.size()) error::broken_invariant("row offsets outside the row-wise bins");
          const T* first = ids.data() + b;
          const T* last = ids.data() + e;
          const T* at = std::lower_bound(first, last, lo, [](T id, std::uint32_t v) { return id < v; });
          if (at != last && *at < hi) return in_left(static_cast<std::uint32_t>(*at));
          return default_left;
        },
        [&](std::uint32_t r) { return index.row_ptr.data() + r; });
  }
  return route(
      chunk, index.n_rows,
      [&](std::uint32_t r) {
        const std::uint64_t b = index.row_ptr[r], e = index.row_ptr[r + 1];
        if (b > e || e > ids.size()) error::broken_invariant("row offsets outside the row-wise bins");
        for (std::uint64_t k = b; k < e; ++k) {
          const std::uint32_t id = ids[k];
          if (id >= lo && id < hi) return in_left(id);
        }
        return default_left;
      },
      [&](std::uint32_t r) { return index.row_ptr.data() + r; });
}

namespace {

// Routes by a per-bin rule `in_left(bin)` for bins of the feature; absent cells
// (sparse copy marker, or no id in range) follow the default direction.
template <class InLeft>
RowLists route_feature(const data::GHistIndex& index, std::span<const std::uint32_t> rows, std::uint32_t feature,
                       bool default_left, InLeft&& in_left) {
  if (feature >= index.n_features || feature + 1 >= index.cuts.cut_ptrs.size()) {
    error::broken_invariant("split feature beyond the index's cut offsets");
  }
  const std::uint32_t lo = index.cuts.cut_ptrs[feature], hi = index.cuts.cut_ptrs[feature + 1];
  const auto bin_rule = [lo, hi, default_left, in_left](std::uint32_t bin) {
    return bin >= lo && bin < hi ? in_left(bin) : default_left;
  };
  if (index.is_compact() && !index.compact_columns.empty()) {
    // Bytes from the feature's first bin, none missing: each lies within the
    // feature's bins, as the index's construction checked.
    const auto column = column_of(
        std::span<const std::uint8_t>(index.compact_columns.data(), index.compact_columns.size()), feature,
        index.n_rows);
    const auto byte_rule = [lo, in_left](std::uint32_t b) { return in_left(lo + b); };
    return chunked(rows, [&](std::span<const std::uint32_t> chunk) { return route_column(chunk, column, byte_rule); });
  }
  if (index.columns) {
    const data::BinIds& copy = std::visit([](const auto& c) -> const data::BinIds& { return c.bins; }, *index.columns);
    return visit_ids(copy, [&](auto ids) {
      const auto column = column_of(ids, feature, index.n_rows);
      return chunked(rows, [&](std::span<const std::uint32_t> chunk) { return route_column(chunk, column, bin_rule); });
    });
  }
  if (index.is_compact()) error::broken_invariant("a compact index without its feature-major copy");
  return visit_ids(index.index, [&](auto ids) {
    return chunked(rows, [&](std::span<const std::uint32_t> chunk) {
      return partition_by_bin(chunk, index, ids, feature, lo, hi, default_left, in_left);
    });
  });
}

RowLists partition_numeric(const data::GHistIndex& index, std::span<const std::uint32_t> rows, std::uint32_t feature,
                           const SplitCondition& condition, bool default_left) {
  const auto* bin = std::get_if<SplitBin>(&condition);
  if (bin == nullptr && hist::walk::dense_columns(index)) {
    // No row of a dense copy is missing, so every row is present and goes right.
    check_rows(index, rows);
    return {RowList{}, RowList(rows.begin(), rows.end())};
  }
  // Without a bin every present value goes right.
  const std::uint64_t limit = bin ? static_cast<std::uint64_t>(bin->bin) + 1 : 0;
  return route_feature(index, rows, feature, default_left, [limit](std::uint32_t b) { return b < limit; });
}

}  // namespace

RowLists partition_rows(const data::GHistIndex& index, std::span<const std::uint32_t> rows, std::uint32_t feature,
                        const SplitCondition& condition, bool default_left) {
  if (const auto* cats = std::get_if<SplitCategories>(&condition)) {
    return partition_categorical(index, rows, feature, default_left, cats->codes);
  }
  return partition_numeric(index, rows, feature, condition, default_left);
}

RowLists partition_categorical(const data::GHistIndex& index, std::span<const std::uint32_t> rows,
                               std::uint32_t feature, bool default_left, std::span<const std::uint32_t> codes) {
  if (feature >= index.n_features || feature + 1 >= index.cuts.cut_ptrs.size()) {
    error::broken_invariant("split feature beyond the index's cut offsets");
  }
  const std::uint32_t lo = index.cuts.cut_ptrs[feature], hi = index.cuts.cut_ptrs[feature + 1];
  const auto cuts = std::span<const float>(index.cuts.cut_values).subspan(lo, hi - lo);
  // One flag per bin, built once so a row costs one lookup.
  std::vector<std::uint8_t> left(cuts.size(), 0);
  for (const std::uint32_t c : codes) {
    auto at = std::ranges::partition_point(cuts, [c](float v) { return category_code(v) < c; });
    for (; at != cuts.end() && category_code(*at) == c; ++at) left[at - cuts.begin()] = 1;
  }
  return route_feature(index, rows, feature, default_left, [&](std::uint32_t b) { return left[b - lo] != 0; });
}

std::pair<std::vector<GradStats>, std::vector<GradStats>> child_histograms(
    const tree::hist::HistogramBackend& backend, const data::GHistIndex& index,
    std::span<const GradPair> gpair, std::span<const std::uint32_t> left, std::span<const std::uint32_t> right, std::vector<GradStats> parent) {
  std::vector<GradStats> small(parent.size());
  const bool right_smaller = right.size() < left.size();
  backend.build_subtract(index, right_smaller ? right : left, gpair, small, parent);
  if (right_smaller) return {std::move(parent), std::move(small)};
  return {std::move(small), std::move(parent)};
}

}  // namespace kelvara::tree::builder
