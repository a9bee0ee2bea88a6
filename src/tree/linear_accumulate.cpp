/*
 * Adds each tree's weighted prediction into a row-major margin array, for a range of trees, one
 * row at a time. Bounds on the tree range, the column and weight spans and the margin width are
 * checked before any write. Each row reaches `RegTree::predict_row` as a float span with NaN for
 * missing cells. That span is read straight from a dense matrix when its missing marker is already
 * NaN, and otherwise built by `dense_copy`. Rows may be split into chunks run on the pool; each
 * chunk writes only its own rows' margins and keeps its own copy buffer.
 */
#include "tree/linear_accumulate.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "error/invariant.hpp"
#include "pool/pool.hpp"

namespace kelvara::tree::linear {
namespace {

constexpr std::size_t kParallelRows = 1024;
constexpr std::size_t kTaskRows = 256;

// Fills `row` with matrix row r, missing cells as NaN (the first entry of a
// repeated sparse column wins).
void dense_copy(const data::DMatrix& data, std::size_t r, std::vector<float>& row) {
  const std::size_t w = static_cast<std::size_t>(data.n_cols());
  // Starting every cell at NaN makes columns absent from a sparse row read as missing.
  row.assign(w, std::numeric_limits<float>::quiet_NaN());
  const float missing = data.missing();
  if (const auto* dense = std::get_if<data::DenseStorage>(&data.storage())) {
    const float* src = dense->values.data() + r * w;
    for (std::size_t f = 0; f < w; ++f) {
      if (!data::is_missing(src[f], missing)) row[f] = src[f];
    }
    return;
  }
  const auto& csr = std::get<data::CsrStorage>(data.storage());
  // Entries are walked backwards so an earlier duplicate is written last: with column 3 at entries
  // 5 and 7, entry 7 is written first and entry 5 then overwrites it.
  for (std::uint64_t e = csr.indptr[r + 1]; e > csr.indptr[r]; --e) {
    const std::uint32_t f = csr.indices[e - 1];
    if (f >= w) continue;
    const float v = csr.values[e - 1];
    row[f] = data::is_missing(v, missing) ? std::numeric_limits<float>::quiet_NaN() : v;
  }
}

}  // namespace

void accumulate_forest(std::span<const RegTree> trees, std::size_t start, std::size_t end, const data::DMatrix& data,
                       std::span<const std::uint32_t> columns, std::span<const float> weights, std::span<float> margins,
                       std::size_t width) {
  if (start > end || end > trees.size()) error::broken_invariant("tree range beyond the model's trees");
  if (columns.size() < end - start || weights.size() < end - start) {
    error::broken_invariant("tree columns or weights shorter than the tree range");
  }
  const std::size_t rows = static_cast<std::size_t>(data.n_rows());
  if (margins.size() < rows * width) error::broken_invariant("margin array shorter than rows x outputs");
  for (std::size_t j = 0; j < end - start; ++j) {
    if (columns[j] >= width) error::broken_invariant("tree output column beyond the margin width");
  }
  // A dense matrix with the NaN marker is read in place.
  const auto* dense = std::get_if<data::DenseStorage>(&data.storage());
  // Only with a NaN marker are the stored missing cells already NaN, so any other marker needs the
  // copy.
  const bool in_place = dense != nullptr && std::isnan(data.missing());
  const std::size_t w = static_cast<std::size_t>(data.n_cols());

  const auto run = [&](std::size_t begin, std::size_t stop) {
    std::vector<float> copy;
    for (std::size_t r = begin; r < stop; ++r) {
      std::span<const float> row;
      if (in_place) {
        row = std::span<const float>(dense->values.data() + r * w, w);
      } else {
        dense_copy(data, r, copy);
        row = copy;
      }
      float* m = margins.data() + r * width;
      for (std::size_t j = start; j < end; ++j) {
        const float v = trees[j].predict_row(row);
        float& cell = m[columns[j - start]];
        // Within a row, trees are added in index order, so each cell's sum is the same however the
        // rows are chunked.
        cell = weights[j - start] * v + cell;
      }
    }
  };
  if (rows >= kParallelRows && pool::current_threads() >= 2) {
    pool::for_chunks(rows, kTaskRows, 0, run);
  } else {
    run(0, rows);
  }
}

}  // namespace kelvara::tree::linear
