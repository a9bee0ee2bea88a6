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

// How many rows ahead a row's cell is fetched.
inline constexpr std::size_t kRoutePrefetch = 32;

// Routes every row of `rows` to left_out[0 .. nl) or right_out[0 .. nr), each
// side in the rows' order, and returns nl. Each row is written to both sides
// and only its side's end advances, since a split leaves the side of the next
// row unpredictable. Either output may be `rows` itself: a side's end never
// passes the row being read, so a row is read before its slot is written. Row
// ids are checked against the index in the same pass.
// `cell_of(r)` is the address goes_left(r) reads first: it is fetched a few
// rows ahead, as the rows of a deep node are far apart in the index.
template <class GoesLeft, class CellOf>
std::size_t route(std::span<const std::uint32_t> rows, std::uint64_t n_rows, std::uint32_t* left_out,
                  std::uint32_t* right_out, GoesLeft&& goes_left, CellOf&& cell_of) {
  std::size_t nl = 0, nr = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i + kRoutePrefetch < rows.size() && rows[i + kRoutePrefetch] < n_rows) {
      __builtin_prefetch(cell_of(rows[i + kRoutePrefetch]), 0, 3);
    }
    const std::uint32_t r = rows[i];
    if (r >= n_rows) error::broken_invariant("row id beyond the binned index");
    const bool to_left = goes_left(r);
    left_out[nl] = r;
    right_out[nr] = r;
    nl += to_left;
    nr += !to_left;
  }
  return nl;
}

