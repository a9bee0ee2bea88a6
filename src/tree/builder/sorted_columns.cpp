// Reference: Chen & Guestrin 2016 (XGBoost), Section 4.1: columns pre-sorted once per run.
// Sorting the columns: a stable radix sort on the float keys for long
// columns, a stable comparison sort for short ones; columns in parallel.
#include "tree/builder/sorted_columns.hpp"

#include <algorithm>
#include <span>

#include "data/sort.hpp"
#include "pool/pool.hpp"

namespace kelvara::tree::builder {

namespace {

// Above this many cells the columns are sorted in parallel.
constexpr std::size_t kParallelSortCells = 65535;
// Columns at least this long are radix sorted; shorter ones by comparison.
constexpr std::size_t kRadixColumn = 1024;

struct Cell {
  float value;
  std::uint32_t row;
};

// Stable by value under `<` alone, so -0 and +0 stay in row order.
void sort_column(std::span<std::uint32_t> rows, std::span<float> values) {
  const std::size_t n = values.size();
  if (n < 2 || std::ranges::is_sorted(values)) return;
  std::vector<Cell> cells(n);
  for (std::size_t i = 0; i < n; ++i) cells[i] = {values[i], rows[i]};
  if (n >= kRadixColumn) {
    std::vector<Cell> scratch;
    std::vector<std::uint32_t> counters;
    // Zero's two signs share one key, as they compare equal.
    data::radix_sort(cells, scratch, counters,
                     [](const Cell& c) { return data::ordered_key(c.value == 0.0f ? 0.0f : c.value); });
  } else {
    std::ranges::stable_sort(cells, [](const Cell& a, const Cell& b) { return a.value < b.value; });
  }
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = cells[i].value;
    rows[i] = cells[i].row;
  }
}

}  // namespace

SortedColumns SortedColumns::from_dmatrix(const data::DMatrix& matrix) {
  data::CscMatrix csc = matrix.to_csc();
  SortedColumns out;
  out.offsets = std::move(csc.col_ptr);
  out.rows = std::move(csc.row_ids);
  out.values = std::move(csc.values);
  out.n_rows = csc.n_rows;
  if (out.offsets.empty()) out.offsets.push_back(0);
  const auto sort_columns = [&](std::size_t b, std::size_t e) {
    for (std::size_t f = b; f < e; ++f) {
      const std::size_t s = out.offsets[f], len = out.offsets[f + 1] - s;
      sort_column(std::span(out.rows).subspan(s, len), std::span(out.values).subspan(s, len));
    }
  };
  const std::size_t n_cols = out.n_cols();
  if (out.values.size() > kParallelSortCells && pool::current_threads() > 1) {
    pool::for_chunks(n_cols, 1, 0, sort_columns);
  } else {
    sort_columns(0, n_cols);
  }
  return out;
}

}  // namespace kelvara::tree::builder
