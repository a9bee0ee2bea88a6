// Small matrices for the quantisation tests, owning their vectors.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "data/dmatrix.hpp"
#include "data/matrix_view.hpp"

namespace kelvara::data {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A matrix owning its vectors, handing out the view quantisation reads.
struct Matrix {
  std::uint64_t rows = 0, cols = 0;
  std::vector<float> dense;
  std::vector<std::uint64_t> indptr;
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  std::vector<std::uint8_t> types;
  std::vector<float> weights;
  float missing = kNaN;
  bool sparse = false;
  mutable std::vector<std::uint32_t> categorical;  // from `types`, for the view

  MatrixView view() const {
    MatrixView v;
    v.n_rows = rows;
    v.n_cols = cols;
    if (sparse) {
      v.storage = CsrRows{indptr, indices, values};
    } else {
      v.storage = DenseRows{dense};
    }
    v.missing = missing;
    categorical.clear();
    for (std::uint32_t f = 0; f < types.size(); ++f) {
      if (types[f] == kCategorical) categorical.push_back(f);
    }
    v.categorical_columns = categorical;
    if (!weights.empty()) v.weights = std::span<const float>(weights);
    return v;
  }
};

inline Matrix dense_matrix(std::uint64_t rows, std::uint64_t cols, std::vector<float> values) {
  Matrix m;
  m.rows = rows;
  m.cols = cols;
  m.dense = std::move(values);
  m.types.assign(cols, 0);
  return m;
}

// The same cells in compressed sparse rows, missing cells left out.
inline Matrix to_sparse(const Matrix& d) {
  Matrix m = d;
  m.sparse = true;
  m.dense.clear();
  m.indptr.push_back(0);
  for (std::uint64_t r = 0; r < d.rows; ++r) {
    for (std::uint64_t c = 0; c < d.cols; ++c) {
      const float v = d.dense[r * d.cols + c];
      if (std::isnan(v)) continue;
      m.indices.push_back(static_cast<std::uint32_t>(c));
      m.values.push_back(v);
    }
    m.indptr.push_back(m.values.size());
  }
  return m;
}

// The same matrix as a data matrix (the fixture's marker, types and weights).
inline DMatrix to_dmatrix(const Matrix& m) {
  auto built = m.sparse ? DMatrix::from_csr(m.indptr, m.indices, m.values, m.cols)
                        : DMatrix::from_dense_with_missing(m.dense, m.rows, m.cols, m.missing);
  auto typed = std::move(*built).with_feature_types(m.types);
  if (m.weights.empty()) return std::move(*typed);
  return std::move(*std::move(*typed).with_weights(m.weights));
}

// A mixed matrix above the parallel threshold: weights, a categorical column,
// missing cells, a constant column and heavy duplicates.
inline Matrix mixed_matrix(std::uint64_t rows) {
  std::mt19937 gen(42);
  std::normal_distribution<float> normal;
  std::uniform_int_distribution<int> cat(0, 40);
  const std::uint64_t cols = 6;
  Matrix m = dense_matrix(rows, cols, std::vector<float>(rows * cols));
  for (std::uint64_t r = 0; r < rows; ++r) {
    float* row = m.dense.data() + r * cols;
    row[0] = normal(gen);
    row[1] = std::round(normal(gen) * 4.0f);
    row[2] = static_cast<float>(cat(gen));
    row[3] = gen() % 5 == 0 ? kNaN : std::exp(normal(gen));
    row[4] = 7.0f;
    row[5] = gen() % 2 ? kNaN : normal(gen) * 1e6f;
    m.weights.push_back(static_cast<float>(gen() % 4) * 0.5f + 0.25f);
  }
  m.types = {0, 0, 1, 0, 0, 0};
  return m;
}

}  // namespace
}  // namespace kelvara::data