// In place over `rows`, with `scratch` (as long) for the other side; returns
// how many rows went left, now at the front of `rows`.
//
// One pass (small nodes, one thread): left rows are moved down in place, right
// rows go to the scratch and are copied back behind them.
//
// Chunks of 16384 rows in parallel: a chunk routes its left rows to its own
// stretch of the scratch and its right rows down in place, then copies the
// right ones behind the left ones in its stretch. Once every chunk is done,
// each chunk's two runs are copied to their places in `rows`, in chunk order,
// so both sides keep the parent's order whatever the thread count:
//
//   rows      | c0: L R R L | c1: R L R R |
//   scratch   | c0: L L R R | c1: L R R R |     (each chunk on its own)
//   rows      | L L L | R R R R R |            (c0's runs, then c1's, per side)
template <class Router>
std::size_t chunked(std::span<std::uint32_t> rows, std::span<std::uint32_t> scratch, Router&& router) {
  if (scratch.size() < rows.size()) error::broken_invariant("partition scratch shorter than the rows");
  if (rows.size() < kPartitionParallelRows || pool::current_threads() < 2) {
    const std::size_t nl = router(rows, rows.data(), scratch.data());
    std::copy(scratch.begin(), scratch.begin() + (rows.size() - nl), rows.begin() + nl);
    return nl;
  }
  const auto lefts = pool::map_chunks<std::size_t>(rows.size(), kPartitionChunk, 0, [&](std::size_t b, std::size_t e) {
    const std::size_t nl = router(rows.subspan(b, e - b), scratch.data() + b, rows.data() + b);
    std::copy(rows.begin() + b, rows.begin() + b + (e - b - nl), scratch.begin() + b + nl);
    return nl;
  });
  // Each chunk's runs go to their own stretches, in parallel: a serial join
  // copied every row of the node once more on one thread, the largest serial
  // step of a level on a large pool.
  std::vector<std::size_t> left_at(lefts.size() + 1, 0), right_at(lefts.size() + 1, 0);
  for (std::size_t c = 0; c < lefts.size(); ++c) {
    const std::size_t len = std::min(rows.size(), (c + 1) * kPartitionChunk) - c * kPartitionChunk;
    left_at[c + 1] = left_at[c] + lefts[c];
    right_at[c + 1] = right_at[c] + (len - lefts[c]);
  }
  const std::size_t nl = left_at.back();
  pool::for_chunks(lefts.size(), 1, 2, [&](std::size_t b, std::size_t e) {
    for (std::size_t c = b; c < e; ++c) {
      const std::size_t at = c * kPartitionChunk, n_left = lefts[c], n_right = right_at[c + 1] - right_at[c];
      std::copy_n(scratch.begin() + at, n_left, rows.begin() + left_at[c]);
      std::copy_n(scratch.begin() + at + n_left, n_right, rows.begin() + nl + right_at[c]);
    }
  });
  return nl;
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
std::size_t route_column(std::span<const std::uint32_t> chunk, std::uint32_t* left_out, std::uint32_t* right_out,
                         std::span<const T> column, InLeft&& in_left) {
  // Copies, not references: the router's stores would otherwise make the
  // compiler reload the column and the rule's bounds on every row.
  const T* const data = column.data();
  return route(
      chunk, column.size(), left_out, right_out,
      [data, in_left](std::uint32_t r) { return in_left(static_cast<std::uint32_t>(data[r])); },
      [data](std::uint32_t r) { return data + r; });
}

// Per-chunk router over row-wise ids: the first of a row's ids inside
// [lo, hi) is its bin for the feature; none means missing.
template <class T, class InLeft>
std::size_t partition_by_bin(std::span<const std::uint32_t> chunk, std::uint32_t* left_out, std::uint32_t* right_out,
                             const data::GHistIndex& index, std::span<const T> ids, std::uint32_t feature,
                             std::uint32_t lo, std::uint32_t hi, bool default_left, InLeft&& in_left) {
  if (index.dense) {
    const auto cell = [&](std::uint32_t r) {
      return ids.data() + static_cast<std::uint64_t>(r) * index.n_features + feature;
    };
    return route(
        chunk, index.n_rows, left_out, right_out,
        [&](std::uint32_t r) { return in_left(static_cast<std::uint32_t>(*cell(r))); }, cell);
  }
  if (index.ascending_rows) {
    // Ascending ids: the first id at or above `lo` is the row's only candidate
    // (a bisection over a long sparse row instead of a scan of all of it).
    return route(
        chunk, index.n_rows, left_out, right_out,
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
      chunk, index.n_rows, left_out, right_out,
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
std::size_t route_feature(const data::GHistIndex& index, std::span<std::uint32_t> rows,
                          std::span<std::uint32_t> scratch, std::uint32_t feature, bool default_left,
                          InLeft&& in_left) {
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
    const auto column =
        column_of(std::span<const std::uint8_t>(index.compact_columns.data(), index.compact_columns.size()), feature,
                  index.n_rows);
    const auto byte_rule = [lo, in_left](std::uint32_t b) { return in_left(lo + b); };
    return chunked(rows, scratch, [&](std::span<const std::uint32_t> chunk, std::uint32_t* l, std::uint32_t* r) {
      return route_column(chunk, l, r, column, byte_rule);
    });
  }
  if (index.columns) {
    const data::BinIds& copy = std::visit([](const auto& c) -> const data::BinIds& { return c.bins; }, *index.columns);
    return visit_ids(copy, [&](auto ids) {
      const auto column = column_of(ids, feature, index.n_rows);
      return chunked(rows, scratch, [&](std::span<const std::uint32_t> chunk, std::uint32_t* l, std::uint32_t* r) {
        return route_column(chunk, l, r, column, bin_rule);
      });
    });
  }
  if (index.is_compact()) error::broken_invariant("a compact index without its feature-major copy");
  return visit_ids(index.index, [&](auto ids) {
    return chunked(rows, scratch, [&](std::span<const std::uint32_t> chunk, std::uint32_t* l, std::uint32_t* r) {
      return partition_by_bin(chunk, l, r, index, ids, feature, lo, hi, default_left, in_left);
    });
  });
}

std::size_t partition_numeric(const data::GHistIndex& index, std::span<std::uint32_t> rows,
                              std::span<std::uint32_t> scratch, std::uint32_t feature, const SplitCondition& condition,
                              bool default_left) {
  const auto* bin = std::get_if<SplitBin>(&condition);
  if (bin == nullptr && hist::walk::dense_columns(index)) {
    // No row of a dense copy is missing, so every row is present and goes right.
    check_rows(index, rows);
    return 0;
  }
  // Without a bin every present value goes right.
  const std::uint64_t limit = bin ? static_cast<std::uint64_t>(bin->bin) + 1 : 0;
  return route_feature(index, rows, scratch, feature, default_left, [limit](std::uint32_t b) { return b < limit; });
}

// The bins of a categorical feature whose category is listed.
std::vector<std::uint8_t> listed_bins(const data::HistCuts& cuts, std::uint32_t feature,
                                      std::span<const std::uint32_t> codes) {
  if (std::size_t{feature} + 1 >= cuts.cut_ptrs.size()) {
    error::broken_invariant("split feature beyond the index's cut offsets");
  }
  const std::uint32_t lo = cuts.cut_ptrs[feature], hi = cuts.cut_ptrs[feature + 1];
  const auto values = std::span<const float>(cuts.cut_values).subspan(lo, hi - lo);
  std::vector<std::uint8_t> left(values.size(), 0);
  for (const std::uint32_t c : codes) {
    auto at = std::ranges::partition_point(values, [c](float v) { return category_code(v) < c; });
    for (; at != values.end() && category_code(*at) == c; ++at) left[at - values.begin()] = 1;
  }
  return left;
}

// The categorical half: rows whose category is listed go left.
std::size_t partition_categorical(const data::GHistIndex& index, std::span<std::uint32_t> rows,
                                  std::span<std::uint32_t> scratch, std::uint32_t feature, bool default_left,
                                  std::span<const std::uint32_t> codes) {
  if (feature >= index.n_features || feature + 1 >= index.cuts.cut_ptrs.size()) {
    error::broken_invariant("split feature beyond the index's cut offsets");
  }
  const std::uint32_t lo = index.cuts.cut_ptrs[feature];
  // One flag per bin, built once so a row costs one lookup.
  const std::vector<std::uint8_t> left = listed_bins(index.cuts, feature, codes);
  return route_feature(index, rows, scratch, feature, default_left, [&](std::uint32_t b) { return left[b - lo] != 0; });
}

}  // namespace

std::vector<std::uint8_t> left_bins(const data::HistCuts& cuts, std::uint32_t feature,
                                    const SplitCondition& condition) {
  if (const auto* cats = std::get_if<SplitCategories>(&condition)) return listed_bins(cuts, feature, cats->codes);
  if (std::size_t{feature} + 1 >= cuts.cut_ptrs.size()) {
    error::broken_invariant("split feature beyond the index's cut offsets");
  }
  const std::uint32_t lo = cuts.cut_ptrs[feature], hi = cuts.cut_ptrs[feature + 1];
  // As partition_numeric: bins up to a split bin go left; without one, none.
  const auto* bin = std::get_if<SplitBin>(&condition);
  const std::uint64_t limit = bin ? static_cast<std::uint64_t>(bin->bin) + 1 : 0;
  std::vector<std::uint8_t> left(hi - lo, 0);
  for (std::uint32_t b = lo; b < hi; ++b) left[b - lo] = b < limit ? 1 : 0;
  return left;
}

std::size_t partition_in_place(const data::GHistIndex& index, std::span<std::uint32_t> rows,
                               std::span<std::uint32_t> scratch, std::uint32_t feature, const SplitCondition& condition,
                               bool default_left) {
  if (const auto* cats = std::get_if<SplitCategories>(&condition)) {
    return partition_categorical(index, rows, scratch, feature, default_left, cats->codes);
  }
  return partition_numeric(index, rows, scratch, feature, condition, default_left);
}

RowLists partition_rows(const data::GHistIndex& index, std::span<const std::uint32_t> rows, std::uint32_t feature,
                        const SplitCondition& condition, bool default_left) {
  RowIds all(rows.begin(), rows.end());
  RowIds scratch(rows.size());
  const std::size_t nl = partition_in_place(index, all, scratch, feature, condition, default_left);
  RowLists out{RowList(all.begin(), all.begin() + nl), RowList(all.begin() + nl, all.end())};
  return out;
}

std::pair<std::vector<GradStats>, std::vector<GradStats>> child_histograms(
    const tree::hist::HistogramBackend& backend, const data::GHistIndex& index, std::span<const GradPair> gpair,
    std::span<const std::uint32_t> left, std::span<const std::uint32_t> right, std::vector<GradStats> parent) {
  std::vector<GradStats> built(parent.size());
  return child_histograms(backend, index, gpair, left, right, std::move(parent), std::move(built));
}

std::pair<std::vector<GradStats>, std::vector<GradStats>> child_histograms(
    const tree::hist::HistogramBackend& backend, const data::GHistIndex& index, std::span<const GradPair> gpair,
    std::span<const std::uint32_t> left, std::span<const std::uint32_t> right, std::vector<GradStats> parent,
    std::vector<GradStats> small) {
  if (small.size() != parent.size()) error::broken_invariant("a child histogram not as long as its parent's");
  const bool right_smaller = right.size() < left.size();
  backend.build_subtract(index, right_smaller ? right : left, gpair, small, parent);
  if (right_smaller) return {std::move(parent), std::move(small)};
  return {std::move(small), std::move(parent)};
}

}  // namespace kelvara::tree::builder
