/*
 * Builds the training data after a change by copying the kept rows of the current data, then every
 * added row, into one new matrix. compose turns the deletion mask into a row list and pairs it
 * with the added rows as two Sources. The current data's storage picks dense_result or
 * sparse_result, and both read cells through present_cells. Labels and categorical columns are
 * attached last.
 */
#include "training/online/compose.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <variant>

#include "error/alloc.hpp"

namespace kelvara::training::online {
namespace {

// Each rewritten dense row is filled with this before its present cells are written, so every
// missing cell of the result reads as NaN whatever marker its source used.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One source of rows: a matrix and, for the kept part, the rows taken.
struct Source {
  const data::DMatrix* matrix;
  std::span<const std::uint64_t> rows;
};

// Calls fn(column, value) for every present cell of a row, in column order
// (dense) or storage order (sparse).
template <class Fn>
void present_cells(const data::DMatrix& m, std::uint64_t row, Fn&& fn) {
  const float missing = m.missing();
  if (const auto* dense = std::get_if<data::DenseStorage>(&m.storage())) {
    const float* values = dense->values.data() + row * m.n_cols();
    for (std::uint64_t c = 0; c < m.n_cols(); ++c) {
      if (!data::is_missing(values[c], missing)) fn(c, values[c]);
    }
    return;
  }
  const auto& csr = std::get<data::CsrStorage>(m.storage());
  for (std::uint64_t k = csr.indptr[row]; k < csr.indptr[row + 1]; ++k) {
    if (!data::is_missing(csr.values[k], missing)) fn(csr.indices[k], csr.values[k]);
  }
}

// Every source must have `cols` columns, because row offsets in a dense source use the result's
// width.
Result<data::DMatrix> dense_result(std::span<const Source> sources, std::uint64_t rows, std::uint64_t cols) {
  data::OverwriteVector<float> values;
  values.reserve(rows * cols);
  for (const Source& s : sources) {
    const data::DMatrix& m = *s.matrix;
    const auto* dense = std::get_if<data::DenseStorage>(&m.storage());
    if (dense != nullptr && std::isnan(m.missing())) {
      // NaN already marks the missing cells: runs of consecutive rows are
      // copied as they are.
      for (std::size_t i = 0; i < s.rows.size();) {
        // Extends the run while row indices rise by one: rows 3, 4, 5, 8 become one copy of three
        // rows and one copy of a single row.
        std::size_t j = i + 1;
        while (j < s.rows.size() && s.rows[j] == s.rows[j - 1] + 1) ++j;
        const auto first = dense->values.begin() + static_cast<std::ptrdiff_t>(s.rows[i] * cols);
        values.insert(values.end(), first, first + static_cast<std::ptrdiff_t>((j - i) * cols));
        i = j;
      }
      continue;
    }
    // A dense source with another missing marker, or a sparse one, is rewritten cell by cell.
    for (const std::uint64_t r : s.rows) {
      const std::size_t at = values.size();
      values.resize(at + cols, kNaN);
      present_cells(m, r, [&](std::uint64_t c, float v) { values[at + c] = v; });
    }
  }
  return data::DMatrix::from_dense_vec(std::move(values), rows, cols);
}

Result<data::DMatrix> sparse_result(std::span<const Source> sources, std::uint64_t rows, std::uint64_t cols) {
  std::vector<std::uint64_t> indptr;
  indptr.reserve(rows + 1);
  indptr.push_back(0);
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (const Source& s : sources) {
    for (const std::uint64_t r : s.rows) {
      present_cells(*s.matrix, r, [&](std::uint64_t c, float v) {
        indices.push_back(static_cast<std::uint32_t>(c));
        values.push_back(v);
      });
      // indptr holds the running count of stored cells after each row, so a row with no present
      // cells repeats the previous offset.
      indptr.push_back(values.size());
    }
  }
  return data::DMatrix::from_csr(std::move(indptr), std::move(indices), std::move(values), cols);
}

}  // namespace

Result<data::DMatrix> compose(const data::DMatrix& data, const std::vector<bool>& deleted,
                              const data::DMatrix* additions) try {
  std::vector<std::uint64_t> kept;
  kept.reserve(data.n_rows());
  for (std::uint64_t r = 0; r < data.n_rows(); ++r) {
    // `deleted` must have one flag per row of `data`.
    if (!deleted[r]) kept.push_back(r);
  }
  std::vector<std::uint64_t> added;
  if (additions != nullptr) {
    added.resize(additions->n_rows());
    for (std::uint64_t r = 0; r < added.size(); ++r) added[r] = r;
  }
  // Without additions the second source still points at `data`, with no rows, so the loops below
  // never dereference a null matrix.
  const Source sources[] = {{&data, kept}, {additions != nullptr ? additions : &data, added}};
  const std::uint64_t rows = kept.size() + added.size();
  const std::uint64_t cols = data.n_cols();
  data::DMatrix out = KV_TRY(data.is_dense() ? dense_result(sources, rows, cols) : sparse_result(sources, rows, cols));

  std::vector<float> labels;
  labels.reserve(rows);
  for (const Source& s : sources) {
    const auto& source_labels = s.matrix->labels();
    const std::uint64_t width = s.matrix->n_targets();
    // Only the first label column of each source row is kept: index r * width picks column 0 of
    // row r.
    for (const std::uint64_t r : s.rows) labels.push_back(source_labels ? (*source_labels)[r * width] : 0.0f);
  }
  out = KV_TRY(std::move(out).with_label_matrix(labels, 1));
  if (const auto cats = data.categorical_columns(); !cats.empty()) {
    const std::vector<std::uint64_t> columns(cats.begin(), cats.end());
    out = KV_TRY(std::move(out).with_categorical(columns));
  }
  return out;
} catch (...) {
  return error::out_of_memory_or_rethrow();
}

}  // namespace kelvara::training::online
